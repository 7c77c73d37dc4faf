#!/usr/bin/python3
"""Sources that hold two kinds of mail side by side, in every format.

    mixed_tree_e2e.py CORVANE_EXPORT

- A folder tree of ".eml" files and mbox files: three mbox files of 20 messages and one
  notes/saved.eml. --list shows the mbox files' folders and /notes/, and every export holds all
  21 messages as Python's mailbox and email readers (readpst for PST) count them, with status 0.
- Folders that hold mail beside cards (.vcf) and calendars (.ics), in a tree of ".eml" files and
  in a tree of mbox files: each such folder is read by one store per kind, and the log shows it
  as one "Begin processing Folder" block whose counts add up every kind; the blocks' counts add
  up to the run's totals.
- A version-1 library (the generator's folder_v1) whose mailbox holds an mbox file of 3 messages
  beside its Messages folder: the .emlx files are exported as before, the mbox file is read as a
  folder of its own below the mailbox (of the mailbox's name), named in the log with its path as a
  warning, and the run ends with 3.
"""

import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE]
from e2e_support import APPLEMAIL_CASES, check, outcome  # noqa: E402
from unread_folders_e2e import count_output, output_folder  # noqa: E402

ENV = dict(os.environ, TZ="UTC", LC_ALL="C.UTF-8")


def message(folder, n):
    return ("From: Sender <s%d@example.org>\nTo: someone@example.org\nSubject: %s %d\n"
            "Date: Tue, 15 Dec 2026 10:%02d:00 +0000\nMessage-ID: <%s.%d@example.org>\n\nBody %d.\n"
            % (n, folder, n, n, folder, n, n))


