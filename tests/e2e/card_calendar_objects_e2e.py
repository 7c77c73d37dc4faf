#!/usr/bin/python3
"""Cards and calendar objects kept whole where sources meet, read back with real readers.

1. A card cut short (no END:VCARD) among whole ones, to applemail: every card of the one
   Contacts.vcf parses alone in python3-vobject, with its own name; the cut file is named with a
   warning (exit 3).
2. Two calendar files that define one TZID with different rules and share a UID, to applemail:
   no calendar object of Calendar.ics holds two VTIMEZONE blocks of one TZID, the UID stands once
   per object, and each event, read with python3-icalendar and the zones of its own object
   through dateutil, is at its source's instant; a source's METHOD and X-WR-TIMEZONE are kept.
3. An iTIP stream of our own (three calendar objects: REQUEST, REPLY, CANCEL) to eml and rge:
   the file written holds three objects, each with its METHOD and its components.
4. Files that hold nothing (empty, a byte-order mark only, NUL bytes, random bytes; .vcf and
   .ics): each named as holding no card or component, counted as failed (exit 3), no file
   written for it.
5. An unclosed VEVENT and a stray END line: the file is written, named with a warning that says
   what was repaired (exit 3).

Exit status: 0 when all checks pass, 1 otherwise.
"""
import glob
import io
import os
import random
import re
import shutil
import sys
import tempfile
from datetime import datetime, timezone

import vobject
from dateutil import tz as dateutil_tz
from icalendar.cal import Component

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE]
from e2e_support import check, outcome  # noqa: E402
from export_e2e import output_folder, run, summary_of  # noqa: E402

FIXTURE = os.path.join(HERE, "..", "fixtures", "calendar", "itip_stream.ics")


def card(name):
    return f"BEGIN:VCARD\r\nVERSION:3.0\r\nFN:{name}\r\nN:{name};;;;\r\nEND:VCARD\r\n"


def log_of(folder):
    return open(os.path.join(folder, "Detailed Log Report.txt"), "rb").read().decode("utf-8", "replace")


def export(tool, src, root, fmt, tag):
    out = os.path.join(root, f"out-{tag}-{fmt}")
    proc = run(tool, ["--source", src, "--format", fmt, "--out", out])
    folder = output_folder(proc)
    check(folder is not None, f"{tag} {fmt}: no output folder: {proc.returncode} {proc.stderr[-400:]!r}")
    return proc, folder


def write_sources(root, tag, files):
    src = os.path.join(root, tag)
    os.makedirs(src)
    for name, data in files.items():
        with open(os.path.join(src, name), "wb") as f:
            f.write(data if isinstance(data, bytes) else data.encode("utf-8"))
    return src


def check_cut_card(tool, root):
    # The cut card's file sorts in the middle, so whole files stand before and after it.
    cases = {
        "a.vcf": card("Ann") + card("Bob"),
        "m.vcf": card("Cid") + "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Cut Short\r\nN:Short;Cut;;;\r\n",
        "n.vcf": "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Cut Early\r\n" + card("Dot"),
        "z.vcf": card("Eve"),
    }
    cut = ("m.vcf", "n.vcf")
    src = write_sources(root, "cards", cases)
    proc, folder = export(tool, src, root, "applemail", "cards")
    if folder is None:
        return
    check(proc.returncode == 3, f"cut card: exit {proc.returncode}, not 3")
    files = glob.glob(os.path.join(folder, "**", "*.vcf"), recursive=True)
    check(len(files) == 1, f"cut card: one merged contacts file, not {files}")
    if len(files) != 1:
        return
    data = open(files[0], "rb").read().decode("utf-8")
    # Each card between its own BEGIN and END parses alone, and the reader sees every card.
    pieces = re.findall(r"BEGIN:VCARD\r\n.*?END:VCARD\r\n", data, re.S)
    for piece in pieces:
        try:
            alone = list(vobject.readComponents(piece))
            check(len(alone) == 1 and alone[0].name == "VCARD", f"cut card: one card in {piece!r}")
        except Exception as e:  # noqa: BLE001 - any refusal is the fault shown
            check(False, f"cut card: vobject refuses {piece!r}: {e}")
    try:
        names = [c.fn.value for c in vobject.readComponents(data)]
    except Exception as e:  # noqa: BLE001 - the reader's refusal is the fault shown
        names = [f"unreadable: {e}"]
    check(sorted(names) == sorted(["Ann", "Bob", "Cid", "Cut Short", "Cut Early", "Dot", "Eve"]),
          f"cut card: the cards read {names}")
    log = log_of(folder)
    for name in cases:
        path = os.path.join(src, name)
        warned = [line for line in log.splitlines() if line.startswith("WARNING") and line.endswith(path)]
        if name in cut:
            check(len(warned) == 1 and "END:VCARD" in warned[0], f"cut card: {name} named with a warning: {warned}")
        else:
            check(not warned, f"cut card: whole {name} not warned")
    check(summary_of(proc.stdout).get("Written with warnings") == "2", f"cut card: {summary_of(proc.stdout)}")


