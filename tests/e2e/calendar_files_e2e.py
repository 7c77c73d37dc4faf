#!/usr/bin/python3
"""Calendar files of awkward shapes through corvane-export, read back with python3-icalendar.

1. A table of generated calendars (components after and between calendar objects, a blank
   first line, a blank after BEGIN:VCALENDAR, a component left open, two calendar objects, a
   vCalendar 1.0 file, a tasks-only file), with the test calendars of python3-icalendar when
   installed, is exported to eml, mbox, eml-thunderbird, applemail, rge and pst:
   - the VEVENT and VJOURNAL written equal the sources', and the VTODO too except with rge,
     which names every tasks file as not taken (exit 3);
   - every ".ics" written parses in icalendar; a file of its own holds as many calendar objects
     as its source and keeps its source's VERSION, PRODID, METHOD and X-WR-* lines; a merged
     applemail file begins with a 2.0 object of ours without METHOD, followed by the objects of
     the sources that keep calendar properties of their own;
   - the file left open is written and named with a warning, a calendar without components
     (python3-icalendar's time.ics) is named as holding none (exit 3);
   - pst names each file as not converted and exits 3.
2. A mixed folder (mail, cards, calendars, tasks): rge gives one package holding the mail, the
   cards and the events and names the task files (exit 3); pst writes the mail and names the
   others as not converted (exit 3), with no folder made for them.

Exit status: 0 when all checks pass, 1 otherwise.
"""
import glob
import mailbox
import os
import re
import shutil
import subprocess
import sys
import tempfile

from icalendar.cal import Component

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE]
from e2e_support import check, outcome  # noqa: E402
from export_e2e import output_folder, run, summary_of  # noqa: E402


KINDS = ("VEVENT", "VTODO", "VJOURNAL")
OUR_PRODID = "-//Corvane//Corvane Mail Export//EN"


def event(uid, extra=""):
    return f"BEGIN:VEVENT\r\nUID:{uid}\r\nDTSTAMP:20240101T000000Z\r\nDTSTART:20240102T100000Z\r\nSUMMARY:{uid}\r\n{extra}END:VEVENT\r\n"


def todo(uid):
    return f"BEGIN:VTODO\r\nUID:{uid}\r\nDTSTAMP:20240101T000000Z\r\nSUMMARY:{uid}\r\nEND:VTODO\r\n"


def journal(uid):
    return f"BEGIN:VJOURNAL\r\nUID:{uid}\r\nDTSTAMP:20240101T000000Z\r\nSUMMARY:{uid}\r\nEND:VJOURNAL\r\n"


def head(name, version="2.0", prodid="-//Test//Calendars//EN"):
    return (f"BEGIN:VCALENDAR\r\nVERSION:{version}\r\nPRODID:{prodid}\r\nMETHOD:PUBLISH\r\n"
            f"CALSCALE:GREGORIAN\r\nX-WR-CALNAME:{name}\r\nX-WR-TIMEZONE:Europe/Berlin\r\n")


END = "END:VCALENDAR\r\n"

# name -> text; each file's UIDs begin with its name, so its output can be found.
CASES = {
    "after": head("after") + event("after-e1") + END + event("after-e2") + todo("after-t1") + journal("after-j1"),
    "between": (head("between") + event("between-e1") + END + event("between-e2") + journal("between-j1") +
                head("between second") + event("between-e3") + END),
    "blankfirst": "\r\n" + head("blankfirst") + event("blankfirst-e1") + journal("blankfirst-j1") + END,
    "blankafter": head("blankafter").replace("BEGIN:VCALENDAR", "BEGIN:VCALENDAR ", 1) + event("blankafter-e1") + END,
    "unclosed": head("unclosed") + event("unclosed-e1") + "BEGIN:VEVENT\r\nUID:unclosed-e2\r\nSUMMARY:open\r\n" + END,
    "two": (head("first of two", prodid="-//Test//First//EN") + event("two-e1") + END +
            head("second of two", prodid="-//Test//Second//EN") + event("two-e2") + todo("two-t1") + END),
    "vcal10": ("BEGIN:VCALENDAR\r\nVERSION:1.0\r\nPRODID:-//Test//Old//EN\r\nTZ:+01\r\n"
               "BEGIN:VEVENT\r\nUID:vcal10-e1\r\nDTSTART:20240102T100000Z\r\nRRULE:W1 MO #5\r\n"
               "SUMMARY;ENCODING=QUOTED-PRINTABLE:K=C3=B6ln\r\nEND:VEVENT\r\n" + END),
    "tasksonly": head("tasksonly") + todo("tasksonly-t1") + todo("tasksonly-t2") + END,
    "bare": event("bare-e1") + journal("bare-j1"),
}


