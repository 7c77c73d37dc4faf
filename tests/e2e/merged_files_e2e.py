#!/usr/bin/python3
"""Where several card and calendar files become one (the mailbox archive's Contacts.vcf and
Calendar.ics) and where each keeps a file of its own (eml), read back with real readers.

    merged_files_e2e.py CORVANE_EXPORT

1. Objects kept apart from the shared calendar object (METHOD, X-WR-CALNAME) wait in a hidden
   file beside Calendar.ics, whatever the temporary folder: with one and with none usable,
   every item is in Calendar.ics (python3-icalendar), exit 0, and no hidden file is left. A run
   killed (SIGKILL, by the test build's --test-kill-join) at each of a table of points of the
   join leaves a Calendar.ics that both readers read strictly, and every object in it or in
   that hidden file, none in both. So too where the join goes in place (a disk without room for
   the joined copy, --test-join-room), killed at each of its points, once the files are cut as
   the record it leaves says. The log names each file item by its path and "Saved As" names the
   file written. Calendar.ics removed during the run: each item is counted once, written or
   failed, exit 2.
2. A table of small sources, each exported to applemail and to eml: every calendar file written
   reads in python3-icalendar both as one object and with multiple=True, every contacts file in
   python3-vobject; every event's instant, in UTC through the zones of its own written object,
   is the one its source gives through the source's own zones; every card and event of the
   sources is there once; the exit status and the warnings are the ones the case expects. The
   rows take in the shapes of broken files the reader of content lines forgives: folds inside
   a UTF-8 sequence, one TZID and UID in two charsets, NUL padding around markers, a blank line
   inside a folded END:VCARD, a calendar inside a .vcf, a 7-bit charset named.

3. --report prints the lines naming repaired files and files holding nothing, as the log does;
   the closing line points at ERROR, WARNING, or both, as the lines of the log begin.

4. Latin-1 (with a CHARSET parameter and without), UTF-8 and UTF-16 sources merged into
   Contacts.vcf and Calendar.ics: both files are UTF-8, read so by python3-vobject and
   python3-icalendar with every name and summary as its source meant it; each source whose
   charset had to be guessed is named with a warning, exit 3; where each item keeps a file of
   its own (eml), the files are the sources' bytes.

Exit status: 0 when all checks pass, 1 otherwise.
"""
import glob
import io
import os
import re
import shutil
import signal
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

def hidden_files(folder):
    return sorted(p for p in glob.glob(os.path.join(folder, "**", ".*"), recursive=True)
                  if not os.path.basename(p).startswith(".."))


def check_scratch_file(tool, root):
    plain = {f"p{i}.ics": calendar("", event(f"plain-{i}", ":20240610T0900%02dZ" % i, f"plain {i}")) for i in range(4)}
    apart = {
        "m1.ics": calendar("METHOD:PUBLISH\r\n", event("apart-1", ":20240611T090000Z", "apart 1")),
        "m2.ics": calendar("X-WR-CALNAME:Named\r\n", event("apart-2", ":20240611T100000Z", "apart 2")),
    }
    files = dict(plain)
    files.update(apart)
    src = write_sources(root, "scratch", files)
    # The objects kept apart wait in the output folder: a temporary folder that cannot take a
    # file changes nothing.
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
        check(proc.returncode == 0, f"scratch {tag}: exit {proc.returncode}")
        check(summary.get("Items written") == str(len(files)), f"scratch {tag}: {summary}")
        check(sorted(got) == sorted(source_instants(files)), f"scratch {tag}: events {sorted(got)}")
        check(hidden_files(folder) == [], f"scratch {tag}: left behind {hidden_files(folder)}")
        # The log names where the items went, as it is, and each file item by its path, without
        # blank lines standing for it.
        log = log_of(folder)
        saved = [ln[len("Saved As: "):] for ln in log.splitlines() if ln.startswith("Saved As: ")]
        check(saved and all(os.path.exists(p) for p in saved), f"scratch {tag}: Saved As names {saved}")
        for name in files:
            check(log.splitlines().count(os.path.join(src, name)) == 1, f"scratch {tag}: {name} named once")
        check("\r\n\r\n\r\n" not in log.replace("\r\n", "\n").replace("\n", "\r\n"),
              f"scratch {tag}: two blank lines in a row")


def uids_of_file(path, where):
    """The UIDs of the events of a calendar file, read strictly by python3-icalendar and
    python3-vobject (both must agree)."""
    return uids_of_text(open(path, "rb").read(), where + " " + os.path.basename(path))


def uids_of_text(raw, where):
    text = raw.decode("utf-8")
    uids = []
    try:
        for cal in Calendar.from_ical(text, multiple=True):
            uids += [str(ev["UID"]) for ev in cal.walk("VEVENT")]
        by_vobject = [ev.uid.value for cal in vobject.readComponents(text) for ev in cal.getChildren()
                      if ev.name == "VEVENT"]
        check(sorted(by_vobject) == sorted(uids), f"{where}: the readers disagree")
    except Exception as e:  # noqa: BLE001 - the reader's refusal is the fault shown
        check(False, f"{where}: a reader refuses it: {e}")
    return uids


# Where the join is killed (--test-kill-join): after its Nth write, where the joined file would
# take its hidden name, once it has it (the waiting file still there), once the waiting file is
# gone (before the joined file takes the merged file's name), and never (a number past its last
# write).
KILL_POINTS = ["1", "2", "5", "rename", "named", "committed", "100000"]


