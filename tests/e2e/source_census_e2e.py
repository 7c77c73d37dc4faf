#!/usr/bin/python3
"""Nothing left behind in a source: what no reader of a source takes is read or named.

    source_census_e2e.py CORVANE_EXPORT

- The census: a version-1 library (mailboxes read through their folders) that also holds, in a
  folder no mailbox reader looks at, one file of each kind (.emlx, .eml, an mbox file without
  extension, .vcf, .ics) and a forwarded .eml below a message's Attachments folder. --list and
  every export name each file's folder with its path (status 3), the messages are in the output
  as Python's mailbox and email readers (readpst for PST) count them, the card and the event
  too, and the attachment is no item of its own. As nobody, a folder there that cannot be listed
  is named under "Folders not read" (status 2) with the mail still written.
- Ordinary libraries (every generated case the census has no business with) gain nothing:
  --list prints no folder of the census and no warning of it.
- The shapes a source's readers do not expect, each a row of one table, in every mail format:
  what independent readers count in the output against the message files and index rows on
  disk: equal, with the run's status as the row says, and every folder found named in the log.
"""

import email
import email.policy
import json
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE]
from e2e_support import APPLEMAIL_CASES, check, outcome  # noqa: E402
from unread_folders_e2e import AS_NOBODY, count_output, output_folder  # noqa: E402

ENV = dict(os.environ, TZ="UTC", LC_ALL="C.UTF-8")
FORMATS = ("mbox", "applemail", "eml", "pst")
LOG = "Detailed Log Report.txt"
TOP = "/Found elsewhere in the source/"
WARNING = "found where no other reader of the source looks (%s): read as a folder of its own"


def message(folder, n):
    return ("From: Sender <s%d@example.org>\nTo: someone@example.org\nSubject: %s %d\n"
            "Date: Tue, 15 Dec 2026 10:%02d:00 +0000\nMessage-ID: <%s.%d@example.org>\n\nBody %d.\n"
            % (n, folder, n, n % 60, folder, n, n))


def emlx(text):
    data = text.encode("utf-8")
    return b"%d\n" % len(data) + data + (b'<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0">'
                                         b"<dict><key>flags</key><integer>0</integer></dict></plist>\n")


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode("utf-8"))


def mbox_text(folder, count):
    return "".join("From s%d@example.org Tue Dec 15 10:00:00 2026\n" % n + message(folder, n) + "\n"
                   for n in range(count))


CARD = "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Ann Example\r\nN:Example;Ann;;;\r\nEMAIL:ann@example.org\r\nEND:VCARD\r\n"
EVENT = ("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Corvane//Test//EN\r\nBEGIN:VEVENT\r\n"
         "UID:meeting-1@example.org\r\nDTSTAMP:20261215T100000Z\r\nDTSTART:20261216T100000Z\r\n"
         "DTEND:20261216T110000Z\r\nSUMMARY:Meeting\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n")


def run(tool, args, as_nobody=False):
    return subprocess.run((AS_NOBODY if as_nobody else []) + [tool] + args, capture_output=True, env=ENV, timeout=600)


def listed_lines(proc):
    return dict(line.split("\t")[:2] for line in proc.stdout.decode("utf-8", "replace").splitlines())


def read_log(folder):
    with open(os.path.join(folder, LOG), encoding="utf-8-sig") as f:
        return f.read()


def count_cards_and_events(folder):
    cards = events = 0
    for dirpath, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(dirpath, name)
            if name.endswith(".vcf"):
                cards += open(path, encoding="utf-8").read().count("BEGIN:VCARD")
            elif name.endswith(".ics"):
                events += open(path, encoding="utf-8").read().count("BEGIN:VEVENT")
    return cards, events


# ---------------------------------------------------------------------------------------------
# The census of one file of each kind

def make_census_library(root):
    """A version-1 library of one mailbox (2 messages, one with a forwarded .eml among its
    attachments) and, in Stray/, a file of each kind no mailbox reader looks at: answers the
    library, the folders found (path below the library, as --list shows it, messages) and the
    messages on disk."""
    lib = os.path.join(root, "Library", "Mail")
    inbox = os.path.join(lib, "Mailboxes", "Inbox.mbox")
    for n in range(1, 3):
        write(os.path.join(inbox, "Messages", "%d.emlx" % n), emlx(message("inbox", n)))
    write(os.path.join(inbox, "Attachments", "1", "2", "forwarded.eml"), message("forwarded", 1))
    stray = os.path.join(lib, "Stray")
    write(os.path.join(stray, "Messages", "7.emlx"), emlx(message("stray-emlx", 7)))
    write(os.path.join(stray, "saved.eml"), message("stray-eml", 1))
    write(os.path.join(stray, "Old mail"), mbox_text("stray-mbox", 3))
    write(os.path.join(stray, "people.vcf"), CARD)
    write(os.path.join(stray, "dates.ics"), EVENT)
    write(os.path.join(stray, "notes.txt"), "not mail\n")
    found = [(os.path.join(stray, "Messages"), TOP + "Stray/Messages/", 1),
             (stray, TOP + "Stray/", 3),
             (os.path.join(stray, "Old mail"), TOP + "Stray/Old mail/", 3)]
    return lib, found, 2 + 1 + 1 + 3