def main():
    tool = os.path.abspath(sys.argv[1])
    with tempfile.TemporaryDirectory() as root:
        src = os.path.join(root, "src")
        for name, count in (("Inbox.mbox", 8), ("Work.mbox", 7), ("Old/2023.mbox", 5)):
            path = os.path.join(src, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as f:
                for n in range(count):
                    f.write("From s%d@example.org Tue Dec 15 10:00:00 2026\n" % n + message(name, n) + "\n")
        os.makedirs(os.path.join(src, "notes"))
        with open(os.path.join(src, "notes", "saved.eml"), "w", encoding="utf-8") as f:
            f.write(message("notes", 1))

        listed = subprocess.run([tool, "--source", src, "--list"], capture_output=True, env=ENV, timeout=300)
        lines = dict(l.split("\t")[:2] for l in listed.stdout.decode().splitlines())
        check(listed.returncode == 0, "--list exits %d: %s" % (listed.returncode, listed.stderr[-300:]))
        for path in ("/Inbox/", "/Work/", "/Old/2023/", "/notes/"):
            check(path in lines, "--list shows %s: %r" % (path, lines))
        check(lines.get("/notes/") == "1", "--list counts /notes/: %r" % lines.get("/notes/"))

        for fmt in ("mbox", "applemail", "eml", "pst"):
            out = os.path.join(root, "out-" + fmt)
            proc = subprocess.run([tool, "--source", src, "--format", fmt, "--out", out, "--quiet"],
                                  capture_output=True, env=ENV, timeout=600)
            check(proc.returncode == 0, "%s: exit %d %s" % (fmt, proc.returncode, proc.stderr[-300:]))
            folder = output_folder(proc)
            if not check(folder is not None, "%s: no output folder" % fmt):
                continue
            got = count_output(folder, fmt, root)
            check(got == 21, "%s: %d messages in the output, want 21" % (fmt, got))
        check_mbox_beside_messages(tool, root)
        check_one_block_per_folder(tool, root)
    return outcome("sources of two kinds of mail")


CARDS = ("BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Ann Example\r\nN:Example;Ann;;;\r\nEMAIL:ann@example.org\r\n"
         "END:VCARD\r\nBEGIN:VCARD\r\nVERSION:3.0\r\nFN:Bob Example\r\nN:Example;Bob;;;\r\n"
         "EMAIL:bob@example.org\r\nEND:VCARD\r\n")
EVENT = ("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Corvane//Test//EN\r\nBEGIN:VEVENT\r\n"
         "UID:meeting-1@example.org\r\nDTSTAMP:20261215T100000Z\r\nDTSTART:20261216T100000Z\r\n"
         "DTEND:20261216T110000Z\r\nSUMMARY:Meeting\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n")


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8", newline="") as f:
        f.write(text)


def folder_blocks(log):
    """The log's folder blocks: (path, {count line: n}) in order."""
    blocks = []
    for line in log.splitlines():
        if line.startswith("Begin processing Folder: "):
            blocks.append((line[len("Begin processing Folder: "):], {}))
        elif blocks and line.endswith(tuple("0123456789")) and " Item Count: " in line:
            name, n = line.rsplit(": ", 1)
            blocks[-1][1][name] = blocks[-1][1].get(name, 0) + int(n)
    return blocks


def check_one_block_per_folder(tool, root):
    eml = os.path.join(root, "kinds-eml")
    for n in range(2):
        write(os.path.join(eml, "Inbox", "m%d.eml" % n), message("Inbox", n))
    write(os.path.join(eml, "Inbox", "people.vcf"), CARDS)
    write(os.path.join(eml, "Inbox", "dates.ics"), EVENT)
    write(os.path.join(eml, "Inbox", "Sub", "m.eml"), message("Sub", 1))
    mbox = os.path.join(root, "kinds-mbox")
    write(os.path.join(mbox, "Dir", "Box.mbox"),
          "".join("From s%d@example.org Tue Dec 15 10:00:00 2026\n" % n + message("Box", n) + "\n" for n in range(3)))
    write(os.path.join(mbox, "Dir", "people.vcf"), CARDS)
    write(os.path.join(mbox, "Dir", "dates.ics"), EVENT)
    # The folder every kind shares with its items, and the items of the source (a file of cards
    # or events is one item).
    for source, shared, kinds, total in ((eml, "/Inbox/", 4, 5), (mbox, "/Dir/", 2, 5)):
        for fmt in ("eml", "mbox", "pst"):
            what = "%s %s" % (os.path.basename(source), fmt)
            out = os.path.join(root, "out-%s-%s" % (os.path.basename(source), fmt))
            proc = subprocess.run([tool, "--source", source, "--format", fmt, "--out", out, "--quiet"],
                                  capture_output=True, env=ENV, timeout=600)
            folder = output_folder(proc)
            if not check(folder is not None, "%s: no output folder %s" % (what, proc.stderr[-300:])):
                continue
            log = open(os.path.join(folder, "Detailed Log Report.txt"), encoding="utf-8-sig").read()
            blocks = folder_blocks(log)
            paths = [path for path, _ in blocks]
            check(len(paths) == len(set(paths)), "%s: a folder has more than one block: %r" % (what, paths))
            check(log.count("Processing Content From: ") == 1, "%s: one source, one 'Processing Content From'" % what)
            counts = dict(blocks).get(shared, {})
            check(sum(counts.values()) == kinds, "%s: %s counts %r, want %d items" % (what, shared, counts, kinds))
            summed = {}
            for _, c in blocks:
                for name, n in c.items():
                    summed[name] = summed.get(name, 0) + n
            written = summed.get("Processed Item Count", 0)
            not_converted = summed.get("Not Converted Item Count", 0)
            check(written + summed.get("Failed/Skipped Item Count", 0) + not_converted == total,
                  "%s: the blocks count %r, want %d items" % (what, summed, total))
            check(("Total number of items processed:%d" % written) in log,
                  "%s: the blocks' %d written items are not the run's total" % (what, written))
            check(not not_converted or ("Total number of items not converted:%d" % not_converted) in log,
                  "%s: the blocks' %d items not converted are not the run's total" % (what, not_converted))


def check_mbox_beside_messages(tool, root):
    subprocess.run(["/usr/bin/python3", APPLEMAIL_CASES, os.path.join(root, "gen"), "--only", "folder_v1"],
                   check=True, stdout=subprocess.DEVNULL)
    plain = os.path.join(root, "gen", "folder_v1", "Library", "Mail")
    edited = os.path.join(root, "v1-edited")
    shutil.copytree(plain, edited, symlinks=True)
    data = os.path.join(edited, "Mailboxes", "Work.mbox", "mbox")
    with open(data, "w", encoding="utf-8") as f:
        for n in range(3):
            f.write("From s%d@example.org Tue Dec 15 10:00:00 2026\n" % n + message("beside", n) + "\n")
    for fmt in ("mbox", "applemail", "eml", "pst"):
        counts = []
        for source in (plain, edited):
            out = os.path.join(root, "v1-%s-%d" % (fmt, len(counts)))
            proc = subprocess.run([tool, "--source", source, "--format", fmt, "--out", out, "--quiet"],
                                  capture_output=True, env=ENV, timeout=600)
            folder = output_folder(proc)
            if not check(folder is not None, "v1 %s: no output folder %s" % (fmt, proc.stderr[-300:])):
                return
            counts.append(count_output(folder, fmt, root))
            if source == edited:
                check(proc.returncode == 3, "v1 %s: exit %d, want 3" % (fmt, proc.returncode))
                log = open(os.path.join(folder, "Detailed Log Report.txt"), encoding="utf-8-sig").read()
                want = ("WARNING : Read with a warning: /Mailboxes/Work/Work/: the mbox file %s beside its mailbox's "
                        "Messages folder is read as a folder of its own" % data)
                check(want in log, "v1 %s: the log does not name the mbox file: %r" % (fmt, want))
        check(counts[1] == counts[0] + 3 and counts[0] > 0,
              "v1 %s: %r messages, want the .emlx files and the mbox file's 3" % (fmt, counts))


if __name__ == "__main__":
    sys.exit(main())