def vtimezone(tzid, offset):
    sign = "+" if offset >= 0 else "-"
    hhmm = f"{sign}{abs(offset):02d}00"
    return (f"BEGIN:VTIMEZONE\r\nTZID:{tzid}\r\nBEGIN:STANDARD\r\nDTSTART:19700101T000000\r\n"
            f"TZOFFSETFROM:{hhmm}\r\nTZOFFSETTO:{hhmm}\r\nTZNAME:Z{offset}\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n")


def zoned_event(uid, tzid, summary):
    return (f"BEGIN:VEVENT\r\nUID:{uid}\r\nDTSTAMP:20240101T000000Z\r\nDTSTART;TZID={tzid}:20240610T090000\r\n"
            f"SUMMARY:{summary}\r\nEND:VEVENT\r\n")


def calendar(extra, body):
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//Zones//EN\r\n" + extra + body + "END:VCALENDAR\r\n"


def check_zones_and_uids(tool, root):
    # "Office" is one hour east of UTC in one file and five hours west in the other; both files
    # hold the UID "shared"; a third file agrees with the first and may share its object.
    tzid = "Office Zone"
    cases = {
        "east.ics": (calendar("", vtimezone(tzid, 1) + zoned_event("shared", tzid, "east") +
                              zoned_event("east-2", tzid, "east 2")), 1),
        "west.ics": (calendar("", vtimezone(tzid, -5) + zoned_event("shared", tzid, "west")), -5),
        "east-again.ics": (calendar("", vtimezone(tzid, 1) + zoned_event("other", tzid, "east again")), 1),
        "meeting.ics": (calendar("METHOD:REQUEST\r\nX-WR-TIMEZONE:America/New_York\r\n",
                                 vtimezone("NY", -4) + zoned_event("meeting", "NY", "meeting")), -4),
    }
    src = write_sources(root, "zones", {name: text for name, (text, _) in cases.items()})
    proc, folder = export(tool, src, root, "applemail", "zones")
    if folder is None:
        return
    check(proc.returncode == 0, f"zones: exit {proc.returncode} {proc.stdout[-400:]!r}")
    files = glob.glob(os.path.join(folder, "**", "*.ics"), recursive=True)
    check(len(files) == 1, f"zones: one merged calendar file, not {files}")
    if len(files) != 1:
        return
    data = open(files[0], "rb").read().decode("utf-8")
    want = {s: off for text, off in cases.values() for s in re.findall(r"SUMMARY:(.*)\r\n", text)}
    seen = {}
    objects = Component.from_ical(data, multiple=True)
    for obj in objects:
        zones = [c for c in obj.walk() if c.name == "VTIMEZONE"]
        ids = [str(z["TZID"]) for z in zones]
        check(len(ids) == len(set(ids)), f"zones: one VTIMEZONE per TZID in an object: {ids}")
        uids = [str(e["UID"]) for e in obj.walk() if e.name == "VEVENT"]
        check(len(uids) == len(set(uids)), f"zones: one UID once per object: {uids}")
        rules = dateutil_tz.tzical(io.StringIO("".join(z.to_ical().decode() for z in zones)))
        for event in (c for c in obj.walk() if c.name == "VEVENT"):
            start = event["DTSTART"]
            local = datetime.strptime(start.to_ical().decode(), "%Y%m%dT%H%M%S")
            zone = rules.get(str(start.params["TZID"]))
            seen[str(event["SUMMARY"])] = (local.replace(tzinfo=zone).astimezone(timezone.utc), obj)
    for summary, offset in want.items():
        expected = datetime(2024, 6, 10, 9 - offset, 0, tzinfo=timezone.utc)
        got = seen.get(summary)
        check(got is not None and got[0] == expected, f"zones: {summary} at {got and got[0]}, not {expected}")
    if "meeting" in seen:
        meeting = seen["meeting"][1]
        check(str(meeting.get("METHOD")) == "REQUEST" and str(meeting.get("X-WR-TIMEZONE")) == "America/New_York",
              "zones: the meeting's object keeps its METHOD and X-WR-TIMEZONE")
    first = objects[0] if objects else None
    # The files are met in directory order: unless the west file came first, the two that agree
    # both stand in the merged object.
    if all(s in seen for s in ("east", "east again", "west")) and seen["west"][1] is not first:
        check(seen["east"][1] is first and seen["east again"][1] is first,
              "zones: sources that agree share the merged object")
    check(first is not None and "METHOD" not in first, "zones: the merged object states no METHOD")


