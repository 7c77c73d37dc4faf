#!/usr/bin/python3
"""Output names that the one name helper makes alike, and names Windows file systems refuse,
in every format that names folders after the source's (mbox, eml, eml-thunderbird, applemail):

    output_names_e2e.py CORVANE_EXPORT

A tree of EML folders whose names come out of the helper alike ("a:b", "a?b", "a*b"; "Réunion"
and "Reunion") or are Windows device names and names with trailing dots or spaces ("CON",
"nul.txt", "COM1", "lpt9", "COM0", "lpt¹", "Notes.", "Space "), each folder with its own number of messages
whose subjects name it. Read back with Python's mailbox and email modules: every source folder
has an output mailbox (or EML folder) of its own holding exactly its messages, the run ends with
0, no path component of the output is a device name or ends in a dot or a space, and the log's
"Saved As" lines name the folders the output got.

Exit status: 0 when all checks pass, 1 otherwise.
"""
import email
import mailbox
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from e2e_support import check, outcome  # noqa: E402

ENV = dict(os.environ, TZ="UTC", LC_ALL="C.UTF-8")
LOG = "Detailed Log Report.txt"

# Source folder name -> messages; every count differs, so a merge shows in the counts.
FOLDERS = {"a:b": 1, "a?b": 2, "a*b": 3, "R\u00e9union": 4, "Reunion": 5, "CON": 6, "nul.txt": 7, "COM1": 8,
           "lpt9": 9, "Notes.": 10, "Space ": 11, "COM0": 12, "lpt\u00b9": 13, "Com\u00b3.x": 14}
DEVICES = re.compile(r"^(CON|PRN|AUX|NUL|COM[0-9\u00b9\u00b2\u00b3]|LPT[0-9\u00b9\u00b2\u00b3]|CONIN\$|CONOUT\$) *(\..*)?$",
                     re.I)


def make_source(root):
    source = os.path.join(root, "source")
    for number, (folder, count) in enumerate(FOLDERS.items()):
        os.makedirs(os.path.join(source, folder))
        for n in range(count):
            with open(os.path.join(source, folder, "%02d.eml" % n), "w", encoding="utf-8") as f:
                f.write("From: someone@example.org\nTo: else@example.org\nSubject: folder %d message %d\n"
                        "Date: Tue, 15 Dec 2026 10:%02d:00 +0000\nMessage-ID: <%d.%d@example.org>\n"
                        "MIME-Version: 1.0\nContent-Type: text/plain; charset=utf-8\n\nBody %d.\n"
                        % (number, n, n, number, n, n))
    return source


def subjects_by_box(top, fmt):
    """{output mailbox (path below top): [subjects]} as the format's reader finds them."""
    boxes = {}
    for d, dirs, files in os.walk(top):
        rel = os.path.relpath(d, top)
        if fmt in ("eml", "eml-thunderbird"):
            for name in files:
                if name.endswith(".eml"):
                    with open(os.path.join(d, name), "rb") as f:
                        msg = email.message_from_binary_file(f)
                    boxes.setdefault(rel, []).append(str(msg["Subject"]))
        else:
            for name in files:
                if fmt in ("mbox", "rge") and not name.endswith(".mbox") and name != "mbox":
                    continue
                if fmt == "applemail" and name != "mbox":
                    continue
                box = mailbox.mbox(os.path.join(d, name), create=False)
                boxes[os.path.join(rel, name)] = [str(m["Subject"]) for m in box]
    return boxes


def check_format(tool, root, source, fmt):
    out = os.path.join(root, "out-" + fmt)
    os.makedirs(out)
    proc = subprocess.run([tool, "--source", source, "--format", fmt, "--out", out], capture_output=True, env=ENV,
                          timeout=600)
    said = proc.stdout.decode("utf-8", "replace")
    check(proc.returncode == 0, "%s: exit %d %r" % (fmt, proc.returncode, proc.stderr[-300:]))
    top = os.path.join(out, "Apple Mail Export")
    boxes = subjects_by_box(top, fmt)
    # Each source folder is one box holding its own messages, all of them.
    folders_seen = {}
    for box, subjects in boxes.items():
        numbers = {re.match(r"folder (\d+) message", s).group(1) for s in subjects if re.match(r"folder \d+ ", s)}
        check(len(numbers) == 1, "%s: %s holds the messages of one folder, not of %r" % (fmt, box, sorted(numbers)))
        for number in numbers:
            folders_seen.setdefault(int(number), []).append((box, len(subjects)))
    for number, (folder, count) in enumerate(FOLDERS.items()):
        got = folders_seen.get(number, [])
        check(len(got) == 1 and got[0][1] == count,
              "%s: folder %r is one box of %d messages: %r" % (fmt, folder, count, got))
    # No name the output made is one Windows refuses.
    for d, dirs, files in os.walk(top):
        for name in dirs + files:
            check(not DEVICES.match(name) and not name.endswith((".", " ")),
                  "%s: %r is no name Windows refuses" % (fmt, os.path.join(os.path.relpath(d, top), name)))
    # The log's "Saved As" names each folder as the output made it.
    with open(os.path.join(top, LOG), encoding="utf-8-sig") as f:
        saved = re.findall(r"^Saved As: (.*)$", f.read(), re.M)
    for box, _ in (entry for entries in folders_seen.values() for entry in entries):
        shown = os.path.join(top, box)
        if fmt in ("mbox", "applemail"):
            shown = re.sub(r"\.mbox(/mbox)?$", "", shown)
        elif fmt == "rge":  # the package holds each mailbox as FOLDER/FOLDER.mbox
            shown = re.sub(r"/[^/]*\.mbox$", "", shown)
        check(shown + "/" in saved, "%s: the log's Saved As names %s: %r" % (fmt, shown, saved[-3:]))
    check("Export succeeded." in said, "%s: summary %r" % (fmt, said[-200:]))


def main():
    tool = sys.argv[1]
    with tempfile.TemporaryDirectory() as root:
        source = make_source(root)
        for fmt in ("mbox", "eml", "eml-thunderbird", "applemail", "rge"):
            check_format(tool, root, source, fmt)
    return outcome("output_names_e2e")


if __name__ == "__main__":
    sys.exit(main())