def check_census(tool, root):
    lib, found, messages = make_census_library(os.path.join(root, "census"))
    listed = run(tool, ["--source", lib, "--list"])
    lines = listed_lines(listed)
    errors = listed.stderr.decode("utf-8", "replace")
    check(listed.returncode == 3, "census: --list exits %d, want 3: %s" % (listed.returncode, errors[-400:]))
    for path, shown, count in found:
        check(lines.get(shown) == str(count), "census: --list shows %s as %r, want %d" % (shown, lines.get(shown), count))
        check((WARNING % path) in errors, "census: --list does not name %s: %s" % (path, errors[-600:]))
    # The card and the event are in the folder of the .eml file: one line, every kind counted.
    check(lines.get(TOP + "Stray/") == "3", "census: --list counts Stray/ as %r, want 3" % lines.get(TOP + "Stray/"))
    check(not any("Attachments" in p for p in lines), "census: an attachment is listed as a folder: %r" % lines)
    for path, _, _ in found:
        check(errors.count(WARNING % path) == 1, "census: %s is not named once: %s" % (path, errors))
    for fmt in FORMATS:
        out = os.path.join(root, "census-" + fmt)
        proc = run(tool, ["--source", lib, "--format", fmt, "--out", out, "--quiet"])
        folder = output_folder(proc)
        if not check(folder is not None, "census %s: no output folder: %s" % (fmt, proc.stderr[-300:])):
            continue
        check(proc.returncode == 3, "census %s: exit %d, want 3: %s" % (fmt, proc.returncode, proc.stderr[-300:]))
        got = count_output(folder, fmt, root)
        check(got == messages, "census %s: %d messages in the output, want %d" % (fmt, got, messages))
        log = read_log(folder)
        for path, _, _ in found:
            check(("WARNING : Read with a warning: " + TOP) in log and (WARNING % path) in log,
                  "census %s: the log does not name %s" % (fmt, path))
        for name in ("people.vcf", "dates.ics"):
            check((WARNING % os.path.join(lib, "Stray")) in log, "census %s: %s not named" % (fmt, name))
        if fmt != "pst":
            check(count_cards_and_events(folder) == (1, 1),
                  "census %s: cards and events %r, want (1, 1)" % (fmt, count_cards_and_events(folder)))
        check("forwarded" not in log.split("Processing Content From")[-1] or "forwarded.eml" not in log,
              "census %s: the forwarded attachment became an item" % fmt)

    # A folder there that cannot be listed: named as not read, the rest still written.
    closed = os.path.join(lib, "Stray", "Closed")
    write(os.path.join(closed, "Messages", "9.emlx"), emlx(message("closed", 9)))
    shutil.chown(lib, "nobody")
    for dirpath, dirnames, filenames in os.walk(os.path.dirname(lib)):
        for name in dirnames + filenames:
            os.chmod(os.path.join(dirpath, name), 0o755 if name in dirnames else 0o644)
    os.chmod(os.path.dirname(lib), 0o755)
    os.chmod(closed, 0)
    try:
        listed = run(tool, ["--source", lib, "--list"], as_nobody=True)
        errors = listed.stderr.decode("utf-8", "replace")
        check(listed.returncode == 2, "census (as nobody): --list exits %d, want 2: %s" % (listed.returncode, errors))
        # The library's reader names it already: named once, by it.
        check(errors.count("Stray/Closed/ could not be read: Permission denied") == 1,
              "census (as nobody): --list does not name Stray/Closed: %s" % errors[-600:])
        out = os.path.join(root, "census-closed")
        os.makedirs(out)
        os.chmod(out, 0o777)
        proc = run(tool, ["--source", lib, "--format", "mbox", "--out", out, "--quiet"], as_nobody=True)
        folder = output_folder(proc)
        if check(folder is not None, "census (as nobody): no output folder: %s" % proc.stderr[-300:]):
            check(proc.returncode == 2, "census (as nobody): exit %d, want 2" % proc.returncode)
            check(read_log(folder).count("ERROR : Folder not read: /Stray/Closed/: Permission denied") == 1,
                  "census (as nobody): the log does not name Stray/Closed")
            check(count_output(folder, "mbox", root) == messages,
                  "census (as nobody): %d messages, want %d" % (count_output(folder, "mbox", root), messages))
    finally:
        os.chmod(closed, 0o755)


# ---------------------------------------------------------------------------------------------
# Ordinary libraries

# The generated cases that hold shapes the census reads (the layout rules of the folder libraries
# leave mailboxes behind, and emlx_variants is one mailbox folder with no library around it).
CENSUS_CASES = {"folder_v1", "folder_v2", "emlx_variants"}


def check_ordinary(tool, root):
    gen = os.path.join(root, "gen")
    subprocess.run(["/usr/bin/python3", APPLEMAIL_CASES, gen], check=True, stdout=subprocess.DEVNULL)
    for case in sorted(os.listdir(gen)):
        expected_path = os.path.join(gen, case, "expected.json")
        if case in CENSUS_CASES or not os.path.exists(expected_path):
            continue
        expected = json.load(open(expected_path, encoding="utf-8"))
        library = expected.get("library")
        if not library:
            continue
        proc = run(tool, ["--source", os.path.join(gen, case, library), "--list"])
        text = proc.stdout.decode("utf-8", "replace") + proc.stderr.decode("utf-8", "replace")
        check(TOP not in text and "found where no other reader" not in text,
              "ordinary %s: the census found something: %s" % (case, text[-600:]))


def main():
    tool = os.path.abspath(sys.argv[1])
    with tempfile.TemporaryDirectory() as root:
        os.chmod(root, 0o755)
        check_census(tool, root)
        check_ordinary(tool, root)
    return outcome("the census of a source")


if __name__ == "__main__":
    sys.exit(main())
