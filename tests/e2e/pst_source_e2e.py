#!/usr/bin/python3
"""PST files as a source of corvane-export, checked against readpst.

usage: pst_source_e2e.py CORVANE_EXPORT CORVANE_DEV BUILD_DIR

The PSTs: the Outlook-made files of ../shared/fixtures/pst (when present), a PST written by
corvane-export itself from the generated sample library (cached under BUILD_DIR), and the PST of
`corvane-dev make-pst` with mail, calendar, task, note, contact and journal items.

Checked for each:
- `--list` prints the PST's folders with counts, and the counts add up to what readpst finds;
- `--format eml` writes as many messages as `readpst -e` does; each parses in Python's email
  (policy.default) and the multiset of subjects and of attachment SHA-256 hashes equals the one
  of readpst's files (`readpst -e -b`: without the RTF body as an attachment; attachments
  without data are not compared, readpst leaves them out);
- `--format mbox` holds the same number of messages, read with Python's mailbox, with the same
  subjects.
The run leaves the PST unchanged.

For the make-pst file besides: every vCard written parses in python3-vobject and every calendar
file in python3-icalendar; the contacts' names, e-mail addresses and birthdays and the events' summaries and start days
equal those of readpst's own .vcf and .ics files; `--list` shows its Tasks, Notes and Journal
folders; to eml, mbox and applemail 19 of its 21 items are written (its 2 tasks as iCalendar
that python3-icalendar parses, its 2 notes as text) and the 2 journal entries are named as not
converted (exit 3); to rge 15, with tasks, notes and journal entries named and no folder made
for them; to pst all 21, counted by kind with pffexport in source and copy.
"""
import collections
import datetime
import email
import hashlib
import io
import mailbox
import os
import re
import shutil
import subprocess
import sys
import tempfile
from email import policy

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
FIXTURE_PSTS = os.path.join(REPO, "..", "shared", "fixtures", "pst")
sys.path[:0] = [HERE]
from e2e_support import APPLEMAIL_GEN as GENERATOR, check, outcome  # noqa: E402


def run(cmd, **kw):
    return subprocess.run(cmd, capture_output=True, **kw)


def sha(data):
    return hashlib.sha256(data).hexdigest()


def parse(data):
    return email.message_from_bytes(data, policy=policy.default)


def summary(msg):
    """Subject and the hashes of the attachments' data, nested messages included."""
    subject = msg.get("subject")
    subject = " ".join(str(subject).split()) if subject is not None else ""
    hashes = []
    for part in msg.walk():
        if part.is_multipart() or part.get_content_maintype() == "message":
            continue
        if part.get_filename() is None and part.get_content_disposition() != "attachment":
            continue
        payload = part.get_payload(decode=True)
        # readpst leaves out an attachment without data; ours keeps it, named and empty.
        if payload:
            hashes.append(sha(payload))
    return subject, tuple(sorted(hashes))


def eml_files(root):
    for dirpath, _, files in os.walk(root):
        for name in files:
            if name.lower().endswith(".eml"):
                yield os.path.join(dirpath, name)


def readpst_messages(pst, tmp):
    out = os.path.join(tmp, "readpst")
    os.makedirs(out)
    r = run(["readpst", "-e", "-b", "-j", "0", "-q", "-o", out, pst])
    check(r.returncode == 0, "readpst %s: exit %d %s" % (pst, r.returncode, r.stderr[-300:]))
    return [summary(parse(open(p, "rb").read())) for p in eml_files(out)]


def export(tool, pst, fmt, out):
    r = run([tool, "--source", pst, "--format", fmt, "--out", out, "--quiet"])
    folder = os.path.join(out, "Apple Mail Export")
    return r, folder


