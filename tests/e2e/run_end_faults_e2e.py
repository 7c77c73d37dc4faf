#!/usr/bin/python3
"""Faults at the end of a run, driven through corvane-export:

    run_end_faults_e2e.py CORVANE_EXPORT

- Out of memory injected (the test build's --test-fault) at every point a run passes: before an
  item is read, at each log entry (once, or from there on), at the save of a PST file, the
  output's finish, the check of the written files, the summary, the close of the output, the
  hand-over of the report and the last look at the log. Every run ends "Export failed." with
  exit 2 and its counts, and written + warned + failed + not converted is the source's items.
  An item that fails while it is read is named in the log by its place in its folder.
- A mailbox archive on a full disk (a small tmpfs in a mount namespace of its own; skipped
  where none can be mounted): the items not reached are counted in messages, not in the bytes
  its progress runs in, so the counts add up to the messages of its mailboxes, and a mailbox
  the run cannot read (a link out of the source) that comes after the failure is still named
  under "Folders not read".
"""

import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from e2e_support import check, outcome, run_on_small_disk  # noqa: E402

ENV = dict(os.environ, TZ="UTC", LC_ALL="C.UTF-8")
LOG = "Detailed Log Report.txt"


def entry(folder, n, lines):
    body = "".join("Line %d of message %d in %s, some text to give it length.\n" % (i, n, folder)
                   for i in range(lines))
    return ("From sender@example.org Tue Dec 15 10:%02d:00 2026\nFrom: Sender <sender@example.org>\n"
            "To: someone@example.org\nSubject: %s message %d\nDate: Tue, 15 Dec 2026 10:%02d:00 +0000\n"
            "Message-ID: <%s.%d@example.org>\n\n%s\n" % (n % 60, folder, n, n % 60, folder, n, body))


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def counts(text):
    found = {}
    for label in ("Items written", "Written with warnings", "Failed", "Not converted", "Folders not read"):
        m = re.search(r"^%s: (\d+)$" % label, text, re.M)
        found[label] = int(m.group(1)) if m else 0
    return found


def items(c):
    return c["Items written"] + c["Written with warnings"] + c["Failed"] + c["Not converted"]


def log_of(out):
    for d, _, names in os.walk(out):
        if LOG in names:
            with open(os.path.join(d, LOG), encoding="utf-8-sig", errors="replace") as f:
                return f.read()
    return ""


def export(tool, source, out, fmt, extra=()):
    os.makedirs(out, exist_ok=True)
    proc = subprocess.run([tool, "--source", source, "--format", fmt, "--out", out] + list(extra),
                          capture_output=True, env=ENV, timeout=600)
    return proc, proc.stdout.decode("utf-8", "replace"), proc.stderr.decode("utf-8", "replace")


def check_failed_run(tag, proc, out, err, total):
    c = counts(out)
    check(proc.returncode == 2, "%s: exit %d (2 wanted) %s" % (tag, proc.returncode, err[-300:]))
    check(out.startswith("Export failed.\n"), "%s: the summary says the export failed: %r" % (tag, out[:200]))
    check(items(c) == total, "%s: the counts %r add up to the %d items" % (tag, c, total))
    return c


def check_out_of_memory(tool, root, source, total):
    """Out of memory at each point: a failed run whose counts add up."""
    n = 0
    for fmt in ("mbox", "pst"):
        points = ["end-finish:1", "end-check:1", "end-summary:1", "end-close:1", "end-report:1",
                  "end-log-check:1", "end-log-failure:1", "read:4", "read:4+", "log:5,not-reached:1"]
        if fmt == "pst":
            points.append("save:1")
        for point in points:
            n += 1
            out_dir = os.path.join(root, "oom-%d" % n)
            tag = "%s, out of memory at %s" % (fmt, point)
            proc, out, err = export(tool, source, out_dir, fmt, ["--test-fault", point])
            c = check_failed_run(tag, proc, out, err, total)
            if point.startswith("read:4"):
                log = log_of(out_dir)
                named = re.findall(r"^ERROR : The item that failed: item (\d+) of folder \"([^\"]+)\", which could not be read$",
                                   log, re.M)
                check(len(named) == c["Failed"] and named[:1] == [("4", "/Inbox/")],
                      "%s: the log names each item that failed while it was read: %r" % (tag, named[:3]))
        # The log's entries in turn, from there on, until a run passes no more entries (the
        # first eight each, then every sixth: the items' entries repeat); the first eight once.
        for onward in ("", "+"):
            for at in list(range(1, 9)) + (list(range(12, 400, 6)) if onward else []):
                n += 1
                out_dir = os.path.join(root, "oom-%d" % n)
                point = "log:%d%s" % (at, onward)
                proc, out, err = export(tool, source, out_dir, fmt, ["--test-fault", point])
                if proc.returncode == 0:
                    check(at > 8, "%s, out of memory at %s: the run made so few entries" % (fmt, point))
                    break
                check_failed_run("%s, out of memory at %s" % (fmt, point), proc, out, err, total)


