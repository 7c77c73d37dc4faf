#!/usr/bin/python3
"""Where several card and calendar files become one (the mailbox archive's Contacts.vcf and
Calendar.ics) and where each keeps a file of its own (eml), read back with real readers.

    merged_files_e2e.py CORVANE_EXPORT

1. Objects kept apart from the shared calendar object (METHOD, X-WR-CALNAME) while the
   temporary folder cannot take a scratch file: only those items fail, each named; every item
   counted as written is in Calendar.ics (python3-icalendar), exit 2. With a temporary folder,
   every item is there.

Exit status: 0 when all checks pass, 1 otherwise.
"""
import glob
import io
import os
import re
import shutil
import subprocess
import sys
import tempfile
from datetime import date, datetime, timezone

import vobject
from dateutil import tz as dateutil_tz
from icalendar import Calendar
from icalendar.cal import Component

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE]
from e2e_support import check, outcome  # noqa: E402
from export_e2e import ENV, output_folder, summary_of  # noqa: E402


def run(tool, args, env=None):
    return subprocess.run([tool] + args, capture_output=True, env=env or ENV, timeout=600)


def log_of(folder):
    return open(os.path.join(folder, "Detailed Log Report.txt"), "rb").read().decode("utf-8", "replace")


def write_sources(root, tag, files):
    src = os.path.join(root, tag)
    os.makedirs(src)
    for name, data in files.items():
        with open(os.path.join(src, name), "wb") as f:
            f.write(data if isinstance(data, bytes) else data.encode("utf-8"))
    return src


def export(tool, src, root, fmt, tag, env=None):
    out = os.path.join(root, f"out-{tag}-{fmt}")
    proc = run(tool, ["--source", src, "--format", fmt, "--out", out], env)
    folder = output_folder(proc)
    check(folder is not None, f"{tag} {fmt}: no output folder: {proc.returncode} {proc.stderr[-400:]!r}")
    return proc, folder


def event(uid, start, summary, extra=""):
    return (f"BEGIN:VEVENT\r\nUID:{uid}\r\nDTSTAMP:20240101T000000Z\r\nDTSTART{start}\r\n"
            f"SUMMARY:{summary}\r\n{extra}END:VEVENT\r\n")


def calendar(extra, body, version="VERSION:2.0\r\n"):
    return "BEGIN:VCALENDAR\r\n" + version + "PRODID:-//Test//Merged//EN\r\n" + extra + body + "END:VCALENDAR\r\n"


def card(name, extra=""):
    return f"BEGIN:VCARD\r\nVERSION:3.0\r\nFN:{name}\r\nN:{name};;;;\r\n{extra}END:VCARD\r\n"


def vtimezone(tzid, offset):
    sign = "+" if offset >= 0 else "-"
    hhmm = f"{sign}{abs(offset):02d}00"
    return (f"BEGIN:VTIMEZONE\r\nTZID:{tzid}\r\nBEGIN:STANDARD\r\nDTSTART:19700101T000000\r\n"
            f"TZOFFSETFROM:{hhmm}\r\nTZOFFSETTO:{hhmm}\r\nTZNAME:Z{offset}\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n")


def written_files(folder, ext):
    return sorted(glob.glob(os.path.join(folder, "**", "*" + ext), recursive=True))


# ---------------------------------------------------------------------------------------------
# Instants: each event's start in UTC, through the zones of the object that holds it.