def check_kill_during_join(tool, root):
    """Sources inside the shared object and sources that stand apart (METHOD:PUBLISH), the join
    killed at each of a table of points: Calendar.ics reads strictly, and by the rule the README
    gives (a waiting file holds what the merged file does not, a joined file beside it is a copy
    to drop; a joined file alone is the merged file whole) every object is in one file, none in
    two; a run not killed leaves no hidden file."""
    count = 40
    files = {f"e{i:03d}.ics": calendar("METHOD:PUBLISH\r\n" if i % 2 else "",
                                       event(f"kill-{i}", ":20240610T090000Z", f"kill {i}",
                                             "DESCRIPTION:" + "x" * 20000 + "\r\n"))
             for i in range(count)}
    src = write_sources(root, "kill", files)
    want = sorted(f"kill-{i}" for i in range(count))
    for point in KILL_POINTS:
        where = f"kill at {point}"
        out = os.path.join(root, f"out-kill-{point}")
        proc = subprocess.run([tool, "--source", src, "--format", "applemail", "--out", out, "--quiet",
                               "--test-kill-join", point], capture_output=True, env=ENV, timeout=600)
        killed = proc.returncode == -signal.SIGKILL
        check(killed == (point != "100000"), f"{where}: exit {proc.returncode}")
        cals = written_files(out, ".ics")
        check(len(cals) == 1, f"{where}: one Calendar.ics, not {cals}")
        waiting = [p for p in hidden_files(out) if p.endswith(".waiting")]
        joined = [p for p in hidden_files(out) if p.endswith(".joined")]
        others = [p for p in hidden_files(out) if p not in waiting + joined]
        check(len(waiting) == (1 if killed and point != "committed" else 0), f"{where}: waiting files {waiting}")
        check(len(joined) == (1 if point in ("named", "committed") else 0), f"{where}: joined files {joined}")
        # The record of a join in place, made empty with the waiting file: it cuts nothing.
        records = records_of(out)
        check(len(records) == (1 if killed else 0), f"{where}: records {records}")
        for path in records:
            check(os.path.getsize(path) == 0, f"{where}: {path} is not empty")
            apply_join_record(path)
        others = [p for p in others if p not in records]
        check(not others, f"{where}: other hidden files left: {others}")
        if len(cals) != 1:
            continue
        in_file = uids_of_file(cals[0], where)
        for path in joined:
            # A joined file reads strictly too; alone it is the merged file whole.
            in_joined = uids_of_file(path, where + " (joined)")
            if not waiting:
                in_file = in_joined
        in_waiting = []
        for path in waiting:
            in_waiting += uids_of_file(path, where + " (waiting)")
        check(not set(in_file) & set(in_waiting), f"{where}: in both files: {sorted(set(in_file) & set(in_waiting))[:5]}")
        check(len(in_file) == len(set(in_file)), f"{where}: an object twice in the merged file")
        check(sorted(in_file + in_waiting) == want, f"{where}: {len(in_file)} + {len(in_waiting)} objects, not {count}")


# Where the in-place join (a disk without room for a copy, --test-join-room, so batches of 7 of
# the 20 objects that wait) is killed: once its record is made, after its first and fourth write
# (part way through the first batch and the second), once the first batch is on the disk in
# Calendar.ics, once the record says so, and never.
IN_PLACE_KILL_POINTS = ["record", "1", "4", "batch", "recorded", "100000"]


def records_of(folder):
    return [p for p in hidden_files(folder) if re.search(r"\.joining(-\d+)?$", p)]


def join_record_recipe():
    """The shell lines the README gives for the record an in-place join leaves, as written there."""
    readme = open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "README.md"),
                  encoding="utf-8").read()
    found = re.search(r"\(in the folder: `(while read .*?)`\)", readme, re.S)
    check(found is not None, "README: no recipe for .Calendar.ics.joining")
    return re.sub(r"\s*\n\s*", " ", found.group(1)) if found else ""


def apply_join_record(path):
    """The README's recipe for the record an in-place join leaves (.Calendar.ics.joining), run
    by the shell in its folder: each file it names is cut to the size it gives (or goes, where
    that is 0), and it goes."""
    name = os.path.basename(path)
    recipe = join_record_recipe().replace(".Calendar.ics.joining", name)
    proc = subprocess.run(["sh", "-c", recipe], cwd=os.path.dirname(path), capture_output=True, timeout=60)
    check(proc.returncode == 0 and not os.path.exists(path), f"{path}: the recipe failed: {proc.stderr[-300:]!r}")