def export_on_small_disk(tool, source, out, fmt, options):
    """The export with `out` a tmpfs mounted with `options`; None when none can be mounted here."""
    return run_on_small_disk(out, options, [tool, "--source", source, "--format", fmt, "--out", out, "--report"], ENV)


def check_archive_on_full_disk(tool, root):
    """A mailbox archive whose export fills the disk: counted in messages, its unread mailbox named."""
    archive = os.path.join(root, "archive")
    layout = {"Alpha": 30, "Beta": 20, "Gamma": 25}
    for name, count in layout.items():
        write(os.path.join(archive, name + ".mbox", "mbox"), "".join(entry(name, i, 40) for i in range(count)))
    # A mailbox that is a link out of the archive: not read, named under "Folders not read".
    elsewhere = os.path.join(root, "elsewhere", "Zeta.mbox")
    write(os.path.join(elsewhere, "mbox"), entry("Zeta", 0, 2))
    os.symlink(elsewhere, os.path.join(archive, "Zeta.mbox"))
    total = sum(layout.values())
    for fmt in ("mbox", "eml"):
        tag = "a mailbox archive to %s on a full disk" % fmt
        proc = export_on_small_disk(tool, archive, os.path.join(root, "full-archive-" + fmt), fmt, "size=120k")
        if proc is None:
            print("SKIP full disk: no tmpfs can be mounted here (unshare -m or -rm)")
            return
        out, err = proc.stdout.decode("utf-8", "replace"), proc.stderr.decode("utf-8", "replace")
        c = counts(out)
        check(proc.returncode == 2, "%s: exit %d %s" % (tag, proc.returncode, err[-300:]))
        check(0 < c["Items written"] < total, "%s: the disk filled part way: %r" % (tag, c))
        # In messages: the bytes of the mailboxes would count tens of thousands.
        check(items(c) == total, "%s: the counts %r add up to the %d messages" % (tag, c, total))
        not_reached = sum(int(m) for m in re.findall(r"^ERROR : Not reached after the output failed: (\d+) items? of folder",
                                                     out, re.M))
        check(not_reached > 0 and not_reached <= c["Failed"], "%s: %d not reached of %r" % (tag, not_reached, c))
        # The summary names the folders the run never began as its result lists them, each with
        # the items the log names it with (the folder in hand was begun: the log's alone).
        places = re.findall(r'^ERROR : Not reached after the output failed: (\d+) items? of folder "(.*)"$', out, re.M)
        block = re.search(r"^Folders not reached: (\d+) of 4\n((?:  .*\n)*)", out, re.M)
        listed = {}
        for line in block.group(2).splitlines() if block else []:
            m = re.match(r"^  (.*?)(?: \((\d+) items?\))?$", line)
            listed[m.group(1)] = int(m.group(2)) if m.group(2) else None
        check(block is not None and int(block.group(1)) == len(listed) >= len(places) - 1 and
              all(int(n) == listed[p] for n, p in places if p in listed) and
              all(n is None or (str(n), p) in places for p, n in listed.items()),
              "%s: the folders not reached %r against the log's %r" % (tag, listed, places))
        check(c["Folders not read"] == 1 and re.search(r"^  /Zeta/: .*", out, re.M) is not None,
              "%s: the mailbox not read is named after the disk filled: %r" % (tag, out[-800:]))


def main():
    tool = sys.argv[1]
    with tempfile.TemporaryDirectory() as root:
        source = os.path.join(root, "src")
        layout = {"Inbox": 6, "Work": 3}
        for name, count in layout.items():
            write(os.path.join(source, name + ".mbox"), "".join(entry(name, i, 3) for i in range(count)))
        check_out_of_memory(tool, root, source, sum(layout.values()))
        check_archive_on_full_disk(tool, root)
    return outcome("run_end_faults_e2e")


if __name__ == "__main__":
    sys.exit(main())