def check_pst(tool, pst, tmp, status=0):
    name = os.path.basename(pst)
    before = sha(open(pst, "rb").read())
    expected = readpst_messages(pst, tmp)
    check(expected, "%s: readpst finds messages" % name)

    listed = run([tool, "--source", pst, "--list"])
    check(listed.returncode == 0, "%s: --list exit %d %s" % (name, listed.returncode, listed.stderr[-300:]))
    counts = []
    for line in listed.stdout.decode("utf-8").splitlines():
        m = re.match(r"(/.*)\t(-?\d+)$", line)
        check(m is not None, "%s: --list line %r" % (name, line))
        if m:
            counts.append(int(m.group(2)))
    check(counts and sum(counts) >= len(expected),
          "%s: --list counts %r for %d messages" % (name, counts, len(expected)))

    r, folder = export(tool, pst, "eml", os.path.join(tmp, "eml"))
    check(r.returncode == status, "%s: eml export exit %d %s" % (name, r.returncode, r.stderr[-300:]))
    found = []
    for path in eml_files(folder):
        data = open(path, "rb").read()
        msg = parse(data)
        check(not msg.defects, "%s: %s parses with defects %r" % (name, os.path.basename(path), msg.defects))
        found.append(summary(msg))
    check(len(found) == len(expected), "%s: %d EML files, readpst %d" % (name, len(found), len(expected)))
    subjects = collections.Counter(s for s, _ in found)
    want_subjects = collections.Counter(s for s, _ in expected)
    check(subjects == want_subjects, "%s: subjects differ: ours-only %r, readpst-only %r" % (
        name, list((subjects - want_subjects).elements())[:5], list((want_subjects - subjects).elements())[:5]))
    hashes = collections.Counter(h for _, hs in found for h in hs)
    want_hashes = collections.Counter(h for _, hs in expected for h in hs)
    check(hashes == want_hashes, "%s: attachment hashes differ (%d ours, %d readpst)" % (
        name, sum(hashes.values()), sum(want_hashes.values())))

    r, folder = export(tool, pst, "mbox", os.path.join(tmp, "mbox"))
    check(r.returncode == status, "%s: mbox export exit %d %s" % (name, r.returncode, r.stderr[-300:]))
    mbox_subjects = collections.Counter()
    for dirpath, _, files in os.walk(folder):
        for f in files:
            if f.endswith(".mbox") or f == "mbox":
                for msg in mailbox.mbox(os.path.join(dirpath, f), factory=None):
                    mbox_subjects[summary(parse(msg.as_bytes()))[0]] += 1
    check(mbox_subjects == want_subjects, "%s: mbox subjects differ (%d messages, readpst %d)" % (
        name, sum(mbox_subjects.values()), len(expected)))
    check(sha(open(pst, "rb").read()) == before, "%s: the source PST was changed" % name)
    return len(found)


def files_with(root, ext):
    return sorted(os.path.join(d, f) for d, _, fs in os.walk(root) for f in fs if f.lower().endswith(ext))


def cards(paths, name):
    import vobject
    found = []
    for path in paths:
        try:
            for card in vobject.readComponents(open(path, encoding="utf-8").read()):
                emails = sorted(e.value for e in card.contents.get("email", []))
                # readpst writes the stored time, ours the day: the date part is compared.
                bday = str(card.bday.value)[:10] if "bday" in card.contents else None
                name_parts = (card.n.value.family, card.n.value.given) if "n" in card.contents else None
                found.append({"fn": card.fn.value, "key": (name_parts, tuple(emails), bday),
                              "photo": len(card.photo.value) if "photo" in card.contents else 0})
        except Exception as e:  # a card that does not parse is the finding
            check(False, "%s: %s does not parse in vobject: %s" % (name, path, e))
    return sorted(found, key=lambda c: c["key"])


def events(paths, name):
    """(summary, start day) of every VEVENT; the day is enough to tell the dates apart, and
    readpst writes all-day events as date-times where ours are dates."""
    import icalendar
    found = []
    for path in paths:
        try:
            cal = icalendar.Calendar.from_ical(open(path, "rb").read())
        except Exception as e:  # a calendar that does not parse is the finding
            check(False, "%s: %s does not parse in icalendar: %s" % (name, path, e))
            continue
        # Times are compared as UTC days: a zone that python3-icalendar does not know by name is
        # the file's own VTIMEZONE (read with python3-dateutil).
        from dateutil import tz
        zones = {}
        for block in re.findall(r"BEGIN:VTIMEZONE\r?\n.*?END:VTIMEZONE", open(path, encoding="utf-8").read(), re.S):
            tzid = re.search(r"^TZID:(.*?)\r?$", block, re.M).group(1)
            zones[tzid] = tz.tzical(io.StringIO(block.replace("\r\n", "\n"))).get()
        for ev in cal.walk("VEVENT"):
            start = ev.get("dtstart")
            value = start.dt if start else None
            if isinstance(value, datetime.datetime):
                if value.tzinfo is None and start.params.get("TZID") in zones:
                    value = value.replace(tzinfo=zones[start.params.get("TZID")])
                if value.tzinfo is not None:
                    value = value.astimezone(datetime.timezone.utc)
            found.append((str(ev.get("summary")), value.isoformat()[:10] if value is not None else None))
    return found