def check_kill_during_in_place_join(tool, root, alone=False):
    """The join in place, killed at each of a table of points: the record it leaves says how much
    of each file is whole; cut so, as the README says, Calendar.ics reads strictly in both
    readers, and every object is in it or in the waiting file, none in both. A run not killed
    leaves every object in Calendar.ics and no hidden file. With every object apart (`alone`),
    the first batch writes over the empty shared object: killed before the record says it is
    joined, the record gives Calendar.ics 0 bytes and the recipe removes it, every object waiting."""
    count = 40
    files = {f"e{i:03d}.ics": calendar("METHOD:PUBLISH\r\n" if i % 2 or alone else "",
                                       event(f"place-{i}", ":20240610T090000Z", f"place {i}",
                                             "DESCRIPTION:" + "x" * 20000 + "\r\n"))
             for i in range(count)}
    kind = "alone" if alone else "in-place"
    src = write_sources(root, kind, files)
    want = sorted(f"place-{i}" for i in range(count))
    removed_seen = False
    for point in IN_PLACE_KILL_POINTS:
        where = f"{kind}, kill at {point}"
        out = os.path.join(root, f"out-{kind}-{point}")
        proc = subprocess.run([tool, "--source", src, "--format", "applemail", "--out", out, "--quiet",
                               "--test-join-room", "150000", "--test-kill-join", point],
                              capture_output=True, env=ENV, timeout=600)
        killed = proc.returncode == -signal.SIGKILL
        check(killed == (point != "100000"), f"{where}: exit {proc.returncode} {proc.stderr[-300:]!r}")
        check(len(written_files(out, ".ics")) == 1, f"{where}: one Calendar.ics, not {written_files(out, '.ics')}")
        records = records_of(out)
        check(len(records) == (1 if killed else 0), f"{where}: records {records}")
        for path in records:
            apply_join_record(path)
        cals = written_files(out, ".ics")
        if alone and killed and point != "recorded" and not cals:
            removed_seen = True
            cals = [None]
        check(len(cals) == 1, f"{where}: one Calendar.ics after the recipe, not {cals}")
        waiting = [p for p in hidden_files(out) if p.endswith(".waiting")]
        check(len(waiting) == (1 if killed else 0), f"{where}: waiting files {waiting}")
        others = [p for p in hidden_files(out) if p not in waiting]
        check(not others, f"{where}: other hidden files left: {others}")
        if len(cals) != 1:
            continue
        in_file = uids_of_file(cals[0], where) if cals[0] else []
        in_waiting = []
        for path in waiting:
            in_waiting += uids_of_file(path, where + " (waiting)")
        check(not set(in_file) & set(in_waiting), f"{where}: in both files: {sorted(set(in_file) & set(in_waiting))[:5]}")
        check(len(in_file) == len(set(in_file)), f"{where}: an object twice in the merged file")
        check(sorted(in_file + in_waiting) == want, f"{where}: {len(in_file)} + {len(in_waiting)} objects, not {count}")
        if point == "recorded":
            apart = count if alone else count // 2
            check(len(in_waiting) == apart - 7, f"{where}: {len(in_waiting)} objects wait, not {apart - 7}")
    if alone:
        check(removed_seen, f"{kind}: no kill left a record that removes Calendar.ics")


def run_on_small_disk(tool, src, out, size_kib):
    """The export with `out` a tmpfs of `size_kib` KiB in a mount namespace of its own; None where
    none can be mounted. A second mount shows, on the same file system, what fills it."""
    os.makedirs(out, exist_ok=True)
    script = ('mount -t tmpfs -o size="$1"k corvane-test "$2" || exit 99; out="$2"; shift 2; "$@"; rc=$?; '
              'echo "exit=$rc"; ls -la "$out"/*/Calendar/ 2>/dev/null; for f in "$out"/*/Calendar/* "$out"/*/Calendar/.??*; do '
              '[ -f "$f" ] && { echo "file=$f"; base64 -w0 "$f"; echo; }; done; '
              'cat "$out"/*/"Detailed Log Report.txt" 2>/dev/null | sed "s/^/log=/"; exit 0')
    for prefix in (["unshare", "-m"], ["unshare", "-rm"]):
        try:
            proc = subprocess.run(prefix + ["sh", "-c", script, "sh", str(size_kib), out, tool, "--source", src,
                                            "--format", "applemail", "--out", out, "--quiet"],
                                  capture_output=True, env=ENV, timeout=600)
        except FileNotFoundError:
            return None
        if b"exit=" in proc.stdout:
            return proc
    return None


def check_join_on_full_disk(tool, root):
    """The join on a small disk (a tmpfs, swept over sizes): wherever the disk holds the run's
    files and one object more but not a second copy of the waiting objects, the join puts them
    in place, giving the waiting file's room back as it goes, so every object is in
    Calendar.ics; where it cannot take them, they stay whole in the waiting file, each named as
    failed with where it waits. At every size every object is in one file, none in two, and no
    object in a file is named as failed."""
    import base64
    count, size = 8, 150000
    files = {"plain.ics": calendar("", event("full-plain", ":20240610T090000Z", "plain"))}
    files.update({f"a{i:02d}.ics": calendar("METHOD:PUBLISH\r\n",
                                           event(f"full-{i}", ":20240610T090000Z", f"apart {i}",
                                                 "DESCRIPTION:" + "z" * size + "\r\n"))
                  for i in range(count)})
    uid_of = {"plain.ics": "full-plain"}
    uid_of.update({f"a{i:02d}.ics": f"full-{i}" for i in range(count)})
    src = write_sources(root, "full", files)
    want = sorted(uid_of.values())
    apart_kib = count * (size + 200) // 1024
    in_place_seen = waiting_seen = False
    for extra in (-200, 0, 40, 200, 400, 800, 2 * apart_kib):
        size_kib = apart_kib + 200 + extra
        where = f"full disk of {size_kib} KiB"
        proc = run_on_small_disk(tool, src, os.path.join(root, f"out-full-{size_kib}"), size_kib)
        if proc is None:
            print("SKIP join on a full disk: no tmpfs can be mounted here (unshare -m or -rm)")
            return
        text = proc.stdout.decode("utf-8", "replace")
        contents, log = {}, []
        lines = text.splitlines()
        for n, line in enumerate(lines):
            if line.startswith("file=") and n + 1 < len(lines):
                contents[os.path.basename(line[5:])] = base64.b64decode(lines[n + 1])
            elif line.startswith("log="):
                log.append(line[4:])
        rc = int(re.search(r"^exit=(\d+)", text, re.M).group(1))
        merged = contents.get("Calendar.ics")
        if merged is None:
            check(rc == 2, f"{where}: no Calendar.ics, exit {rc}")
            continue
        waiting = [name for name in contents if name.endswith(".waiting")]
        check(set(contents) <= {"Calendar.ics"} | set(waiting), f"{where}: other files {sorted(contents)}")
        in_file = uids_of_text(merged, where)
        in_waiting = []
        for name in waiting:
            in_waiting += uids_of_text(contents[name], f"{where} ({name})")
        check(len(in_file) == len(set(in_file)), f"{where}: an object twice in Calendar.ics")
        check(not set(in_file) & set(in_waiting), f"{where}: in both files: {sorted(set(in_file) & set(in_waiting))[:5]}")
        failed = {uid_of[os.path.basename(line.rsplit(": ", 1)[-1])]: line for line in log
                  if line.startswith("ERROR : Writing ") and line.rsplit(": ", 1)[-1].endswith(".ics")}
        waits = sorted(uid for uid, line in failed.items() if "; the object waits whole in " in line)
        check(waits == sorted(in_waiting), f"{where}: {sorted(in_waiting)} wait, {waits} named so")
        check(not set(failed) & set(in_file), f"{where}: named as failed yet in Calendar.ics: {set(failed) & set(in_file)}")
        check(sorted(set(in_file) | set(failed)) == want, f"{where}: {len(in_file)} objects in Calendar.ics, "
                                                          f"{len(failed)} named as failed, of {len(want)}")
        if rc == 0:
            check(sorted(in_file) == want, f"{where}: {len(in_file)} objects in Calendar.ics, not {len(want)}")
            # No room for a second copy of the waiting objects: they went in place.
            in_place_seen = in_place_seen or size_kib < 2 * apart_kib
        else:
            check(rc == 2, f"{where}: exit {rc}")
        waiting_seen = waiting_seen or bool(in_waiting)
    check(in_place_seen, "full disk: no size took every object in place")
    check(waiting_seen, "full disk: no size left objects waiting")


