#!/usr/bin/python3
"""PST appointments and tasks to iCalendar end to end: `corvane-dev make-pst` writes a PST with
calendar and task items (the recurrence kinds of the published calendar format: daily, weekly,
monthly nth, month end, yearly, with deleted and modified instances, in New York and Sydney),
`corvane-dev pst2ics` writes them as .ics files under several host zones, and real readers check
them.

usage: pst2ics_e2e.py CORVANE_DEV

Checked:
- pffinfo reads the generated PST, and pffexport finds every item's subject in it;
- python3-icalendar parses every file; every VEVENT has UID and DTSTAMP, every VALARM a
  TRIGGER; DATE values carry no TZID and UTC values no TZID beside the "Z"; every TZID used has
  its VTIMEZONE, once;
- the files are the same whatever the host's zone (TZ=UTC, America/New_York, Europe/Berlin,
  Asia/Tokyo), UIDs and stamps aside;
- python3-dateutil's rrulestr over the DTSTART (with the zone of its VTIMEZONE, read by
  dateutil's tzical), RRULE and EXDATE lines of each recurring event gives exactly the
  documented instants: the organizer's wall-clock times across both summer-time changes of
  New York and the end of Sydney's; each modified instance comes as a VEVENT with the master's
  UID and a RECURRENCE-ID naming an instance the rule makes (which the master's EXDATE leaves
  in), at its documented time with its own subject and location: expanded with the overrides
  in place, the instants are the documented ones;
- UIDs (and alarm UIDs) are the same whatever the host's zone, taken from the item's stored
  identity;
- categories, attendees (organizer row left out, resource and group types, names with commas
  and quotes), location and alarms of the meeting; tasks as VTODO with their dates, status and
  progress.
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
from zoneinfo import ZoneInfo

from dateutil import tz
from dateutil.rrule import rrulestr
import icalendar

sys.path[:0] = [os.path.dirname(os.path.abspath(__file__))]
from e2e_support import fail, outcome  # noqa: E402

ZONES = ["UTC", "America/New_York", "Europe/Berlin", "Asia/Tokyo"]
NY = "America/New_York"

# Subject -> (organizer's zone, the documented instances of the master: wall-clock times there,
# or dates for all-day events).
RECURRING = {
    "Daily stand-up": (NY, ["2026-03-02 10:00", "2026-03-04 10:00", "2026-03-08 10:00", "2026-03-10 10:00",
                            "2026-03-12 10:00"]),
    "Weekly sync": (NY, ["2026-03-02 10:00", "2026-03-04 10:00", "2026-03-09 10:00", "2026-03-18 10:00",
                         "2026-03-23 10:00", "2026-03-25 10:00"]),
    "Monthly planning": (NY, ["2026-01-13 10:00", "2026-02-10 10:00", "2026-03-10 10:00", "2026-05-12 10:00",
                              "2026-06-09 10:00"]),
    "Month-end report": (NY, ["2026-02-28 16:00", "2026-04-30 16:00", "2026-06-30 16:00", "2026-08-31 16:00"]),
    "Yearly audit": (NY, ["2026-03-03 10:00", "2028-03-03 10:00", "2029-03-03 10:00"]),
    "Anniversary": (NY, ["2026-07-14", "2027-07-14", "2028-07-14"]),
    "Autumn review": (NY, ["2026-10-15 15:00", "2026-10-22 15:00", "2026-10-29 15:00", "2026-11-05 15:00",
                           "2026-11-12 15:00"]),
    "Sydney sync": ("Australia/Sydney", ["2026-03-16 09:00", "2026-03-23 09:00", "2026-03-30 09:00",
                                         "2026-04-06 09:00", "2026-04-20 09:00"]),
}
# Subject -> the modified instances: start and end in New York wall-clock time, subject, location.
MODIFIED = {
    "Weekly sync": [("2026-03-17 14:00", "2026-03-17 15:00", "Weekly sync (moved)", "Room 7")],
    "Monthly planning": [("2026-04-15 09:00", "2026-04-15 10:00", "Monthly planning (moved)", None)],
}
SINGLE = ["Project review", "Company holiday", "Write report", "File taxes"]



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


def instants(values, zone):
    """The documented wall-clock times of a zone (or dates) as the values a reader should give."""
    out = []
    for v in values:
        if len(v) == 10:
            out.append(date.fromisoformat(v))
        else:
            out.append(datetime.strptime(v, "%Y-%m-%d %H:%M").replace(tzinfo=ZoneInfo(zone)).astimezone(timezone.utc))
    return out


def as_utc(values):
    """Aware times in UTC; a floating time (what rrulestr gives for DATE values) as its date."""
    out = []
    for v in values:
        if isinstance(v, datetime):
            out.append(v.astimezone(timezone.utc) if v.tzinfo is not None else v.date())
        else:
            out.append(v)
    return out


def stable(text):
    """The file without what changes from run to run (a stamp of an item without times of its own)."""
    return "\n".join(l for l in unfold(text)
                     if not l.startswith("DTSTAMP:"))


def file_zones(text):
    """TZID -> the zone of the file's VTIMEZONE block, as python3-dateutil's tzical reads it."""
    zones = {}
    for block in re.findall(r"BEGIN:VTIMEZONE\r\n.*?END:VTIMEZONE", text, re.S):
        tzid = re.search(r"^TZID:(.*?)\r?$", block, re.M).group(1)
        zones[tzid] = tz.tzical(io.StringIO(block.replace("\r\n", "\n"))).get()
    return zones


def decoded_time(component, prop, zones):
    """python3-icalendar's value; a TZID it does not know itself is the file's VTIMEZONE."""
    value = component.decoded(prop)
    if isinstance(value, datetime) and value.tzinfo is None:
        tzid = component[prop].params.get("TZID")
        if tzid in zones:
            value = value.replace(tzinfo=zones[tzid])
    return value


def expand(text, lines):
    """dateutil over the DTSTART, RRULE and EXDATE lines, each TZID resolved by tzical from the
    file's own VTIMEZONE blocks (quoted TZIDs, which rrulestr cannot split, by a stand-in name)."""
    zones = dict(("Z%d" % i, (tzid, zone)) for i, (tzid, zone) in enumerate(file_zones(text).items()))
    names = {tzid: key for key, (tzid, _) in zones.items()}
    fixed = []
    for line in lines:
        m = re.match(r'^([A-Z]+);TZID=(?:"([^"]*)"|([^:;]*))(.*)$', line)
        if m:
            tzid = m.group(2) if m.group(2) is not None else m.group(3)
            if tzid not in names:
                raise ValueError("TZID %r has no VTIMEZONE" % tzid)
            line = "%s;TZID=%s%s" % (m.group(1), names[tzid], m.group(4))
        fixed.append(line)
    return list(rrulestr("\n".join(fixed), forceset=True, tzids={k: z for k, (_, z) in zones.items()}))