def check_items(tool, dev, tmp):
    """Contacts and calendar items of make-pst, against readpst's vCards and iCalendar files."""
    pst = os.path.join(tmp, "items.pst")
    r = run([dev, "make-pst", pst])
    check(r.returncode == 0, "make-pst: exit %d %s" % (r.returncode, r.stderr[-300:]))
    if r.returncode != 0:
        return None
    ref = os.path.join(tmp, "items-readpst")
    os.makedirs(ref)
    run(["readpst", "-e", "-b", "-j", "0", "-q", "-o", ref, pst])
    out = os.path.join(tmp, "items-eml")
    r = run([tool, "--source", pst, "--format", "eml", "--out", out, "--quiet"])
    # Its journal entries are not converted: a warning.
    check(r.returncode == 3, "make-pst file: eml export exit %d %s" % (r.returncode, r.stderr[-300:]))
    ours = cards(files_with(out, ".vcf"), "ours")
    theirs = cards(files_with(os.path.join(ref, "Personal Folders", "Contacts"), ".vcf"), "readpst")
    check(len(ours) == 2 and [c["key"] for c in ours] == [c["key"] for c in theirs],
          "make-pst file: contacts %r, readpst %r" % (ours, theirs))
    check([c["fn"] for c in ours] == ["Anna M\u00fcller", "Bob Smith"], "make-pst file: full names %r" % ours)
    check([c["photo"] > 0 for c in ours] == [True, False], "make-pst file: photos %r" % ours)
    # The Inbox messages store only PR_SENDER_* (no sent-representing properties) and no header
    # block: the rebuilt headers name the sender in From.
    mails = files_with(out, ".eml")
    froms = [email.message_from_bytes(open(p, "rb").read(), policy=policy.default)["From"] for p in mails]
    check(len(mails) == 3 and all(str(f) == '"Bob Smith" <bob@example.com>' or str(f) == "Bob Smith <bob@example.com>"
                                  for f in froms),
          "make-pst file: From of the mail %r" % froms)
    ours = events(files_with(os.path.join(out, "Apple Mail Export", "Calendar"), ".ics"), "ours")
    theirs = events(files_with(os.path.join(ref, "Personal Folders", "Calendar"), ".ics"), "readpst")
    # Ours also writes each moved instance of a series as an event of its own; readpst writes
    # no start for recurring series.
    missing = {e for e in theirs if e[1] is not None} - set(ours)
    check(len(ours) >= 8 and not missing and {s for s, _ in theirs} <= {s for s, _ in ours},
          "make-pst file: events %r, readpst-only %r" % (sorted(set(ours))[:10], sorted(missing)[:5]))
    check_kinds(tool, pst, tmp)
    return pst


def summary_count(text, label):
    m = re.search(r"^%s: (\d+)$" % re.escape(label), text, re.M)
    return int(m.group(1)) if m else 0


def pff_kinds(pst, tmp):
    """Items of a PST by kind (Message, Appointment, Task, ...), as pffexport exports them."""
    target = os.path.join(tmp, "pff")
    shutil.rmtree(target + ".export", ignore_errors=True)
    r = run(["pffexport", "-q", "-t", target, pst])
    check(r.returncode == 0, "pffexport %s: exit %d" % (pst, r.returncode))
    kinds = collections.Counter()
    for _, dirs, _ in os.walk(target + ".export"):
        for d in dirs:
            m = re.fullmatch(r"([A-Za-z]+)\d{5}", d)
            if m:
                kinds[m.group(1)] += 1
    return kinds