def check_merged_file_removed(tool, root):
    """Calendar.ics removed while the run is still writing it, half the sources kept apart:
    every item is counted once, written or failed, none below zero."""
    count, caught = 1200, False
    files = {f"r{i:05d}.ics": calendar("METHOD:PUBLISH\r\n" if i % 2 == 0 else "",
                                       event(f"rm-{i}", ":20240610T090000Z", f"removed {i}",
                                             "DESCRIPTION:" + "y" * 4000 + "\r\n"))
             for i in range(count)}
    src = write_sources(root, "removed", files)
    for attempt in range(3):
        out = os.path.join(root, f"out-removed-{attempt}")
        proc = subprocess.Popen([tool, "--source", src, "--format", "applemail", "--out", out],
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=ENV)
        removed = False
        while proc.poll() is None and not removed:
            merged = glob.glob(os.path.join(out, "*", "Calendar", "Calendar.ics"))
            if merged and os.path.getsize(merged[0]) > 0:
                os.kill(proc.pid, signal.SIGSTOP)
                removed = proc.poll() is None
                if removed:
                    os.remove(merged[0])
                os.kill(proc.pid, signal.SIGCONT)
        stdout, _ = proc.communicate(timeout=600)
        if not removed:
            continue
        caught = True
        summary = summary_of(stdout)
        written, failed = int(summary.get("Items written", "0")), int(summary.get("Failed", "0"))
        check(written >= 0 and failed >= 0 and written + failed == count,
              f"removed: written {written} + failed {failed} is not {count}: {summary}")
        check(proc.returncode == 2, f"removed: exit {proc.returncode}, not 2")
        break
    check(caught, "removed: the run ended before its Calendar.ics could be removed")


# ---------------------------------------------------------------------------------------------
# 2. The table

SAO_PAULO_FIXED = ("BEGIN:VTIMEZONE\r\nTZID:America/Sao_Paulo\r\nBEGIN:STANDARD\r\nDTSTART:19700101T000000\r\n"
                   "TZOFFSETFROM:-0300\r\nTZOFFSETTO:-0300\r\nTZNAME:-03\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n")
QP = "ENCODING=QUOTED-PRINTABLE"


def card21(name, extra=""):
    return f"BEGIN:VCARD\r\nVERSION:2.1\r\nFN:{name}\r\nN:{name};;;;\r\n{extra}END:VCARD\r\n"


