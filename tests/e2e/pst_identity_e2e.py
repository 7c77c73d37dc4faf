#!/usr/bin/python3
"""PST items keep their identity across exports: `corvane-dev make-pst` exported twice to eml
and once to mbox by corvane-export.

usage: pst_identity_e2e.py CORVANE_EXPORT CORVANE_DEV

Checked with real readers (python3-icalendar, python3-vobject, Python's email and mailbox):
- the events' and tasks' UIDs (with the X-ENTOURAGE_UUID beside them, which keeps the same
  value), the cards' UIDs and the Message-IDs made up for the messages that have none are the
  same in all three exports;
- each modified instance ("Weekly sync (moved)", "Monthly planning (moved)") is a VEVENT in its
  master's file, with the master's UID and a RECURRENCE-ID;
- a distribution list (make-pst --distribution-list) exported to eml is written, and since its
  vCard 3.0 card has no standard form for members, the item is warned: the log, the report on
  the terminal and the engine's line give the one reason (its members were left out), the run
  ends with 3.
"""
import email
import email.policy
import mailbox
import os
import re
import shutil
import subprocess
import sys
import tempfile

import icalendar
import vobject

sys.path[:0] = [os.path.dirname(os.path.abspath(__file__))]
from e2e_support import check, fail, outcome  # noqa: E402

MODIFIED = {"Weekly sync (moved)": "Weekly sync", "Monthly planning (moved)": "Monthly planning"}


def export(tool, pst, fmt, out):
    r = subprocess.run([tool, "--source", pst, "--format", fmt, "--out", out, "--report"],
                       capture_output=True, timeout=300)
    return r, os.path.join(out, "Apple Mail Export")


def files(folder, *endings):
    return sorted(os.path.join(d, f) for d, _, fs in os.walk(folder) for f in fs if f.endswith(endings))


def identities(folder):
    """(what, name, identity) of every event, task, card and message of one export."""
    found = []
    for path in files(folder, ".ics"):
        cal = icalendar.Calendar.from_ical(open(path, "rb").read())
        for c in cal.walk():
            if c.name not in ("VEVENT", "VTODO"):
                continue
            uid = str(c.get("UID"))
            check(str(c.get("X-ENTOURAGE_UUID", uid)) == uid, "%s: X-ENTOURAGE_UUID differs from UID" % path)
            rid = c.get("RECURRENCE-ID")
            found.append((c.name, str(c.get("SUMMARY")), uid, rid.to_ical().decode() if rid else None,
                          os.path.basename(path)))
    for path in files(folder, ".vcf"):
        for card in vobject.readComponents(open(path, encoding="utf-8").read()):
            found.append(("VCARD", card.fn.value, card.uid.value, None, None))
    for path in files(folder, ".eml"):
        msg = email.message_from_binary_file(open(path, "rb"), policy=email.policy.compat32)
        found.append(("message", msg["Subject"], msg["Message-ID"], None, None))
    for path in files(folder, ".mbox", "mbox"):
        if not os.path.isfile(path):
            continue
        for msg in mailbox.mbox(path):
            found.append(("message", msg["Subject"], msg["Message-ID"], None, None))
    return sorted(found, key=lambda x: tuple(str(v) for v in x))


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        return 64
    tool, dev = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory() as tmp:
        pst = os.path.join(tmp, "made.pst")
        if not check(subprocess.run([dev, "make-pst", pst], capture_output=True).returncode == 0, "make-pst failed"):
            return outcome()
        runs = {}
        for label, fmt in (("eml 1", "eml"), ("eml 2", "eml"), ("mbox", "mbox")):
            r, folder = export(tool, pst, fmt, os.path.join(tmp, label.replace(" ", "")))
            check(r.returncode in (0, 3), "%s: exit %d: %s" % (label, r.returncode, r.stdout[-300:]))
            runs[label] = identities(folder)
        first = runs["eml 1"]
        messages = [x for x in first if x[0] == "message"]
        check(len(messages) == 3 and all(x[2] and x[2].startswith("<") for x in messages),
              "eml 1: the messages' Message-IDs %r" % messages)
        check(len([x for x in first if x[0] == "VEVENT"]) == 12, "eml 1: %d events, expected 12 (10 items, 2 moved)"
              % len([x for x in first if x[0] == "VEVENT"]))
        for label in ("eml 2", "mbox"):
            # The mbox export writes the same items; file names of events aside, all must match.
            a = [x[:4] for x in first]
            b = [x[:4] for x in runs[label]]
            check(a == b, "%s: identities differ from eml 1:\n  %r\n  %r" % (label, sorted(set(a) - set(b)),
                                                                         sorted(set(b) - set(a))))
        events = {x[1]: x for x in first if x[0] == "VEVENT"}
        for moved, master in MODIFIED.items():
            if moved not in events or master not in events:
                fail("no event %r or %r" % (moved, master))
                continue
            check(events[moved][2] == events[master][2], "%r has UID %r, its master %r" % (moved, events[moved][2],
                                                                                       events[master][2]))
            check(events[moved][3] is not None, "%r has no RECURRENCE-ID" % moved)
            check(events[master][3] is None, "%r has a RECURRENCE-ID" % master)
            check(events[moved][4] == events[master][4], "%r is not in its master's file" % moved)

        # A distribution list of our own: written, its members' loss named.
        listed = os.path.join(tmp, "list.pst")
        if check(subprocess.run([dev, "make-pst", "--distribution-list", listed], capture_output=True).returncode == 0,
                 "make-pst --distribution-list failed"):
            r, folder = export(tool, listed, "eml", os.path.join(tmp, "list"))
            out = r.stdout.decode("utf-8", "replace")
            check(r.returncode == 3, "distribution list: exit %d, expected 3" % r.returncode)
            check("Written with warnings: 1" in out, "distribution list: not counted as warned: %s" % out[-400:])
            log = open(os.path.join(folder, "Detailed Log Report.txt"), "rb").read().decode("utf-8", "replace")
            # One reason in the log, the run's report on the terminal and the engine's line: the
            # true one (the card form holds no members), not the words of an unreadable item.
            named = re.search(r"WARNING : (.*): Team list\r?\n", log)
            reason = named.group(1) if named else ""
            check(named is not None, "distribution list: the log does not name it")
            check("2 members" in reason and "could not be read" not in reason,
                  "distribution list: the log gives the reason %r" % reason)
            check("WARNING : %s: Team list" % reason in out,
                  "distribution list: the terminal's report gives another reason than the log's %r" % reason)
            errors = os.path.join(folder, "Engine Errors.txt")
            text = open(errors, encoding="utf-8").read() if os.path.exists(errors) else ""
            check('WARNING: %s: "Team list"' % reason in text,
                  "distribution list: the engine's line gives another reason than the log's %r: %r" % (reason, text))
            cards = [c for p in files(folder, ".vcf") for c in vobject.readComponents(open(p, encoding="utf-8").read())]
            check("Team list" in [c.fn.value for c in cards], "distribution list: no card for it")
    return outcome()


if __name__ == "__main__":
    sys.exit(main())