def unfolded_lines(text):
    text = text.replace("\r\n", "\n").replace("\r", "\n")
    return re.sub(r"\n[ \t]", "", text).split("\n")


def source_counts(text):
    counts = dict.fromkeys(KINDS, 0)
    for line in unfolded_lines(text):
        word = line.strip().upper()
        for kind in KINDS:
            if word == "BEGIN:" + kind:
                counts[kind] += 1
    return counts


def source_objects(text):
    """The calendar objects of a source (a text without VCALENDAR is one)."""
    return max(1, sum(1 for line in unfolded_lines(text) if line.strip().upper() == "BEGIN:VCALENDAR"))


def holds_nothing(text):
    return not any(line.strip().upper().startswith("BEGIN:") and line.strip().upper() != "BEGIN:VCALENDAR"
                   for line in unfolded_lines(text))


REPAIRED = {"unclosed"}


def calendar_props(text):
    """VERSION and the first calendar object's own properties, by unfolded lines."""
    props, depth, seen = {}, 0, False
    for line in unfolded_lines(text):
        word = line.strip()
        up = word.upper()
        if up == "BEGIN:VCALENDAR":
            if seen:
                break
            seen = True
            continue
        if up == "END:VCALENDAR":
            break
        if up.startswith("BEGIN:"):
            depth += 1
        elif up.startswith("END:"):
            depth -= 1
        elif seen and depth == 0 and ":" in word:
            name, _, value = word.partition(":")
            props[name.upper()] = value
    return props


def written_counts(paths):
    counts = dict.fromkeys(KINDS, 0)
    for path in paths:
        for top in Component.from_ical(open(path, "rb").read().decode("utf-8"), multiple=True):
            for comp in top.walk():
                if comp.name in counts:
                    counts[comp.name] += 1
    return counts


def fixture_calendars():
    found = {}
    for path in sorted(glob.glob("/usr/lib/python3/dist-packages/icalendar/tests/*.ics")):
        text = open(path, "rb").read().decode("utf-8", "replace")
        try:
            Component.from_ical(text, multiple=True)
        except Exception as e:  # noqa: BLE001 - a calendar the reader refuses itself proves nothing here
            print(f"note: icalendar does not read {os.path.basename(path)} ({e}); left out")
            continue
        found["fixture-" + os.path.basename(path)[:-4]] = text
    if not found:
        print("note: python3-icalendar's test calendars are not installed; generated calendars only")
    return found


def make_source(root, cases):
    src = os.path.join(root, "calendars")
    os.makedirs(src)
    for name, text in cases.items():
        with open(os.path.join(src, name + ".ics"), "wb") as f:
            f.write(text.encode("utf-8"))
    return src


def calendar_files(folder):
    """The calendar files written: ".ics" files, and the package's calendar items (no extension)."""
    found = glob.glob(os.path.join(folder, "**", "*.ics"), recursive=True)
    found += [p for p in glob.glob(os.path.join(folder, "*.rge", "Calendar", "*")) if os.path.isfile(p)]
    return found


def log_of(folder):
    return open(os.path.join(folder, "Detailed Log Report.txt"), "rb").read().decode("utf-8", "replace")