# Each case: its source files; the files named with a warning and a phrase of it; the files
# named as holding nothing of their kind and the reason; the exit status; for calendar files
# given as text that icalendar cannot read as they stand, the instants (UTC) they hold.
CASES = [
    {
        "name": "zone only referred to (3)",
        "files": {
            "a.ics": calendar("", SAO_PAULO_FIXED + event("sp-a", ";TZID=America/Sao_Paulo:20150115T100000", "A")),
            "b.ics": calendar("", event("sp-b", ";TZID=America/Sao_Paulo:20150115T100000", "B")),
            "c.ics": calendar("", event("sp-c", ";TZID=\"America/Sao_Paulo\":20150116T100000", "C")),
        },
        "exit": 0,
    },
    {
        "name": "zone referred to first, defined after (3)",
        "files": {
            "a.ics": calendar("", event("sp-a", ";TZID=America/Sao_Paulo:20150115T100000", "A")),
            "b.ics": calendar("", SAO_PAULO_FIXED + event("sp-b", ";TZID=America/Sao_Paulo:20150115T100000", "B")),
            "c.ics": calendar("", event("sp-c", ":20150117T100000Z", "C",
                                        "EXDATE;TZID=America/Sao_Paulo:20150118T100000\r\n")),
        },
        "exit": 0,
    },
    {
        "name": "folded marker lines (6)",
        "files": {
            "v.ics": ("BEGIN:VCALENDAR\r\nVERSION\r\n :2.0\r\nPROD\r\n ID:-//Test//Folded//EN\r\n" +
                      event("fold-1", ":20240601T080000Z", "folded version").replace("END:VEVENT", "END:VEV\r\n ENT") +
                      "END:VCAL\r\n ENDAR\r\n"),
            "w.ics": ("BEGIN:VCAL\r\n ENDAR\r\nVERSION:\r\n 2.0\r\nPRODID:-//Test//Folded//EN\r\nBEGIN:\r\n VEVENT\r\n" +
                      event("fold-2", ":20240602T080000Z", "folded begin")[len("BEGIN:VEVENT\r\n"):] +
                      "END:VCALENDAR\r\n"),
            "old.ics": ("BEGIN:VCALENDAR\r\nVERSION\r\n :1.0\r\nBEGIN:VEVENT\r\nUID:fold-3\r\n"
                        "DTSTART:20240603T080000Z\r\nSUMMARY:folded 1.0\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n"),
            "c.vcf": "BEGIN:VC\r\n ARD\r\nVERSION:3.0\r\nFN:Folded Begin\r\nN:Begin;Folded;;;\r\nEND:VCA\r\n RD\r\n" +
                     card("After Fold"),
        },
        "versions": {"fold-1": "2.0", "fold-2": "2.0", "fold-3": "1.0"},
        "exit": 0,
    },
    {
        "name": "quoted-printable value cut at a soft break (5)",
        "files": {
            "in-one.vcf": ("BEGIN:VCARD\r\nVERSION:2.1\r\nFN:Cut Value\r\nN:Value;Cut;;;\r\n"
                           f"NOTE;{QP}:first line=0D=0Asecond=\r\n" + card21("Next In File")),
            "m-cut.vcf": ("BEGIN:VCARD\r\nVERSION:2.1\r\nFN:Cut At End\r\nN:End;Cut;;;\r\n"
                          f"NOTE;{QP}:the value goes on=\r\n"),
            "n-after.vcf": card21("Next File"),
            "whole.vcf": card21("Whole Soft", f"NOTE;{QP}:one=\r\n two\r\n"),
        },
        "warned": {"in-one.vcf": "soft line break", "m-cut.vcf": "soft line break"},
        "exit": 3,
    },
    {
        "name": "text outside cards and calendars (4)",
        "files": {
            "junk.vcf": card("Ann") + "this is no card\r\n" + card("Bob") + card("Cid") + "trailing words",
            "nul.vcf": card("Dot") + card("Eve") + "\0" * 300,
            "z.vcf": card("Fay"),
            "named.ics": "X-WR-CALNAME:Above\r\n" + calendar("", event("out-1", ":20240701T090000Z", "outside")),
            "nul.ics": calendar("", event("out-2", ":20240702T090000Z", "nul padded")) + "\0" * 200,
        },
        "warned": {"junk.vcf": "text outside any card", "nul.vcf": "NUL bytes",
                   "named.ics": "text outside any calendar object", "nul.ics": "NUL bytes"},
        "instants": {"outside": datetime(2024, 7, 1, 9, tzinfo=timezone.utc),
                     "nul padded": datetime(2024, 7, 2, 9, tzinfo=timezone.utc)},
        "exit": 3,
    },
    {
        "name": "first source stands apart (7)",
        "files": {
            "a.ics": calendar("METHOD:PUBLISH\r\n", event("apart-a", ":20240801T090000Z", "published")),
            "b.ics": calendar("X-WR-CALNAME:Mine\r\n", event("apart-b", ":20240802T090000Z", "named")),
        },
        "exit": 0,
    },
    {
        "name": "a file of the other kind (8)",
        "files": {
            "card.ics": card("In A Calendar File"),
            "cal.vcf": calendar("", event("other-1", ":20240901T090000Z", "in a card file")),
            "real.ics": calendar("", event("other-2", ":20240902T090000Z", "real")),
            "real.vcf": card("Real Card"),
            "mixed.ics": calendar("", event("other-3", ":20240903T090000Z", "mixed")) + card("Beside"),
        },
        "nothing": {"card.ics": "it holds no calendar component, only vCard cards",
                    "cal.vcf": "it holds no vCard card, only calendar data"},
        "warned": {"mixed.ics": "a vCard card, left out"},
        "instants": {"mixed": datetime(2024, 9, 3, 9, tzinfo=timezone.utc)},
        "exit": 3,
    },
    {
        "name": "damaged sources stand apart (5)",
        "files": {
            "a.ics": calendar("", SAO_PAULO_FIXED + event("clean-a", ";TZID=America/Sao_Paulo:20150115T100000", "clean A")),
            "b.ics": calendar("", event("clean-b", ":20150116T100000Z", "clean B")),
            **{f"bad{n}.ics": calendar("", vtimezone("Odd", 2).replace("END:STANDARD", "END;X-ODD=1:STANDARD") +
                                       event(f"bad-{n}", ";TZID=Odd:20150117T100000", f"bad {n}"))
               for n in (1, 2)},
        },
        "warned": {"bad1.ics": "END line with parameters", "bad2.ics": "END line with parameters"},
        "instants": {"bad 1": datetime(2015, 1, 17, 8, tzinfo=timezone.utc),
                     "bad 2": datetime(2015, 1, 17, 8, tzinfo=timezone.utc)},
        "exit": 3,
    },
    {
        "name": "a blank line inside a fold (6)",
        "files": {
            "v.ics": calendar("", event("blank-1", ":20240605T080000Z", "blank in fold"), version="VERSION\r\n\r\n :2.0\r\n"),
            "c.vcf": "BEGIN:VCARD\r\nVERSION\r\n\r\n :3.0\r\nFN:Blank Fold\r\nN:Fold;Blank;;;\r\nEND:VCARD\r\n",
        },
        "warned": {"v.ics": "a blank line inside a folded line", "c.vcf": "a blank line inside a folded line"},
        "instants": {"blank in fold": datetime(2024, 6, 5, 8, tzinfo=timezone.utc)},
        "versions": {"blank-1": "2.0"},
        "exit": 3,
    },
]


def folded_inside(text, cut):
    """`text` in UTF-8 with a fold after the first byte of the character `cut` (a writer that
    folds by octets)."""
    raw = text.encode("utf-8")
    first = cut.encode("utf-8")
    return raw.replace(first, first[:1] + b"\r\n " + first[1:], 1)


