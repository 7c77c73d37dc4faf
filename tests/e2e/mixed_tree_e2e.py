#!/usr/bin/python3
"""A folder tree that holds ".eml" files and mbox files: both kinds are read, in every format.

    mixed_tree_e2e.py CORVANE_EXPORT

Three mbox files of 20 messages and one notes/saved.eml: --list shows the mbox files' folders and
/notes/, and every export holds all 21 messages as Python's mailbox and email readers (readpst
for PST) count them, with status 0.
"""

import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE]
from e2e_support import check, outcome  # noqa: E402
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
    return outcome("a tree of eml and mbox files")


if __name__ == "__main__":
    sys.exit(main())
