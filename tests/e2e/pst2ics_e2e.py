#!/usr/bin/python3
"""PST appointments and tasks to iCalendar end to end: `corvane-dev make-pst` writes a PST with
calendar and task items (the recurrence kinds of the published calendar format: daily, weekly,
monthly nth, month end, yearly, with deleted and modified instances), `corvane-dev pst2ics`
writes them as .ics files under TZ=UTC and TZ=America/New_York, and real readers check them.

usage: pst2ics_e2e.py CORVANE_DEV

Checked:
- pffinfo reads the generated PST, and pffexport finds every item's subject in it;
- python3-icalendar parses every file; every VEVENT has UID and DTSTAMP, every VALARM a
  TRIGGER; DATE values carry no TZID and UTC values no TZID beside the "Z";
- python3-dateutil's rrulestr over the DTSTART, RRULE and EXDATE lines of each recurring event
  gives exactly the documented instances (local dates), and the modified instances come as
  VEVENTs of their own at their documented local times, under both zones;
- categories, attendees (organizer row left out, resource and group types, names with commas
  and quotes), location and alarms of the meeting; tasks without times.
"""
import glob
import os
import shutil
import subprocess
import sys
import tempfile
from datetime import date, datetime

from dateutil import tz
from dateutil.rrule import rrulestr
import icalendar

ZONES = ["UTC", "America/New_York"]

# Subject -> the documented instances of the master (local dates of the organizer's zone).
RECURRING = {
    "Daily stand-up": ["2026-03-02", "2026-03-04", "2026-03-08", "2026-03-10", "2026-03-12"],
    "Weekly sync": ["2026-03-02", "2026-03-04", "2026-03-09", "2026-03-18", "2026-03-23", "2026-03-25"],
    "Monthly planning": ["2026-01-13", "2026-02-10", "2026-03-10", "2026-05-12", "2026-06-09"],
    "Month-end report": ["2026-02-28", "2026-04-30", "2026-06-30", "2026-08-31"],
    "Yearly audit": ["2026-03-03", "2028-03-03", "2029-03-03"],
    "Anniversary": ["2026-07-14", "2027-07-14", "2028-07-14"],
}
# Subject -> the modified instances: start and end in America/New_York wall-clock time.
MODIFIED = {
    "Weekly sync": [("2026-03-17 14:00", "2026-03-17 15:00")],
    "Monthly planning": [("2026-04-15 09:00", "2026-04-15 10:00")],
}
SINGLE = ["Project review", "Company holiday", "Write report", "File taxes"]

failures = []


def fail(what):
    failures.append(what)
    print("FAIL", what)


def unfold(text):
    return text.replace("\r\n ", "").replace("\r\n\t", "").split("\r\n")


def vevent_blocks(text):
    blocks, current = [], None
    for line in unfold(text):
        if line == "BEGIN:VEVENT":
            current = []
        elif line == "END:VEVENT":
            blocks.append(current)
            current = None
        elif current is not None:
            current.append(line)
    return blocks


def local_date_list(values, zone):
    out = []
    for v in values:
        if isinstance(v, datetime):
            if v.tzinfo is not None:
                v = v.astimezone(tz.gettz(zone))
            out.append(v.date().isoformat())
        else:
            out.append(v.isoformat())
    return sorted(out)


def check_generated_pst(dev, pst, work):
    r = subprocess.run([dev, "make-pst", pst], capture_output=True, text=True)
    if r.returncode != 0:
        fail("make-pst: %s" % r.stderr)
        return False
    counts = dict((line.split()[0], line.split()[-1]) for line in r.stdout.splitlines())
    expected = {"Inbox": "3", "Calendar": "8", "Tasks": "2", "Notes": "2", "Contacts": "2", "Journal": "2"}
    if counts != expected:
        fail("make-pst folders: %r" % counts)
    if subprocess.run([dev, "make-pst", pst], capture_output=True).returncode == 0:
        fail("make-pst wrote over an existing file")
    if shutil.which("pffinfo"):
        if subprocess.run(["pffinfo", pst], capture_output=True).returncode != 0:
            fail("pffinfo cannot read the generated PST")
    else:
        print("SKIP pffinfo is not installed")
    if shutil.which("pffexport"):
        target = os.path.join(work, "pffexport")
        subprocess.run(["pffexport", "-q", "-t", target, pst], capture_output=True)
        found = ""
        for path in glob.glob(os.path.join(target + "*", "**", "*.txt"), recursive=True):
            with open(path, "rb") as f:
                found += f.read().decode("utf-8", "replace")
        for subject in list(RECURRING) + SINGLE + ["Shopping list", "Anna M\u00fcller", "Call with Anna"]:
            if subject not in found:
                fail("pffexport does not show %r" % subject)
    else:
        print("SKIP pffexport is not installed")
    return True