NUL = "\0"
ISO2022JP_NAME = "山田太郎"
CASES += [
    {
        "name": "a fold inside a UTF-8 sequence (7)",
        "files": {
            "f.ics": folded_inside(calendar("", event("fold-u", ":20240605T080000Z", "Grüße aus München")), "ü"),
            "f.vcf": folded_inside(card("Jürgen Groß"), "ü"),
        },
        "names": ["Jürgen Groß"],
        "instants": {"Grüße aus München": datetime(2024, 6, 5, 8, tzinfo=timezone.utc)},
        "exit": 0,
    },
    {
        "name": "one TZID and one UID in two charsets (8)",
        "files": {
            "latin.ics": calendar("", vtimezone("Zeit Köln", 1) + event("réunion-1", ";TZID=Zeit Köln:20240605T100000",
                                                                        "Köln A")).encode("latin-1"),
            "utf8.ics": calendar("", vtimezone("Zeit Köln", 9) + event("réunion-1", ";TZID=Zeit Köln:20240605T100000",
                                                                       "Köln B")),
        },
        "warned": {"latin.ics": "text not in UTF-8 read as windows-1252"},
        "eml_warned": {},
        "eml_exit": 0,
        "instants": {"Köln A": datetime(2024, 6, 5, 9, tzinfo=timezone.utc),
                     "Köln B": datetime(2024, 6, 5, 1, tzinfo=timezone.utc)},
        "exit": 3,
    },
    {
        "name": "NUL padding around markers (9)",
        "files": {
            "n.ics": ("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//Merged//EN\r\n" + NUL * 64 +
                      event("nul-1", ":20240607T080000Z", "nul one")[:-2] + NUL * 2048 +
                      event("nul-2", ":20240607T090000Z", "nul two") + "END:VCALENDAR\r\n" + NUL * 512),
            "n.vcf": NUL * 64 + card("Nul Before") + card("Nul After")[:-2] + NUL * 2048 + card("Nul Fused"),
        },
        "warned": {"n.ics": "NUL bytes, left out", "n.vcf": "NUL bytes, left out"},
        "instants": {"nul one": datetime(2024, 6, 7, 8, tzinfo=timezone.utc),
                     "nul two": datetime(2024, 6, 7, 9, tzinfo=timezone.utc)},
        "exit": 3,
    },
    {
        "name": "a blank line inside a folded END:VCARD (10)",
        "files": {"e.vcf": card("Fold End").replace("END:VCARD\r\n", "END:VC\r\n\r\n ARD\r\n") + card("After Fold")},
        "warned": {"e.vcf": "a blank line inside a folded line"},
        "exit": 3,
    },
    {
        "name": "a calendar inside a .vcf (11)",
        "files": {"x.vcf": card("Before Cal") + calendar("", event("cv-1", ":20240608T080000Z", "in vcf 1") +
                                                          event("cv-2", ":20240608T090000Z", "in vcf 2")) +
                           card("After Cal")},
        "warned": {"x.vcf": "an event of a calendar, left out (2 times)"},
        "exit": 3,
    },
    {
        "name": "a 7-bit charset named (12)",
        "files": {"j.vcf": ("BEGIN:VCARD\r\nVERSION:2.1\r\nFN;CHARSET=ISO-2022-JP:" + ISO2022JP_NAME + "\r\n"
                            "N;CHARSET=ISO-2022-JP:" + ISO2022JP_NAME + ";;;;\r\nEND:VCARD\r\n").encode("iso-2022-jp")},
        "names": [ISO2022JP_NAME],
        # Each item's own file is its source's bytes, which name their charset.
        "eml_names": [ISO2022JP_NAME.encode("iso-2022-jp").decode("ascii")],
        "exit": 0,
    },
]


def unfolded_lines(text):
    return re.sub(r"\r\n[ \t]", "", text).split("\r\n")


def check_objects(text, where, versions):
    """One VERSION and one PRODID per calendar object, each object holding a component, and
    each event's object of the version its source had."""
    lines = unfolded_lines(text)
    objects, current = [], None
    for line in lines:
        if line.upper() == "BEGIN:VCALENDAR":
            current = []
        elif line.upper() == "END:VCALENDAR" and current is not None:
            objects.append(current)
            current = None
        elif current is not None:
            current.append(line)
    for obj in objects:
        names = [ln.split(":", 1)[0].split(";", 1)[0].upper() for ln in obj]
        check(names.count("VERSION") == 1 and names.count("PRODID") == 1,
              f"{where}: an object with {names.count('VERSION')} VERSION and {names.count('PRODID')} PRODID lines")
        check("BEGIN" in names, f"{where}: an object without components")
        # One UID (with its RECURRENCE-ID) per object: a reader keeps one of two.
        keys, depth, uid, rid = [], 0, None, None
        for ln in obj:
            upper = ln.upper()
            if upper.startswith("BEGIN:"):
                depth += 1
                if depth == 1:
                    uid, rid = None, None
            elif upper.startswith("END:"):
                if depth == 1 and uid is not None:
                    keys.append((uid, rid))
                depth -= 1
            elif depth == 1 and upper.startswith("UID"):
                uid = ln.split(":", 1)[-1]
            elif depth == 1 and upper.startswith("RECURRENCE-ID"):
                rid = ln.split(":", 1)[-1]
        check(len(keys) == len(set(keys)), f"{where}: one UID twice in one object: {sorted(keys)}")
        version = next((ln.split(":", 1)[1] for ln in obj if ln.upper().startswith("VERSION:")), None)
        for ln in obj:
            if ln.upper().startswith("UID:") and ln[4:] in versions:
                check(version == versions[ln[4:]], f"{where}: {ln[4:]} in a {version} object")