def check_itip_stream(tool, root):
    text = open(FIXTURE, "rb").read().decode("utf-8")
    src = write_sources(root, "itip", {"stream.ics": text})
    source_objects = Component.from_ical(text, multiple=True)
    want = [(str(o["METHOD"]), sorted(c.name for c in o.subcomponents)) for o in source_objects]
    check(len(want) == 3 and len({m for m, _ in want}) == 3, f"itip: the fixture holds three methods: {want}")
    for fmt in ("eml", "rge"):
        proc, folder = export(tool, src, root, fmt, "itip")
        if folder is None:
            continue
        check(proc.returncode == 0, f"itip {fmt}: exit {proc.returncode} {proc.stdout[-400:]!r}")
        files = glob.glob(os.path.join(folder, "**", "*.ics"), recursive=True)
        files += [p for p in glob.glob(os.path.join(folder, "*.rge", "Calendar", "*")) if os.path.isfile(p)]
        check(len(files) == 1, f"itip {fmt}: one calendar file, not {files}")
        if len(files) != 1:
            continue
        written = Component.from_ical(open(files[0], "rb").read().decode("utf-8"), multiple=True)
        got = [(str(o.get("METHOD")), sorted(c.name for c in o.subcomponents)) for o in written]
        check(got == want, f"itip {fmt}: objects {got}, not {want}")


def check_nothing_and_repairs(tool, root):
    noise = random.Random(57).randbytes(4096).replace(b"BEGIN", b"begun")
    nothing = {
        "empty.vcf": b"", "bom.vcf": b"\xef\xbb\xbf", "nul.vcf": b"\0" * 512, "noise.vcf": noise,
        "empty.ics": b"", "bom.ics": b"\xff\xfe", "nul.ics": b"\0" * 512, "noise.ics": noise,
        "bare.ics": b"BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//x//y\r\nEND:VCALENDAR\r\n",
    }
    repaired = {
        "open.ics": (calendar("", "BEGIN:VEVENT\r\nUID:open\r\nDTSTAMP:20240101T000000Z\r\n"
                              "DTSTART:20240102T100000Z\r\nSUMMARY:open\r\n"), "VEVENT left open, closed"),
        "stray.ics": (calendar("", zoned_event("stray", "UTC", "stray").replace(
            "END:VEVENT\r\n", "END:VEVENT\r\nEND:VTODO\r\n")), "END:VTODO that closes nothing, dropped"),
        "stray.vcf": (card("Stray") + "END:VCARD\r\n", "END:VCARD that closes nothing, dropped"),
    }
    whole = {"whole.vcf": card("Whole"), "whole.ics": calendar("", zoned_event("whole", "UTC", "whole"))}
    files = dict(nothing)
    files.update({name: text for name, (text, _) in repaired.items()})
    files.update(whole)
    src = write_sources(root, "nothing", files)
    for fmt in ("eml", "applemail", "rge"):
        proc, folder = export(tool, src, root, fmt, "nothing")
        if folder is None:
            continue
        check(proc.returncode == 3, f"nothing {fmt}: exit {proc.returncode}, not 3")
        log = log_of(folder)
        for name in nothing:
            kind = "card" if name.endswith(".vcf") else "calendar component"
            line = f"ERROR : Not written, it holds no {'vCard card' if kind == 'card' else kind}: {os.path.join(src, name)}"
            check(log.count(line) == 1, f"nothing {fmt}: {name} named as holding none")
        for name, (_, what) in repaired.items():
            lines = [ln for ln in log.splitlines() if ln.startswith("WARNING") and ln.endswith(os.path.join(src, name))]
            check(len(lines) == 1 and what in lines[0], f"nothing {fmt}: {name} warned with {what!r}: {lines}")
        summary = summary_of(proc.stdout)
        check(summary.get("Failed") == str(len(nothing)) and summary.get("Written with warnings") == str(len(repaired)),
              f"nothing {fmt}: {summary}")
        written = [p for p in glob.glob(os.path.join(folder, "**", "*"), recursive=True) if os.path.isfile(p)
                   and (p.endswith((".vcf", ".ics")) or os.sep + "Contacts" + os.sep in p or os.sep + "Calendar" + os.sep in p)]
        check(all(os.path.getsize(p) > 0 for p in written), f"nothing {fmt}: no empty file written")
        if fmt == "eml":
            expected = len(repaired) + len(whole)
            check(len(written) == expected, f"nothing eml: {len(written)} files, not {expected}: {written}")
        for path in written:
            data = open(path, "rb").read().decode("utf-8")
            if "BEGIN:VCALENDAR" in data:
                try:
                    Component.from_ical(data, multiple=True)
                except Exception as e:  # noqa: BLE001
                    check(False, f"nothing {fmt}: icalendar refuses {path}: {e}")
            else:
                try:
                    check(len(list(vobject.readComponents(data))) >= 1, f"nothing {fmt}: {path} reads")
                except Exception as e:  # noqa: BLE001 - the reader's refusal is the fault shown
                    check(False, f"nothing {fmt}: vobject refuses {path}: {e}")


def main():
    if len(sys.argv) < 2:
        print("usage: card_calendar_objects_e2e.py CORVANE_EXPORT", file=sys.stderr)
        return 2
    tool = sys.argv[1]
    root = tempfile.mkdtemp(prefix="cv-objects-")
    try:
        check_cut_card(tool, root)
        check_zones_and_uids(tool, root)
        check_itip_stream(tool, root)
        check_nothing_and_repairs(tool, root)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    return outcome()


if __name__ == "__main__":
    sys.exit(main())
