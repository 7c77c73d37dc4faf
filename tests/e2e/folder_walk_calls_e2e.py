#!/usr/bin/python3
"""What a source folder costs the run, counted in system calls (strace), not in time.

    folder_walk_calls_e2e.py CORVANE_EXPORT

Two EML trees of N and 2N folders of two messages (one level below the source, below a few
levels of folders of their own) are exported to PST, MBOX and EML under `strace -f`. The
difference between the two runs, divided by N, is what one more folder costs:
- its directory is opened for listing at most 2 times: once as the source is opened (the looks
  that tell what kind of source it is and the loads of its folder trees share that listing),
  once as its items are read - it was 7;
- no link is resolved per folder (the source's folder is resolved once, not once per folder:
  `readlink` of every component of its path, for every folder);
- the log gets at most 2 writes for the folder besides one per item (its opening and closing
  lines as one block each, not one write and one `stat` per line);
- the log's path is examined at most once per write;
- no folder is asked which file system it lies on (`statfs`): only a folder named as a mount
  point of the kernel's file systems is (/proc, /sys);
- the folder itself is not looked at (`stat`) by path: the listing of its parent said it is a
  folder - it was 3; the one look through a descriptor is the one `opendir` makes of the folder
  it opens, so at most one per listing.
Exits 77 when strace is missing or cannot trace.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE]
from e2e_support import check, outcome  # noqa: E402

ENV = dict(os.environ, TZ="UTC", LC_ALL="C.UTF-8")
# LeakSanitizer cannot run under ptrace: the sanitizer build is traced without it (the other
# tests look for leaks).
ENV["ASAN_OPTIONS"] = ":".join(o for o in (ENV.get("ASAN_OPTIONS"), "detect_leaks=0") if o)
LOG_NAME = "Detailed Log Report.txt"


def make_tree(root, folders):
    # A few levels above the folders: a path resolved link by link costs one readlink per level.
    top = os.path.join(root, "deep", "er", "source")
    for f in range(folders):
        folder = os.path.join(top, "Folder %03d" % f)
        os.makedirs(folder)
        for m in range(2):
            with open(os.path.join(folder, "%d.eml" % m), "w") as out:
                out.write("From: s%d@example.org\nTo: r@example.org\nSubject: %d-%d\n"
                          "Date: Tue, 15 Dec 2026 10:00:00 +0000\nMessage-ID: <%d.%d@example.org>\n\n"
                          "Body.\n" % (f, f, m, f, m))
    return top


def traced_counts(tool, source, fmt, root):
    out = tempfile.mkdtemp(dir=root)
    trace = os.path.join(root, "trace-%s-%s.txt" % (fmt, os.path.basename(out)))
    proc = subprocess.run(
        ["strace", "-f", "-qq", "-y", "-e", "trace=openat,readlink,write,stat,fstat,newfstatat,statfs", "-o", trace,
         tool, "--source", source, "--format", fmt, "--out", out, "--quiet"],
        capture_output=True, env=ENV, timeout=600)
    if proc.returncode not in (0,):
        return None, "exit %d: %s" % (proc.returncode, proc.stderr.decode(errors="replace")[-400:])
    counts = {"listings": 0, "readlink": 0, "log writes": 0, "log stats": 0, "folder looks": 0,
              "listing looks": 0, "statfs": 0}
    # -y adds the path of every descriptor: AT_FDCWD</the/working/folder>.
    at = r'AT_FDCWD(<[^>]*>)?, '
    folder = re.compile(r'openat\(%s"%s/Folder \d+", [^)]*O_DIRECTORY' % (at, re.escape(source)))
    log_stat = re.compile(r'(stat|newfstatat)\((%s)?"[^"]*%s"' % (at, re.escape(LOG_NAME)))
    # A look at a folder itself by path: its listing already says it is a folder.
    folder_look = re.compile(r'(stat|newfstatat)\((%s)?"%s/Folder \d+"' % (at, re.escape(source)))
    # A look through a descriptor open on the folder: opendir's, of the folder it lists.
    listing_look = re.compile(r'(fstat|newfstatat)\(\d+<%s/Folder \d+>' % re.escape(source))
    with open(trace, errors="replace") as lines:
        for line in lines:
            if folder.search(line):
                counts["listings"] += 1
            elif " statfs(" in line or line.startswith("statfs("):
                counts["statfs"] += 1
            elif " readlink(" in line or line.startswith("readlink("):
                counts["readlink"] += 1
            elif re.search(r'write\(\d+<[^>]*%s>' % re.escape(LOG_NAME), line):
                counts["log writes"] += 1
            elif log_stat.search(line):
                counts["log stats"] += 1
            elif folder_look.search(line):
                counts["folder looks"] += 1
            elif listing_look.search(line):
                counts["listing looks"] += 1
    shutil.rmtree(out, ignore_errors=True)
    os.remove(trace)
    return counts, ""


def main():
    tool = os.path.abspath(sys.argv[1])
    if not shutil.which("strace"):
        print("SKIP: strace is not installed")
        return 77
    with tempfile.TemporaryDirectory() as root:
        probe = subprocess.run(["strace", "-o", os.devnull, "true"], capture_output=True)
        if probe.returncode != 0:
            print("SKIP: strace cannot trace here: %s" % probe.stderr.decode(errors="replace")[-200:])
            return 77
        n = 15
        small = make_tree(os.path.join(root, "small"), n)
        large = make_tree(os.path.join(root, "large"), 2 * n)
        # What one more folder of two messages may cost, at most.
        bounds = {"listings": 2, "readlink": 0, "log writes": 2 + 2, "log stats": 2 + 2, "folder looks": 0,
                  "listing looks": 2, "statfs": 0}
        for fmt in ("pst", "mbox", "eml"):
            a, why = traced_counts(tool, small, fmt, root)
            check(a is not None, "%s: the export of %d folders under strace %s" % (fmt, n, why))
            b, why = traced_counts(tool, large, fmt, root)
            check(b is not None, "%s: the export of %d folders under strace %s" % (fmt, 2 * n, why))
            if a is None or b is None:
                continue
            # Every folder of the larger tree is listed, and at least once.
            check(b["listings"] >= 2 * n, "%s: each folder is listed: %r" % (fmt, b))
            for what, bound in bounds.items():
                per = (b[what] - a[what]) / n
                check(per <= bound, "%s: %s per folder %.2f, at most %d (%d folders: %d, %d folders: %d)"
                      % (fmt, what, per, bound, n, a[what], 2 * n, b[what]))
    return outcome("folder_walk_calls_e2e")


if __name__ == "__main__":
    sys.exit(main())