def output_text(raw, fmt, where):
    """A written file as text: a merged file must be UTF-8 as it stands; an item's own file is
    its source's bytes, read as RFC 5545 3.1 tells readers to (unfolded before it is decoded),
    else as windows-1252."""
    try:
        return raw.decode("utf-8")
    except UnicodeDecodeError as e:
        check(fmt == "eml", f"{where}: no UTF-8: {e}")
        unfolded = re.sub(rb"\r\n[ \t]", b"", raw)
        try:
            return unfolded.decode("utf-8")
        except UnicodeDecodeError:
            return unfolded.decode("cp1252", "replace")


def check_case(tool, root, index, case):
    files = case["files"]
    src = write_sources(root, f"case{index}", files)
    warned = case.get("warned", {})
    nothing = case.get("nothing", {})
    want_names = []
    for name, text in files.items():
        if name.endswith(".vcf") and name not in nothing and isinstance(text, str):
            want_names += re.findall(r"^FN:(.*)$", text, re.M)
    want_names = sorted(case.get("names", []) + [n.rstrip("\r") for n in want_names])
    want_instants = {}
    for name, text in files.items():
        if name.endswith(".ics") and name not in nothing and name not in warned and isinstance(text, str) \
                and NUL not in text:
            want_instants.update(instants_of(text, f"{case['name']}: source {name}"))
    want_instants.update(case.get("instants", {}))
    for fmt in ("applemail", "eml"):
        where = f"{case['name']} {fmt}"
        proc, folder = export(tool, src, root, fmt, f"case{index}")
        if folder is None:
            continue
        # An item's own file keeps its source's bytes: nothing transcoded, nothing guessed.
        exit_want = case.get("eml_exit", case["exit"]) if fmt == "eml" else case["exit"]
        warned = case.get("eml_warned", case.get("warned", {})) if fmt == "eml" else case.get("warned", {})
        check(proc.returncode == exit_want, f"{where}: exit {proc.returncode}, not {exit_want}")
        log = log_of(folder)
        for name in files:
            path = os.path.join(src, name)
            lines = [ln for ln in log.splitlines() if ln.endswith(": " + path)]
            warnings = [ln for ln in lines if ln.startswith("WARNING")]
            if name in warned:
                check(len(warnings) == 1 and warned[name] in warnings[0], f"{where}: {name} warned: {warnings}")
            else:
                check(not warnings, f"{where}: {name} not warned: {warnings}")
            if name in nothing:
                line = f"ERROR : Not written, {nothing[name]}: {path}"
                check(log.count(line) == 1, f"{where}: {name} named as {nothing[name]!r}")
        # Every line of the log is one a reader can take in: a run of escapes is shortened.
        check(max(len(ln) for ln in log.splitlines()) < 1500, f"{where}: a log line of {max(len(ln) for ln in log.splitlines())} characters")
        names = []
        for path in written_files(folder, ".vcf"):
            text = output_text(open(path, "rb").read(), fmt, f"{where} {path}")
            try:
                names += [c.fn.value for c in vobject.readComponents(text)]
            except Exception as e:  # noqa: BLE001 - the reader's refusal is the fault shown
                check(False, f"{where}: vobject refuses {path}: {e}")
        want = sorted(case["eml_names"]) if fmt == "eml" and "eml_names" in case else want_names
        check(sorted(names) == want, f"{where}: cards {sorted(names)}, not {want}")
        got = {}
        for path in written_files(folder, ".ics"):
            text = output_text(open(path, "rb").read(), fmt, f"{where} {path}")
            # A reader of one object takes the first: it holds events, never an empty calendar.
            try:
                first = vobject.readOne(text)
                check(any(c.name in ("VEVENT", "VTODO") for c in first.getChildren()),
                      f"{where}: {os.path.basename(path)} read as one object holds no event")
            except Exception as e:  # noqa: BLE001 - the reader's refusal is the fault shown
                check(False, f"{where}: vobject refuses {path} as one object: {e}")
            if text.count("BEGIN:VCALENDAR") == 1:
                try:
                    Calendar.from_ical(text)
                except Exception as e:  # noqa: BLE001 - the reader's refusal is the fault shown
                    check(False, f"{where}: icalendar refuses {path} as one object: {e}")
            check_objects(text, f"{where} {os.path.basename(path)}", case.get("versions", {}))
            instants = instants_of(text, f"{where} {os.path.basename(path)}")
            for summary in instants:
                check(summary not in got, f"{where}: {summary} written twice")
            got.update(instants)
        check(got == want_instants, f"{where}: instants {got}, not {want_instants}")
        for name in nothing:
            stem = os.path.splitext(name)[0]
            leftovers = [p for p in glob.glob(os.path.join(folder, "**", stem + "*"), recursive=True)]
            check(not leftovers, f"{where}: nothing written for {name}: {leftovers}")


def check_table(tool, root):
    for index, case in enumerate(CASES):
        check_case(tool, root, index, case)


# ---------------------------------------------------------------------------------------------
# 3. What the report says