def instants_of(text, where):
    """{SUMMARY: UTC start} of every VEVENT of a calendar text (every object), each start read
    through the VTIMEZONE blocks of its own object; a TZID no block defines is read from the
    zone database, as a reader without the block would."""
    out = {}
    try:
        objects = Component.from_ical(text, multiple=True)
    except Exception as e:  # noqa: BLE001 - the reader's refusal is the fault shown
        check(False, f"{where}: icalendar refuses the text: {e}")
        return out
    for obj in objects:
        zones = [c for c in obj.walk() if c.name == "VTIMEZONE"]
        rules = dateutil_tz.tzical(io.StringIO("".join(z.to_ical().decode() for z in zones))) if zones else None
        for ev in (c for c in obj.walk() if c.name == "VEVENT"):
            start = ev.get("DTSTART")
            if start is None:
                continue
            raw = start.to_ical().decode()
            tzid = start.params.get("TZID")
            if len(raw) == 8:
                out[str(ev["SUMMARY"])] = date(int(raw[:4]), int(raw[4:6]), int(raw[6:]))
                continue
            utc = raw.endswith("Z")
            local = datetime.strptime(raw.rstrip("Z"), "%Y%m%dT%H%M%S")
            if utc:
                zone = timezone.utc
            elif tzid:
                zone = None
                if rules is not None and str(tzid) in rules.keys():
                    zone = rules.get(str(tzid))
                if zone is None:
                    zone = dateutil_tz.gettz(str(tzid))
                check(zone is not None, f"{where}: no zone for {tzid}")
            else:
                zone = timezone.utc  # floating: compared as written
            out[str(ev["SUMMARY"])] = local.replace(tzinfo=zone).astimezone(timezone.utc) if zone else local
    return out


def source_instants(files):
    """The instants of every source calendar file, each read alone with its own zones."""
    want = {}
    for name, text in files.items():
        if name.endswith(".ics") and isinstance(text, str) and "BEGIN:VEVENT" in text:
            want.update(instants_of(text, f"source {name}"))
    return want


# ---------------------------------------------------------------------------------------------
# 1. The scratch file for objects kept apart

def check_scratch_file(tool, root):
    plain = {f"p{i}.ics": calendar("", event(f"plain-{i}", ":20240610T0900%02dZ" % i, f"plain {i}")) for i in range(4)}
    apart = {
        "m1.ics": calendar("METHOD:PUBLISH\r\n", event("apart-1", ":20240611T090000Z", "apart 1")),
        "m2.ics": calendar("X-WR-CALNAME:Named\r\n", event("apart-2", ":20240611T100000Z", "apart 2")),
    }
    files = dict(plain)
    files.update(apart)
    src = write_sources(root, "scratch", files)
    for tag, env in (("with", ENV), ("without", dict(ENV, TMPDIR=os.path.join(root, "no-such-folder")))):
        proc, folder = export(tool, src, root, "applemail", f"scratch-{tag}", env)
        if folder is None:
            continue
        summary = summary_of(proc.stdout)
        cals = written_files(folder, ".ics")
        check(len(cals) == 1, f"scratch {tag}: one Calendar.ics, not {cals}")
        if len(cals) != 1:
            continue
        text = open(cals[0], "rb").read().decode("utf-8")
        got = instants_of(text, f"scratch {tag}")
        if tag == "with":
            check(proc.returncode == 0, f"scratch with: exit {proc.returncode}")
            check(sorted(got) == sorted(source_instants(files)), f"scratch with: events {sorted(got)}")
            continue
        # Only the items kept apart fail; everything counted as written is in the file.
        check(proc.returncode == 2, f"scratch without: exit {proc.returncode}, not 2")
        check(summary.get("Items written") == str(len(plain)) and summary.get("Failed") == str(len(apart)),
              f"scratch without: {summary}")
        check(sorted(got) == sorted(source_instants(plain)), f"scratch without: events in the file {sorted(got)}")
        log = log_of(folder)
        for name in apart:
            lines = [ln for ln in log.splitlines()
                     if ln.startswith("ERROR") and "scratch file" in ln and ln.endswith(os.path.join(src, name))]
            check(len(lines) == 1, f"scratch without: {name} named as failed with its reason")
        try:
            one = Calendar.from_ical(text)
            check(len([c for c in one.walk() if c.name == "VEVENT"]) == len(plain), "scratch without: one object")
        except Exception as e:  # noqa: BLE001 - the reader's refusal is the fault shown
            check(False, f"scratch without: icalendar refuses one object: {e}")


def main():
    if len(sys.argv) < 2:
        print("usage: merged_files_e2e.py CORVANE_EXPORT", file=sys.stderr)
        return 2
    tool = sys.argv[1]
    root = tempfile.mkdtemp(prefix="cv-merged-")
    try:
        check_scratch_file(tool, root)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    return outcome()


if __name__ == "__main__":
    sys.exit(main())