def check_format(tool, src, root, fmt, cases):
    out = os.path.join(root, "out-" + fmt)
    proc = run(tool, ["--source", src, "--format", fmt, "--out", out])
    folder = output_folder(proc)
    check(folder is not None, f"{fmt}: no output folder: {proc.returncode} {proc.stderr[-400:]!r}")
    if folder is None:
        return
    log = log_of(folder)
    summary = summary_of(proc.stdout)
    tasks_only = [n for n, t in cases.items() if source_counts(t)["VEVENT"] == 0 and source_counts(t)["VTODO"] > 0]
    if fmt == "pst":
        check(proc.returncode == 3, f"pst: exit {proc.returncode}")
        for name in cases:
            line = f"Contacts and calendar files are not converted into PST files: {os.path.join(src, name)}.ics"
            check(log.count(line) == 1, f"pst: {name} named once as not converted")
        check(summary.get("Not converted") == str(len(cases)), f"pst: summary {summary}")
        return
    empty = [n for n, t in cases.items() if holds_nothing(t)]
    expect_exit = 3 if (fmt == "rge" and tasks_only) or empty or REPAIRED & set(cases) else 0
    check(proc.returncode == expect_exit, f"{fmt}: exit {proc.returncode}, not {expect_exit}: {proc.stdout[-600:]!r}")
    paths = calendar_files(folder)
    for path in paths:
        data = open(path, "rb").read().decode("utf-8")
        try:
            Component.from_ical(data, multiple=True)
        except Exception as e:  # noqa: BLE001
            check(False, f"{fmt}: icalendar cannot read {path}: {e}")
            return
    for name in empty:
        line = f"ERROR : Not written, it holds no calendar component: {os.path.join(src, name)}.ics"
        check(log.count(line) == 1, f"{fmt}: {name} named as holding nothing")
    for name in REPAIRED & set(cases):
        line = f"WARNING : Written repaired (VEVENT left open, closed): {os.path.join(src, name)}.ics"
        check(log.count(line) == 1, f"{fmt}: {name} named as repaired")
    want = dict.fromkeys(KINDS, 0)
    for name, text in cases.items():
        if fmt == "rge" and name in tasks_only:
            check(log.count(f"Tasks are not written into archive packages: {os.path.join(src, name)}.ics") == 1,
                  f"rge: {name} named once as not taken")
            continue
        for kind, n in source_counts(text).items():
            want[kind] += n
    got = written_counts(paths)
    for kind in KINDS:
        if fmt == "rge" and kind == "VTODO":
            continue
        check(got[kind] == want[kind], f"{fmt}: {got[kind]} {kind} written, {want[kind]} in the sources")
    if fmt == "applemail":
        for path in paths:
            data = open(path, "rb").read().decode("utf-8")
            objects = data.count("BEGIN:VCALENDAR\r\n")
            check(objects >= 1 and data.count(END) == objects, f"applemail: {path}: {objects} objects")
            # Our shared object is written only when something goes into it, and stands first.
            ours = f"BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:{OUR_PRODID}\r\n"
            check(ours + "END:VCALENDAR" not in data, f"applemail: {path} holds no empty calendar of ours")
            main = data.split(END, 1)[0] if data.startswith(ours) else ""
            check("METHOD:" not in main and "X-WR-" not in main, f"applemail: no source's METHOD or X-WR-* in {path}")
        return
    # A file of its own per source: one calendar object with the source's own lines (checked for
    # the generated files, whose UIDs tell their output apart).
    for name, text in cases.items():
        if name not in CASES or (fmt == "rge" and name in tasks_only):
            continue
        uid = re.search(r"^UID:(.*)$", "\n".join(unfolded_lines(text)), re.M)
        if not uid:
            continue
        mine = [p for p in paths if "UID:" + uid.group(1).strip() + "\r\n" in open(p, "rb").read().decode("utf-8")]
        check(len(mine) == 1, f"{fmt}: {name}: {len(mine)} files hold its first UID")
        if len(mine) != 1:
            continue
        data = open(mine[0], "rb").read().decode("utf-8")
        objects = source_objects(text)
        check(data.count("BEGIN:VCALENDAR\r\n") == objects and data.count(END) == objects and data.endswith(END),
              f"{fmt}: {name}: {objects} VCALENDAR")
        want_props = calendar_props(text)
        got_props = calendar_props(data)
        check(got_props.get("VERSION") == want_props.get("VERSION", "2.0"),
              f"{fmt}: {name}: VERSION {got_props.get('VERSION')} for {want_props.get('VERSION')}")
        check(got_props.get("PRODID") == want_props.get("PRODID", OUR_PRODID), f"{fmt}: {name}: PRODID kept")
        for prop in ("METHOD", "CALSCALE", "X-WR-CALNAME", "X-WR-TIMEZONE", "TZ"):
            if prop in want_props:
                check(got_props.get(prop) == want_props[prop], f"{fmt}: {name}: {prop} kept")