def check_zone(dev, pst, work, zone):
    out = os.path.join(work, "ics-" + zone.replace("/", "_"))
    env = dict(os.environ, TZ=zone)
    r = subprocess.run([dev, "pst2ics", pst, out], capture_output=True, text=True, env=env)
    if r.returncode != 0:
        fail("%s pst2ics: %s" % (zone, r.stderr))
        return
    files = sorted(glob.glob(os.path.join(out, "*.ics")))
    if len(files) != 10 or len(r.stdout.splitlines()) != 10:
        fail("%s: %d files for 10 items" % (zone, len(files)))
    by_subject = {}
    for path in files:
        with open(path, "rb") as f:
            data = f.read()
        text = data.decode("utf-8")
        try:
            cal = icalendar.Calendar.from_ical(data)
        except Exception as e:  # noqa: BLE001
            fail("%s %s: icalendar cannot parse: %s" % (zone, path, e))
            continue
        events = [c for c in cal.walk("VEVENT")]
        if not events:
            fail("%s %s: no VEVENT" % (zone, path))
            continue
        for ev in events:
            for prop in ("UID", "DTSTAMP"):
                if prop not in ev:
                    fail("%s %s: VEVENT without %s" % (zone, path, prop))
            for alarm in ev.walk("VALARM"):
                if "TRIGGER" not in alarm:
                    fail("%s %s: VALARM without TRIGGER" % (zone, path))
        for block in vevent_blocks(text):
            for line in block:
                head = line.split(":", 1)[0]
                if "VALUE=DATE" in head and "VALUE=DATE-TIME" not in head and "TZID" in head:
                    fail("%s %s: DATE value with a zone: %s" % (zone, path, line))
                if "TZID" in head and line.endswith("Z"):
                    fail("%s %s: UTC value with a zone: %s" % (zone, path, line))
        subject = str(events[0].get("SUMMARY"))
        by_subject[subject] = (text, events)

    for subject in list(RECURRING) + SINGLE:
        if subject not in by_subject:
            fail("%s: no file for %r (have %r)" % (zone, subject, sorted(by_subject)))
    for subject, dates in RECURRING.items():
        if subject not in by_subject:
            continue
        text, events = by_subject[subject]
        blocks = vevent_blocks(text)
        master = [l for l in blocks[0] if l.split(":", 1)[0].split(";")[0] in ("DTSTART", "RRULE", "EXDATE")]
        try:
            rules = rrulestr("\n".join(master), forceset=True)
            got = local_date_list(list(rules), zone)
        except Exception as e:  # noqa: BLE001
            fail("%s %s: dateutil cannot expand %r: %s" % (zone, subject, master, e))
            continue
        if got != dates:
            fail("%s %s: instances %r, documented %r (lines %r)" % (zone, subject, got, dates, master))
        if any(l.startswith(("RRULE", "EXDATE")) for b in blocks[1:] for l in b):
            fail("%s %s: a modified instance carries rule lines" % (zone, subject))
        uids = [str(ev.get("UID")) for ev in events]
        if len(set(uids)) != len(uids):
            fail("%s %s: UIDs repeat" % (zone, subject))
        expected_moved = MODIFIED.get(subject, [])
        if len(events) != 1 + len(expected_moved):
            fail("%s %s: %d VEVENTs for %d modified instances" % (zone, subject, len(events), len(expected_moved)))
            continue
        ny = tz.gettz("America/New_York")
        for ev, (start, end) in zip(events[1:], expected_moved):
            for prop, want in (("DTSTART", start), ("DTEND", end)):
                value = ev.decoded(prop)
                have = value.astimezone(ny).strftime("%Y-%m-%d %H:%M")
                if have != want:
                    fail("%s %s: modified %s %s, documented %s" % (zone, subject, prop, have, want))

    if "Project review" in by_subject:
        text, events = by_subject["Project review"]
        ev = events[0]
        cats = ev.get("CATEGORIES")
        cat_values = [str(c) for c in (cats.cats if hasattr(cats, "cats") else str(cats).split(","))]
        if cat_values != ["Work", "Review"]:
            fail("%s categories %r" % (zone, cat_values))
        attendees = ev.get("ATTENDEE")
        attendees = attendees if isinstance(attendees, list) else [attendees]
        names = [a.params.get("CN") for a in attendees]
        if len(attendees) != 4 or names[0] != "Smith, Bob" or not names[1].startswith("J\u00fcrgen"):
            fail("%s attendees %r" % (zone, names))
        cutypes = [a.params.get("CUTYPE") for a in attendees]
        if cutypes != [None, None, "RESOURCE", "GROUP"]:
            fail("%s attendee types %r" % (zone, cutypes))
        if str(ev.get("LOCATION")) != 'Room 4, "Blue"; 2nd floor':
            fail("%s location %r" % (zone, str(ev.get("LOCATION"))))
        if str(ev.get("ORGANIZER")).lower() != "mailto:olivia@example.com":
            fail("%s organizer %r" % (zone, str(ev.get("ORGANIZER"))))
        alarms = list(ev.walk("VALARM"))
        if len(alarms) != 1 or str(alarms[0].decoded("TRIGGER")) != "-1 day, 23:45:00":
            fail("%s alarm %r" % (zone, [a.to_ical() for a in alarms]))
    if "Company holiday" in by_subject:
        ev = by_subject["Company holiday"][1][0]
        if ev.decoded("DTSTART") != date(2026, 5, 25) or ev.decoded("DTEND") != date(2026, 5, 26):
            fail("%s holiday %r %r" % (zone, ev.decoded("DTSTART"), ev.decoded("DTEND")))
        if str(ev.get("CLASS")) != "PRIVATE" or str(ev.get("TRANSP")) != "TRANSPARENT":
            fail("%s holiday class or transparency" % zone)
    for task in ("Write report", "File taxes"):
        if task in by_subject:
            ev = by_subject[task][1][0]
            if "DTSTART" in ev or "DTEND" in ev:
                fail("%s task %s has times" % (zone, task))
    if "Write report" in by_subject:
        # Without a start the alarm rings at the reminder's own time: 09:00 New York.
        alarms = list(by_subject["Write report"][1][0].walk("VALARM"))
        when = [a.decoded("TRIGGER") for a in alarms]
        if when != [datetime(2026, 3, 13, 13, tzinfo=tz.UTC)]:
            fail("%s task alarm %r" % (zone, when))

def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    dev = sys.argv[1]
    work = tempfile.mkdtemp(prefix="pst2ics-")
    try:
        pst = os.path.join(work, "generated.pst")
        if check_generated_pst(dev, pst, work):
            for zone in ZONES:
                check_zone(dev, pst, work, zone)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if failures:
        print("%d failures" % len(failures))
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
