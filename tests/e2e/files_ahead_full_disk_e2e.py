#!/usr/bin/python3
"""EML from an Apple Mail library onto a disk that fills up, with one read-ahead worker and
with several:

    files_ahead_full_disk_e2e.py CORVANE_EXPORT

The workers write each message's file ahead, without a name, and the writer names it in turn:
those files hold room on the disk before their turn. When the disk has no room, the files ahead
are dropped and the writer writes the item itself, so the items written are the first ones in
order, with none missing between, however many workers ran (the log's timed batches on the same
disk may move the end by an item or two); nothing made ahead (no hidden ".part" file) is left in
the output. The disk is a small tmpfs in a mount
namespace of its own (skipped where none can be mounted).
"""

import os
import re
import shlex
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from e2e_support import check, outcome, run_on_small_disk  # noqa: E402

ENV = dict(os.environ, TZ="UTC", LC_ALL="C.UTF-8")
GENERATOR = os.path.join(HERE, "..", "..", "tools", "generators", "applemail_gen.py")


def export_on_small_disk(tool, library, out, listing, cores, options):
    """The export pinned to `cores` onto a tmpfs mounted with `options` at `out`; what the disk
    holds afterwards is listed into `listing`. None when no tmpfs can be mounted here."""
    command = ["taskset", "-c", cores, tool, "--source", os.path.join(library, "Mail"), "--accounts",
               os.path.join(library, "Accounts"), "--format", "eml", "--out", out]
    after = '(cd "$out" && find . -type f | LC_ALL=C sort) > %s' % shlex.quote(listing)
    return run_on_small_disk(out, options, command, ENV, after)


def in_order(files):
    """The items written, in the order they were written: per folder by the number each file's
    name ends in (the folder's count of items written), named by their subject."""
    items = []
    for path in files:
        m = re.match(r"(.*)/(.*)_(\d+)\.eml$", path)
        if m:
            items.append((m.group(1), int(m.group(3)), m.group(2)))
    return [(folder, title) for folder, _, title in sorted(items)]


def counts(text):
    found = {}
    for label in ("Items written", "Written with warnings", "Failed"):
        m = re.search(r"^%s: (\d+)(?: of \d+)?$" % label, text, re.M)
        found[label] = int(m.group(1)) if m else 0
    return found


def main():
    tool = sys.argv[1]
    cores = sorted(os.sched_getaffinity(0))
    with tempfile.TemporaryDirectory() as root:
        subprocess.run(["/usr/bin/python3", GENERATOR, os.path.join(root, "gen"), "--scale", "400", "--mailboxes", "2"],
                       check=True, capture_output=True)
        library = os.path.join(root, "gen", "scale", "Library")
        # One worker (one core), and as many as the machine gives (up to four).
        runs = {"one core": str(cores[0]), "%d cores" % min(len(cores), 6): ",".join(str(c) for c in cores[:6])}
        for options in ("size=400k", "size=1m"):
            seen = {}
            for tag, pinned in runs.items():
                listing = os.path.join(root, "listing-%s-%s" % (options, pinned))
                proc = export_on_small_disk(tool, library, os.path.join(root, "out-%s-%s" % (options, pinned)),
                                            listing, pinned, options)
                if proc is None:
                    print("SKIP full disk: no tmpfs can be mounted here (unshare -m or -rm)")
                    return outcome("files_ahead_full_disk_e2e")
                out = proc.stdout.decode("utf-8", "replace")
                what = "%s on a tmpfs with %s" % (tag, options)
                check(proc.returncode == 2, "%s: exit %d %s" % (what, proc.returncode, proc.stderr[-300:]))
                with open(listing, encoding="utf-8") as f:
                    files = [line.rstrip("\n") for line in f]
                check(not [f for f in files if f.endswith(".part")], "%s: files made ahead left behind" % what)
                emls = [f for f in files if f.endswith(".eml")]
                check(emls, "%s: something was written before the disk was full" % what)
                seen[tag] = (emls, counts(out))
            (first, (files1, counts1)), (second, (files2, counts2)) = seen.items()
            # The log on the same disk is written in batches, some of them timed: a page of it may
            # take the room of one item or two sooner in one run than in the other, whatever the
            # workers. So the items written must be the same ones in the same order, one run
            # stopping at most two items before the other, and never one item missing between.
            items1, items2 = in_order(files1), in_order(files2)
            shorter = min(len(items1), len(items2))
            check(items1[:shorter] == items2[:shorter],
                  "%s: the same items in the same order with %s as with %s, first apart: %r" % (
                      options, first, second,
                      next(((a, b) for a, b in zip(items1, items2) if a != b), None)))
            check(abs(len(items1) - len(items2)) <= 2, "%s: %d items written with %s, %d with %s" % (
                options, len(items1), first, len(items2), second))
            check(counts1["Items written"] + counts1["Failed"] == counts2["Items written"] + counts2["Failed"],
                  "%s: the counts %r and %r add up alike" % (options, counts1, counts2))
    return outcome("files_ahead_full_disk_e2e")


if __name__ == "__main__":
    sys.exit(main())