def check_mixed(tool, root):
    src = os.path.join(root, "mixed")
    os.makedirs(os.path.join(src, "mail"))
    os.makedirs(os.path.join(src, "cards"))
    os.makedirs(os.path.join(src, "calendars"))
    for i in range(3):
        with open(os.path.join(src, "mail", f"m{i}.eml"), "wb") as f:
            f.write(f"From: a@example.com\r\nSubject: mail {i}\r\nMessage-ID: <m{i}@x>\r\n\r\nbody {i}\r\n".encode())
    with open(os.path.join(src, "cards", "ann.vcf"), "wb") as f:
        f.write(b"BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Ann\r\nN:;Ann;;;\r\nEND:VCARD\r\n")
    with open(os.path.join(src, "calendars", "events.ics"), "wb") as f:
        f.write((head("events") + event("mixed-e1") + event("mixed-e2") + END).encode())
    with open(os.path.join(src, "calendars", "tasks.ics"), "wb") as f:
        f.write((head("tasks") + todo("mixed-t1") + END).encode())

    listed = run(tool, ["--source", src, "--list"]).stdout.decode().splitlines()
    paths = [line.split("\t")[0] for line in listed]
    check(len(paths) == len(set(paths)), f"mixed: --list prints each folder once: {listed}")

    out = os.path.join(root, "out-mixed-rge")
    proc = run(tool, ["--source", src, "--format", "rge", "--out", out])
    folder = output_folder(proc)
    check(folder is not None and proc.returncode == 3, f"mixed rge: exit {proc.returncode} {proc.stdout[-500:]!r}")
    if folder is not None:
        packages = sorted(p for p in os.listdir(folder) if p.endswith(".rge"))
        check(packages == ["Apple Mail Export.rge"], f"mixed rge: one package, not {packages}")
        pkg = os.path.join(folder, "Apple Mail Export.rge")
        boxes = glob.glob(os.path.join(pkg, "Mail", "**", "*.mbox"), recursive=True)
        messages = sum(len(mailbox.mbox(b, create=False)) for b in boxes)
        check(messages == 3, f"mixed rge: {messages} messages in the package")
        cards = [p for p in glob.glob(os.path.join(pkg, "Contacts", "*")) if os.path.isfile(p)]
        check(len(cards) == 1, f"mixed rge: {len(cards)} contact files")
        icss = calendar_files(folder)
        check(written_counts(icss) == {"VEVENT": 2, "VTODO": 0, "VJOURNAL": 0}, "mixed rge: the two events")
        log = log_of(folder)
        tasks = os.path.join(src, "calendars", "tasks.ics")
        check(log.count(f"Tasks are not written into archive packages: {tasks}") == 1, "mixed rge: tasks named")
        check(summary_of(proc.stdout).get("Not converted") == "1", f"mixed rge: {summary_of(proc.stdout)}")
        only = run(tool, ["--source", src, "--format", "rge", "--folder", "/calendars",
                          "--out", os.path.join(root, "out-mixed-folder")])
        f2 = output_folder(only)
        if f2 is not None:
            icss = calendar_files(f2)
            check(written_counts(icss)["VEVENT"] == 2, "mixed rge --folder /calendars: the events")

    out = os.path.join(root, "out-mixed-pst")
    proc = run(tool, ["--source", src, "--format", "pst", "--out", out])
    folder = output_folder(proc)
    summary = summary_of(proc.stdout)
    check(folder is not None and proc.returncode == 3, f"mixed pst: exit {proc.returncode} {proc.stdout[-500:]!r}")
    check(summary.get("Items written") == "3" and summary.get("Not converted") == "3", f"mixed pst: {summary}")
    if folder is not None:
        log = log_of(folder)
        for rel in ("cards/ann.vcf", "calendars/events.ics", "calendars/tasks.ics"):
            line = f"Contacts and calendar files are not converted into PST files: {os.path.join(src, rel)}"
            check(log.count(line) == 1, f"mixed pst: {rel} named once")
        check("Error occurred while converting" not in log, "mixed pst: no conversion errors")
        pst = glob.glob(os.path.join(folder, "*.pst"))
        if pst and shutil.which("pffexport"):
            target = os.path.join(root, "pff")
            subprocess.run(["pffexport", "-q", "-t", target, pst[0]], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
            dirs = [os.path.basename(d) for d in glob.glob(os.path.join(target + "*", "**", "*"), recursive=True)
                    if os.path.isdir(d)]
            check("calendars" not in dirs and "cards" not in dirs, f"mixed pst: no folder made for the files: {dirs}")


def main():
    if len(sys.argv) < 2:
        print("usage: calendar_files_e2e.py CORVANE_EXPORT", file=sys.stderr)
        return 2
    tool = sys.argv[1]
    root = tempfile.mkdtemp(prefix="cv-calfiles-")
    try:
        cases = dict(CASES)
        cases.update(fixture_calendars())
        src = make_source(root, cases)
        for fmt in ("eml", "mbox", "eml-thunderbird", "applemail", "rge", "pst"):
            check_format(tool, src, root, fmt, cases)
        check_mixed(tool, root)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    return outcome()


if __name__ == "__main__":
    sys.exit(main())