def check_generated_pst(dev, pst, work):
    r = subprocess.run([dev, "make-pst", pst], capture_output=True, text=True)
    if r.returncode != 0:
        fail("make-pst: %s" % r.stderr)
        return False
    counts = dict((line.split()[0], line.split()[-1]) for line in r.stdout.splitlines())
    expected = {"Inbox": "3", "Calendar": "10", "Tasks": "2", "Notes": "2", "Contacts": "2", "Journal": "2"}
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


def check_zone(dev, pst, work, zone, first_run):
    out = os.path.join(work, "ics-" + zone.replace("/", "_"))
    env = dict(os.environ, TZ=zone)
    r = subprocess.run([dev, "pst2ics", pst, out], capture_output=True, text=True, env=env)
    if r.returncode != 0:
        fail("%s pst2ics: %s" % (zone, r.stderr))
        return
    files = sorted(glob.glob(os.path.join(out, "*.ics")))
    if len(files) != 12 or len(r.stdout.splitlines()) != 12:
        fail("%s: %d files for 12 items" % (zone, len(files)))
    by_subject = {}
    for path in files:
        with open(path, "rb") as f:
            data = f.read()
        text = data.decode("utf-8")
        name = os.path.basename(path)
        if name in first_run:
            if stable(text) != first_run[name]:
                fail("%s %s: differs from the file written under TZ=%s" % (zone, name, ZONES[0]))
        else:
            first_run[name] = stable(text)
        for physical in data.split(b"\r\n"):
            if len(physical) > 75:
                fail("%s %s: a line of %d bytes is not folded: %r" % (zone, path, len(physical), physical[:40]))
                break
        try:
            cal = icalendar.Calendar.from_ical(data)
        except Exception as e:  # noqa: BLE001
            fail("%s %s: icalendar cannot parse: %s" % (zone, path, e))
            continue
        items = [c for c in cal.walk() if c.name in ("VEVENT", "VTODO")]
        if not items:
            fail("%s %s: no VEVENT or VTODO" % (zone, path))
            continue
        for ev in items:
            for prop in ("UID", "DTSTAMP"):
                if prop not in ev:
                    fail("%s %s: %s without %s" % (zone, path, ev.name, prop))
            for alarm in ev.walk("VALARM"):
                if "TRIGGER" not in alarm:
                    fail("%s %s: VALARM without TRIGGER" % (zone, path))
        # Every TZID used has its VTIMEZONE, once.
        defined = [str(z["TZID"]) for z in cal.walk("VTIMEZONE")]
        if len(set(defined)) != len(defined):
            fail("%s %s: a VTIMEZONE repeats: %r" % (zone, path, defined))
        for line in unfold(text):
            head = line.split(":", 1)[0] if '"' not in line else re.sub(r'"[^"]*"', "Q", line).split(":", 1)[0]
            m = re.search(r';TZID=(?:"([^"]*)"|([^:;]*))', line)
            if m and (m.group(1) if m.group(1) is not None else m.group(2)) not in defined:
                fail("%s %s: TZID without VTIMEZONE: %s" % (zone, path, line))
            if "VALUE=DATE" in head and "VALUE=DATE-TIME" not in head and "TZID" in head:
                fail("%s %s: DATE value with a zone: %s" % (zone, path, line))
            if "TZID" in head and line.endswith("Z"):
                fail("%s %s: UTC value with a zone: %s" % (zone, path, line))
        subject = str(items[0].get("SUMMARY"))
        by_subject[subject] = (text, items)

    for subject in list(RECURRING) + SINGLE:
        if subject not in by_subject:
            fail("%s: no file for %r (have %r)" % (zone, subject, sorted(by_subject)))
    for subject, (organizer, documented) in RECURRING.items():
        if subject not in by_subject:
            continue
        text, events = by_subject[subject]
        blocks = vevent_blocks(text)
        master = [l for l in blocks[0] if l.split(":", 1)[0].split(";")[0] in ("DTSTART", "RRULE", "EXDATE")]
        try:
            got = as_utc(expand(text, master))
        except Exception as e:  # noqa: BLE001
            fail("%s %s: dateutil cannot expand %r: %s" % (zone, subject, master, e))
            continue
        want = instants(documented, organizer)
        expected_moved = MODIFIED.get(subject, [])
        # Each modified instance replaces the instance its RECURRENCE-ID names.
        replaced = []
        for block, ev in zip(blocks[1:], events[1:]):
            rid = [l for l in block if l.startswith("RECURRENCE-ID")]
            if len(rid) != 1:
                fail("%s %s: a modified instance without one RECURRENCE-ID: %r" % (zone, subject, rid))
                continue
            replaced += as_utc([decoded_time(ev, "RECURRENCE-ID", file_zones(text))])
        for r in replaced:
            if r not in got:
                fail("%s %s: RECURRENCE-ID %r names no instance of the rule %r" % (zone, subject, r, got))
        kept = [g for g in got if g not in replaced]
        if kept != want:
            fail("%s %s: instances %r, documented %r (lines %r)" % (zone, subject, kept, want, master))
        moved = sorted(instants([m[0] for m in expected_moved], NY))
        overrides = sorted(as_utc([decoded_time(ev, "DTSTART", file_zones(text)) for ev in events[1:]]))
        if sorted(kept + overrides) != sorted(want + moved):
            fail("%s %s: expanded with its overrides %r, documented %r" % (zone, subject, sorted(kept + overrides),
                                                                          sorted(want + moved)))
        # python3-icalendar reads the same start.
        start = decoded_time(events[0], "DTSTART", file_zones(text))
        if as_utc([start]) != want[:1]:
            fail("%s %s: icalendar reads DTSTART %r, documented %r" % (zone, subject, start, want[0]))
        if any(l.startswith(("RRULE", "EXDATE")) for b in blocks[1:] for l in b):
            fail("%s %s: a modified instance carries rule lines" % (zone, subject))
        uids = [str(ev.get("UID")) for ev in events]
        if len(set(uids)) != 1:
            fail("%s %s: the series' events have UIDs %r, not the master's" % (zone, subject, uids))
        if len(events) != 1 + len(expected_moved):
            fail("%s %s: %d VEVENTs for %d modified instances" % (zone, subject, len(events), len(expected_moved)))
            continue
        for ev, (start, end, summary, location) in zip(events[1:], expected_moved):
            for prop, want_time in (("DTSTART", start), ("DTEND", end)):
                value = decoded_time(ev, prop, file_zones(text))
                if as_utc([value]) != instants([want_time], NY):
                    fail("%s %s: modified %s %r, documented %s New York" % (zone, subject, prop, value, want_time))
            if str(ev.get("SUMMARY")) != summary:
                fail("%s %s: modified instance's subject %r, documented %r" % (zone, subject, ev.get("SUMMARY"), summary))
            if location is not None and str(ev.get("LOCATION")) != location:
                fail("%s %s: modified instance's location %r, documented %r"
                     % (zone, subject, ev.get("LOCATION"), location))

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
        if as_utc([decoded_time(ev, "DTSTART", file_zones(text))]) != instants(["2026-03-05 14:00"], NY):
            fail("%s review starts %r" % (zone, ev.decoded("DTSTART")))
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
            todo = by_subject[task][1][0]
            if todo.name != "VTODO" or "DTEND" in todo:
                fail("%s task %s is a %s" % (zone, task, todo.name))
    if "Write report" in by_subject:
        todo = by_subject["Write report"][1][0]
        got = (todo.decoded("DTSTART"), todo.decoded("DUE"), str(todo.get("STATUS")), int(todo.get("PERCENT-COMPLETE")))
        if got != (date(2026, 3, 9), date(2026, 3, 13), "IN-PROCESS", 50):
            fail("%s task dates, status and progress %r" % (zone, got))
        # The alarm rings at the reminder's own time: 09:00 New York.
        when = [a.decoded("TRIGGER") for a in todo.walk("VALARM")]
        if when != [datetime(2026, 3, 13, 13, tzinfo=tz.UTC)]:
            fail("%s task alarm %r" % (zone, when))
    if "File taxes" in by_subject:
        todo = by_subject["File taxes"][1][0]
        got = (str(todo.get("STATUS")), int(todo.get("PERCENT-COMPLETE")), todo.decoded("COMPLETED"),
               "DTSTART" in todo, "DUE" in todo)
        if got != ("COMPLETED", 100, datetime(2026, 4, 10, 12, tzinfo=tz.UTC), False, False):
            fail("%s completed task %r" % (zone, got))


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    dev = sys.argv[1]
    work = tempfile.mkdtemp(prefix="pst2ics-")
    try:
        pst = os.path.join(work, "generated.pst")
        if check_generated_pst(dev, pst, work):
            first_run = {}
            for zone in ZONES:
                check_zone(dev, pst, work, zone, first_run)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return outcome()


if __name__ == "__main__":
    sys.exit(main())