def check_kinds(tool, pst, tmp):
    """make-pst's 21 items in every format: tasks and notes written, journal entries named as
    not converted (the package takes no tasks or notes either), all 21 copied into a PST."""
    listed = run([tool, "--source", pst, "--list"]).stdout.decode("utf-8")
    for folder, count in (("Tasks", 2), ("Notes", 2), ("Journal", 2)):
        check(re.search(r"/%s/\t%d$" % (folder, count), listed, re.M),
              "make-pst file: --list shows no %s with %d items: %r" % (folder, count, listed))
    for fmt, written, not_converted in (("eml", 19, 2), ("mbox", 19, 2), ("applemail", 19, 2), ("rge", 15, 6)):
        out = os.path.join(tmp, "kinds-" + fmt)
        r = run([tool, "--source", pst, "--format", fmt, "--out", out])
        text = r.stdout.decode("utf-8")
        check(r.returncode == 3, "make-pst file to %s: exit %d, expected 3: %s" % (fmt, r.returncode, text[-300:]))
        check(summary_count(text, "Items written") == written and
              summary_count(text, "Not converted") == not_converted,
              "make-pst file to %s: summary %r" % (fmt, text[-300:]))
        folder = os.path.join(out, "Apple Mail Export")
        log = open(os.path.join(folder, "Detailed Log Report.txt"), "rb").read().decode("utf-8", "replace")
        check(log.count("Journal entries are not converted: ") == 2, "make-pst file to %s: journal not named" % fmt)
        names = {n for _, ds, fs in os.walk(folder) for n in ds + fs}
        if fmt == "rge":
            check(log.count("Tasks are not written into archive packages: ") == 2
                  and log.count("Notes are not written into archive packages: ") == 2,
                  "make-pst file to rge: tasks and notes not named")
            check(not names & {"Tasks", "Notes", "Journal"}, "make-pst file to rge: folders %r" % sorted(names))
            continue
        check("Journal" not in names, "make-pst file to %s: a Journal folder was made" % fmt)
        tasks = files_with(os.path.join(folder, "Tasks"), ".ics")
        summaries = []
        import icalendar
        for path in tasks:
            try:
                cal = icalendar.Calendar.from_ical(open(path, "rb").read())
                summaries += [str(c.get("summary")) for c in cal.walk() if c.name in ("VTODO", "VEVENT")]
            except Exception as e:  # a calendar that does not parse is the finding
                check(False, "make-pst file to %s: %s does not parse: %s" % (fmt, path, e))
        check(sorted(summaries) == ["File taxes", "Write report"], "make-pst file to %s: tasks %r" % (fmt, summaries))
        notes = [os.path.join(d, f) for d, _, fs in os.walk(os.path.join(folder, "Notes")) for f in fs]
        check(notes and all(os.path.getsize(p) > 0 for p in notes), "make-pst file to %s: notes %r" % (fmt, notes))
    if shutil.which("pffexport"):
        out = os.path.join(tmp, "kinds-pst")
        r = run([tool, "--source", pst, "--format", "pst", "--out", out, "--quiet"])
        check(r.returncode == 0, "make-pst file to pst: exit %d %s" % (r.returncode, r.stderr[-300:]))
        made = os.path.join(out, "Apple Mail Export", "Apple Mail Export.pst")
        ours, theirs = pff_kinds(made, tmp), pff_kinds(pst, tmp)
        check(ours == theirs and sum(ours.values()) == 21, "make-pst file to pst: %r, source %r" % (ours, theirs))


def own_pst(tool, build_dir, tmp):
    """A PST written by corvane-export from the generated sample library."""
    cache = os.path.join(build_dir, "pst_source_e2e")
    pst = os.path.join(cache, "sample.pst")
    if os.path.exists(pst):
        return pst
    lib = os.path.join(tmp, "lib")
    r = run(["/usr/bin/python3", GENERATOR, lib, "--sample"])
    check(r.returncode == 0, "applemail_gen: %s" % r.stderr[-300:])
    home = os.path.join(lib, "sample")
    out = os.path.join(tmp, "pstout")
    r = run([tool, "--source", os.path.join(home, "Library", "Mail"), "--accounts",
             os.path.join(home, "Library", "Accounts"), "--format", "pst", "--out", out, "--quiet"])
    made = os.path.join(out, "Apple Mail Export", "Apple Mail Export.pst")
    check(os.path.exists(made), "export of the sample library to PST: exit %d %s" % (r.returncode, r.stderr[-300:]))
    if not os.path.exists(made):
        return None
    os.makedirs(cache, exist_ok=True)
    shutil.copyfile(made, pst)
    return pst


def main():
    if len(sys.argv) != 4:
        print(__doc__)
        return 64
    tool, dev, build_dir = sys.argv[1], sys.argv[2], sys.argv[3]
    if not shutil.which("readpst"):
        print("SKIP: readpst is not installed")
        return 77
    psts = []
    if os.path.isdir(FIXTURE_PSTS):
        psts += sorted(os.path.join(FIXTURE_PSTS, n) for n in os.listdir(FIXTURE_PSTS) if n.endswith(".pst"))
    else:
        print("note: ../shared/fixtures/pst is missing; only our own PST is checked")
    with tempfile.TemporaryDirectory() as tmp:
        own = own_pst(tool, build_dir, tmp)
        if own:
            psts.append(own)
        items = check_items(tool, dev, tmp)
        if items:
            psts.append(items)
        for i, pst in enumerate(psts):
            work = os.path.join(tmp, "pst%d" % i)
            os.makedirs(work)
            # The make-pst file holds journal entries, which the general formats do not take.
            n = check_pst(tool, pst, work, 3 if pst == items else 0)
            print("%s: %d messages" % (os.path.basename(pst), n))
    return outcome()


if __name__ == "__main__":
    sys.exit(main())