def check_report(tool, root):
    """--report prints the lines that name repaired files and files holding nothing, as the log
    has them, and the closing line points at the words those lines begin with."""
    runs = [
        ("repaired only", {"open.ics": calendar("", "BEGIN:VEVENT\r\nUID:r\r\nDTSTART:20240101T100000Z\r\n"),
                           "whole.vcf": card("Whole")}, "WARNING"),
        ("holding nothing only", {"empty.vcf": "", "whole.vcf": card("Whole")}, "ERROR"),
        ("both", {"open.ics": calendar("", "BEGIN:VEVENT\r\nUID:r\r\nDTSTART:20240101T100000Z\r\n"),
                  "empty.vcf": ""}, "ERROR and WARNING"),
    ]
    for index, (name, files, look) in enumerate(runs):
        src = write_sources(root, f"report{index}", files)
        out = os.path.join(root, f"out-report{index}")
        proc = run(tool, ["--source", src, "--format", "applemail", "--out", out, "--report"])
        folder = output_folder(proc)
        check(proc.returncode == 3, f"report {name}: exit {proc.returncode}, not 3")
        if folder is None:
            continue
        stdout = proc.stdout.decode("utf-8", "replace")
        log = log_of(folder)
        wanted = []
        if "open.ics" in files:
            wanted.append("WARNING : Written repaired (VEVENT left open, closed): " + os.path.join(src, "open.ics"))
        if "empty.vcf" in files:
            wanted.append("ERROR : Not written, it holds no vCard card: " + os.path.join(src, "empty.vcf"))
        for line in wanted:
            check(line in log.splitlines(), f"report {name}: the log has {line!r}")
            check(line in stdout.splitlines(), f"report {name}: --report prints {line!r}")
        closing = f"Please look for {look} in export log emitted above."
        check(closing in log and closing in stdout, f"report {name}: the closing line points at {look}")


# ---------------------------------------------------------------------------------------------
# 4. One charset in a merged file

def latin1(text):
    return text.encode("latin-1")


def utf16(text):
    return b"\xff\xfe" + text.encode("utf-16-le")


def check_charsets(tool, root):
    files = {
        "latin1.vcf": latin1(card("Zoë Brontë") + card("Renée Müller")),
        "declared.vcf": latin1("BEGIN:VCARD\r\nVERSION:2.1\r\nFN;CHARSET=ISO-8859-1:Åsa Ørsted\r\n"
                               "N;CHARSET=ISO-8859-1:Ørsted;Åsa;;;\r\nEND:VCARD\r\n"),
        "utf8.vcf": card("Jürgen Groß"),
        "utf16.vcf": utf16(card("Łukasz Żółw")),
        "latin1.ics": latin1(calendar("", event("cs-1", ":20240610T090000Z", "Réunion à Genève"))),
        "utf8.ics": calendar("", event("cs-2", ":20240611T090000Z", "Besprechung für Jürgen")),
        "utf16.ics": utf16(calendar("", event("cs-3", ":20240612T090000Z", "Spotkanie Łódź"))),
    }
    guessed = ["latin1.vcf", "latin1.ics"]
    names = sorted(["Zoë Brontë", "Renée Müller", "Åsa Ørsted", "Jürgen Groß", "Łukasz Żółw"])
    summaries = sorted(["Réunion à Genève", "Besprechung für Jürgen", "Spotkanie Łódź"])
    src = write_sources(root, "charsets", files)
    proc, folder = export(tool, src, root, "applemail", "charsets")
    if folder is not None:
        check(proc.returncode == 3, f"charsets: exit {proc.returncode}, not 3")
        log = log_of(folder)
        for name in files:
            path = os.path.join(src, name)
            warnings = [ln for ln in log.splitlines() if ln.startswith("WARNING") and ln.endswith(": " + path)]
            if name in guessed:
                check(len(warnings) == 1 and "text not in UTF-8 read as windows-1252" in warnings[0],
                      f"charsets: {name} warned as guessed: {warnings}")
            else:
                check(not warnings, f"charsets: {name} not warned: {warnings}")
        for ext, reader in ((".vcf", "vobject"), (".ics", "icalendar")):
            merged = written_files(folder, ext)
            check(len(merged) == 1, f"charsets: one merged {ext} file, not {merged}")
            if len(merged) != 1:
                continue
            raw = open(merged[0], "rb").read()
            try:
                text = raw.decode("utf-8", "strict")
            except UnicodeDecodeError as e:
                check(False, f"charsets: {merged[0]} is no UTF-8: {e}")
                continue
            try:
                if ext == ".vcf":
                    got = sorted(c.fn.value for c in vobject.readComponents(text))
                    check(got == names, f"charsets: cards {got}, not {names}")
                    cards = {c.fn.value: c for c in vobject.readComponents(text)}
                    if "Åsa Ørsted" in cards:
                        check(cards["Åsa Ørsted"].n.value.family == "Ørsted", "charsets: the declared N read")
                    check("CHARSET=ISO-8859-1" not in text, "charsets: a CHARSET parameter names what it no longer is")
                else:
                    got = sorted(str(ev["SUMMARY"]) for cal in Calendar.from_ical(text, multiple=True)
                                 for ev in cal.walk("VEVENT"))
                    check(got == summaries, f"charsets: events {got}, not {summaries}")
            except Exception as e:  # noqa: BLE001 - the reader's refusal is the fault shown
                check(False, f"charsets: {reader} refuses {merged[0]}: {e}")
    # One file per item: each is its source's text, as before.
    proc, folder = export(tool, src, root, "eml", "charsets")
    if folder is not None:
        check(proc.returncode == 0, f"charsets eml: exit {proc.returncode}, not 0")
        for path in written_files(folder, ".vcf") + written_files(folder, ".ics"):
            raw = open(path, "rb").read()
            if b"Zo\xeb" in raw:
                check(raw == files["latin1.vcf"], f"charsets eml: {path} is not its source's bytes")


def main():
    if len(sys.argv) < 2:
        print("usage: merged_files_e2e.py CORVANE_EXPORT", file=sys.stderr)
        return 2
    tool = sys.argv[1]
    root = tempfile.mkdtemp(prefix="cv-merged-")
    try:
        check_scratch_file(tool, root)
        check_kill_during_join(tool, root)
        check_kill_during_in_place_join(tool, root)
        check_kill_during_in_place_join(tool, root, alone=True)
        check_join_on_full_disk(tool, root)
        check_merged_file_removed(tool, root)
        check_charsets(tool, root)
        check_table(tool, root)
        check_report(tool, root)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    return outcome()


if __name__ == "__main__":
    sys.exit(main())
