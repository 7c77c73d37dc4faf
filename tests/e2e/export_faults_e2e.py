#!/usr/bin/python3
"""Exports under faults of the machine, driven through corvane-export:

    export_faults_e2e.py CORVANE_EXPORT

- A file size limit (`ulimit -f`, SIGXFSZ ignored as a shell with the limit set leaves it) that
  an MBOX file or an EML tree outgrows: the items the output refuses are named in the log with
  the system's reason, which standard error gives too, and every item is counted.
- A limit the mail fits under but the log does not: the log is cut, so the run cannot end with
  0: it ends with 3 and standard error names the log and the reason.
- A full output disk (a small tmpfs in a mount namespace of its own; skipped where none can be
  mounted) in every format: the run ends after the item in hand with status 2, the items not
  reached count as failed, and the reason is on standard error.
- SIGTERM, SIGHUP or SIGINT in the first moments, before the export began: status 1 and
  "cancelled", never the default action of the signal. "The start" is when the program's own
  code runs: loading its libraries takes a second or more for a sanitizer build on a busy
  machine, and no program can catch a signal before that. The first sign of its main that can be
  seen from outside is the private scratch file (open, already unlinked) in which the engine's
  error lines are kept; the signal goes 10 ms after it, while the engine starts.
- Private temporary folders a killed run left behind (its process gone) are removed at the next
  start; a live process's folder stays.
- The log removed part way: the run that would have succeeded ends with 3, standard error names
  the log and what happened, and the file at the log's path begins by saying it continues the
  log that was removed.
- Two signals 50 ms apart at random moments (a seeded random, the same moments every time) of a
  PST export and of an export whose calendar files are merged into one: the second signal never
  cuts the stop, so every run ends with a summary, the PST opens and holds every message the log
  names (readpst), and the merged calendar holds as many events as the summary counts written
  (python3-icalendar).
- SIGKILL at random moments of an EML export: every file with a message's name is the whole
  message (its last body line there), none is empty, and nothing else is left with a name.
- SIGKILL at random moments of a PST export that saves often (the test build's
  --test-commit-blocks): the file opens, and holds exactly the messages the log names above the
  line of the last save its log says is on the disk (readpst).
- A PST source cut to half its size part way through its export: what could not be read is
  failed or not read with the reason "was cut short while it was read (it ended at X of Y
  bytes)", never taken for damage ("wrong page id"), and the counts add up to its items.
- Files of a folder removed after the source was opened and before the folder is listed: each
  is a failed item with that reason, so written and failed add up to the source's items.
"""

import os
import random
import re
import resource
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from e2e_support import check, outcome, run_on_small_disk  # noqa: E402

ENV = dict(os.environ, TZ="UTC", LC_ALL="C.UTF-8")
LOG = "Detailed Log Report.txt"


def message(folder, n, body_lines):
    body = "".join("Line %d of message %d in %s, some text to give it length.\n" % (i, n, folder)
                   for i in range(body_lines))
    return ("From: Sender %d <sender%d@example.org>\nTo: someone@example.org\n"
            "Subject: %s message %d\nDate: Tue, 15 Dec 2026 10:%02d:00 +0000\n"
            "Message-ID: <%s.%d@example.org>\nMIME-Version: 1.0\n"
            "Content-Type: text/plain; charset=utf-8\n\n%s" % (n, n, folder, n, n % 60, folder, n, body))


# Folders of EML files, (messages, body lines) each. The first has messages larger than the
# limit of the refused writes, the others fit; the log stays under it.
REFUSED = {"Big": (10, 800), "Second": (5, 2), "Third": (4, 2)}
REFUSED_LIMIT = 40000
# Every message far under the limit, the log of their export over it.
CUT_LOG = {"One": (30, 4), "Two": (30, 4), "Three": (30, 4)}
CUT_LOG_LIMIT = 6000
# Enough messages that a signal or a kill at a random item finds the run busy.
MAIL = {"First": (120, 20), "Second": (80, 20), "Third": (100, 20)}
# Messages of 120 kB, whose writes a kill can find under way.
LARGE = {"First": (40, 2000), "Second": (30, 2000)}


def make_source(root, name, folders):
    source = os.path.join(root, name)
    for folder, (count, lines) in folders.items():
        os.makedirs(os.path.join(source, folder))
        for n in range(count):
            with open(os.path.join(source, folder, "%02d.eml" % n), "w", encoding="utf-8") as f:
                f.write(message(folder, n, lines))
    return source, sum(count for count, _ in folders.values())


def limited(limit):
    def start():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))
    return start


def export(tool, source, out, fmt, limit=None):
    os.makedirs(out, exist_ok=True)  # made before the limit: a folder is no file
    return subprocess.run([tool, "--source", source, "--format", fmt, "--out", out],
                          capture_output=True, env=ENV, timeout=600,
                          preexec_fn=limited(limit) if limit else None)


def counts(text):
    found = {}
    for label in ("Items written", "Written with warnings", "Failed", "Not converted"):
        m = re.search(r"^%s: (\d+)(?: of \d+)?$" % label, text, re.M)  # "N of TOTAL" after a cancel
        found[label] = int(m.group(1)) if m else 0
    return found


def log_of(out):
    for d, _, names in os.walk(out):
        if LOG in names:
            with open(os.path.join(d, LOG), encoding="utf-8-sig", errors="replace") as f:
                return f.read()
    return ""


def check_refused_writes(tool, root, source, total):
    """The output outgrows the limit: each item it refuses is named with the reason."""
    for fmt, limit in (("mbox", REFUSED_LIMIT), ("eml", REFUSED_LIMIT)):
        tag = "%s under a %d-byte file limit" % (fmt, limit)
        proc = export(tool, source, os.path.join(root, fmt), fmt, limit)
        out, err = proc.stdout.decode("utf-8", "replace"), proc.stderr.decode("utf-8", "replace")
        c = counts(out)
        check(proc.returncode == 2, "%s: exit %d %s" % (tag, proc.returncode, err[-300:]))
        check(c["Failed"] == REFUSED["Big"][0] and c["Items written"] == total - c["Failed"], "%s: counts %r" % (tag, c))
        check(c["Items written"] + c["Written with warnings"] + c["Failed"] + c["Not converted"] == total,
              "%s: the counts %r add up to the %d items" % (tag, c, total))
        check("corvane-export: the output failed: Writing" in err and "(File too large)" in err,
              "%s: standard error names the reason: %r" % (tag, err[-300:]))
        refused = re.findall(r"^ERROR : Writing \"[^\"]+\" failed \(File too large\): ", log_of(os.path.join(root, fmt)), re.M)
        check(len(refused) == c["Failed"], "%s: the log names %d refused items, %d failed" % (tag, len(refused), c["Failed"]))


def check_cut_log(tool, root, source, total):
    """Every message fits the limit, the log does not: exit 3, the log and the reason named."""
    out = os.path.join(root, "cutlog-out")
    proc = export(tool, source, out, "eml", CUT_LOG_LIMIT)
    text, err = proc.stdout.decode("utf-8", "replace"), proc.stderr.decode("utf-8", "replace")
    c = counts(text)
    check(c["Items written"] == total, "cut log: every item written %r" % c)
    check(proc.returncode == 3, "cut log: exit %d (not 0: the log is not whole) %s" % (proc.returncode, err[-300:]))
    check(re.search(r"the log could not be written whole: .*%s: File too large" % re.escape(LOG), err) is not None,
          "cut log: standard error names the log and the reason: %r" % err[-300:])


FULL_DISK_FORMATS = ("pst", "mbox", "eml", "eml-thunderbird", "applemail", "rge")


def export_on_small_disk(tool, source, out, fmt, options):
    """The export with `out` a tmpfs mounted with `options`; None when none can be mounted here."""
    return run_on_small_disk(out, options, [tool, "--source", source, "--format", fmt, "--out", out, "--report"], ENV)


def check_full_disk(tool, root, source, total):
    """The output disk fills up (no room for the data, no inodes left): in every format the run
    ends after the item in hand, the items not reached count as failed, and the system's reason is
    on standard error, in the report and the run's counts add up to the source's items."""
    for fmt in FULL_DISK_FORMATS:
        # A PST output is one file: inodes never run out for it.
        for options in ("size=300k", "size=100k") if fmt == "pst" else ("size=300k", "nr_inodes=6", "size=100k"):
            tag = "%s on a tmpfs with %s" % (fmt, options)
            proc = export_on_small_disk(tool, source, os.path.join(root, "full-%s-%s" % (fmt, options)), fmt, options)
            if proc is None:
                print("SKIP full disk: no tmpfs can be mounted here (unshare -m or -rm)")
                return
            out, err = proc.stdout.decode("utf-8", "replace"), proc.stderr.decode("utf-8", "replace")
            c = counts(out)
            check(proc.returncode == 2, "%s: exit %d %s" % (tag, proc.returncode, err[-300:]))
            check(c["Items written"] + c["Written with warnings"] + c["Failed"] == total,
                  "%s: the counts %r add up to the %d items" % (tag, c, total))
            check(re.search(r"^corvane-export: the output failed: .*No space left on device", err, re.M) is not None,
                  "%s: standard error names the reason: %r" % (tag, err[-400:]))
            # The run stopped at the disk's failure: it did not try the items after it.
            check(("ERROR : The output disk failed, the run ends: " in out or "failed (fwrite failed: No space" in out)
                  and "Not reached after the output failed" in out,
                  "%s: the run ends at the failure: %r" % (tag, out[-600:]))
            tried = len(re.findall(r"^ERROR : (Writing|Creating|Making)", out, re.M))
            check(tried <= 1, "%s: %d items tried after the disk failed" % (tag, tried))


def wait_for_main(pid, timeout=120):
    """True once the process holds an unlinked file open: its scratch file for the engine's lines."""
    end = time.time() + timeout
    folder = "/proc/%d/fd" % pid
    while time.time() < end and os.path.isdir(folder):
        try:
            names = os.listdir(folder)
        except OSError:
            names = []
        for fd in names:
            try:
                if os.readlink(os.path.join(folder, fd)).endswith("(deleted)"):
                    return True
            except OSError:
                pass  # closed meanwhile
        time.sleep(0.0005)
    return False


def check_early_signals(tool, root, source):
    """A signal 10 ms after the start, before the export began or while it runs, ends the run with 1."""
    for sig, delay in ((signal.SIGTERM, 0.01), (signal.SIGHUP, 0.01), (signal.SIGINT, 0.01), (signal.SIGTERM, 0)):
        out = os.path.join(root, "early-%s-%g" % (sig.name, delay))
        os.makedirs(out)
        p = subprocess.Popen([tool, "--source", source, "--format", "mbox", "--out", out],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=ENV,
                             # As a shell starts a job: SIGINT is not ignored (Python's own
                             # children inherit what Python set up).
                             restore_signals=True)
        check(wait_for_main(p.pid), "%s: the program's main began" % sig.name)
        time.sleep(delay)
        p.send_signal(sig)
        said, err = p.communicate(timeout=120)
        said, err = said.decode("utf-8", "replace"), err.decode("utf-8", "replace")
        if delay > 0 and p.returncode == 0 and "Export succeeded." in said and "Failed: 0" in said:
            # A fast build can finish this small export before the signal: then the signal found
            # nothing left to stop, and the summary that says so is the truth. The signal at once
            # (delay 0) below always lands before the export.
            continue
        check(p.returncode == 1, "%s after %g s: exit %d %s" % (sig.name, delay, p.returncode, err[-300:]))
        # Before the export began (standard error), or just after (the summary).
        check("cancelled" in err + said, "%s after %g s: says cancelled: %r %r" % (sig.name, delay, err[-300:], said[-300:]))


def check_stale_temporary_folders(tool, root, source):
    """A killed run's temporary folder goes at the next start; a live run's stays."""
    tmp = os.path.join(root, "tmp")
    dead = subprocess.Popen(["true"])
    dead.wait()
    killed = os.path.join(tmp, "corvane-attachments-%d-Ab3dEf" % dead.pid)
    live = os.path.join(tmp, "corvane-attachments-%d-Zz9Yy8" % os.getpid())
    for folder in (killed, live):
        os.makedirs(os.path.join(folder, "2"))
        with open(os.path.join(folder, "2", "part.bin"), "wb") as f:
            f.write(b"left behind")
    out = os.path.join(root, "stale-out")
    os.makedirs(out)
    proc = subprocess.run([tool, "--source", source, "--format", "mbox", "--out", out],
                          capture_output=True, env=dict(ENV, TMPDIR=tmp), timeout=600)
    check(proc.returncode == 0, "stale temporary folders: exit %d %r" % (proc.returncode, proc.stderr[-300:]))
    check(not os.path.exists(killed), "stale temporary folders: the killed run's folder is removed")
    check(os.path.isdir(live), "stale temporary folders: a live process's folder is kept")


def events(count):
    return ["BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Corvane tests//EN\r\nBEGIN:VEVENT\r\n"
            "UID:event-%d@example.org\r\nDTSTAMP:20261201T000000Z\r\nDTSTART:20261202T%02d0000Z\r\n"
            "DTEND:20261202T%02d3000Z\r\nSUMMARY:Event %d\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n"
            % (n, n % 20, n % 20, n) for n in range(count)]


def start_export(tool, source, out, fmt):
    """The export with one progress line per item on standard error, which the caller reads."""
    os.makedirs(out)
    return subprocess.Popen([tool, "--source", source, "--format", fmt, "--out", out, "--progress"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=ENV, restore_signals=True)


def after_progress(p, lines):
    """Reads standard error until the `lines`-th progress line (or its end); what was read."""
    seen, read = 0, []
    for line in p.stderr:
        read.append(line)
        if line.startswith(b"progress:"):
            seen += 1
            if seen >= lines:
                break
    return b"".join(read)


def check_log_removed(tool, root, source, total):
    """The log removed part way: exit 3, standard error names it, the new file says what it continues."""
    out = os.path.join(root, "log-removed")
    p = start_export(tool, source, out, "eml")
    err = after_progress(p, total // 3)
    logs = [os.path.join(d, LOG) for d, _, names in os.walk(out) if LOG in names]
    check(len(logs) == 1, "log removed: the log is there part way: %r" % logs)
    if logs:
        os.remove(logs[0])
    said, rest = p.communicate(timeout=600)
    said, err = said.decode("utf-8", "replace"), (err + rest).decode("utf-8", "replace")
    c = counts(said)
    check(c["Items written"] == total, "log removed: every item written %r" % c)
    check(p.returncode == 3, "log removed: exit %d (not 0: the log is not whole) %s" % (p.returncode, err[-300:]))
    check(re.search(r"^corvane-export: the log could not be written whole: .*%s: the log was removed during the run"
                    % re.escape(LOG), err, re.M) is not None,
          "log removed: standard error names the log and what happened: %r" % err[-400:])
    text = log_of(out)
    check(text.startswith("WARNING : This log continues one that was removed during the run, at "),
          "log removed: the new log says what it continues: %r" % text[:200])


def pst_subjects(pst, target):
    """The subjects of the messages readpst finds in `pst`."""
    os.makedirs(target)
    proc = subprocess.run(["readpst", "-e", "-j", "0", "-o", target, pst], capture_output=True, timeout=600)
    check(proc.returncode == 0, "readpst %s: exit %d %r" % (pst, proc.returncode, proc.stderr[-300:]))
    found = []
    for d, _, names in os.walk(target):
        for name in names:
            with open(os.path.join(d, name), "rb") as f:
                m = re.search(rb"^Subject: (.*?)\r?$", f.read(), re.M)
            if m:
                found.append(m.group(1).decode("utf-8", "replace"))
    return found


SIGNAL_PAIRS = ((signal.SIGINT, signal.SIGINT), (signal.SIGTERM, signal.SIGINT), (signal.SIGHUP, signal.SIGTERM),
                (signal.SIGINT, signal.SIGHUP))


def check_second_signal(tool, root, mail, mail_total, calendar, events_total):
    """A second signal 50 ms after the first never cuts the stop, in PST and in a merged calendar."""
    moments = random.Random(85)
    have_readpst = subprocess.run(["sh", "-c", "command -v readpst"], capture_output=True).returncode == 0
    for fmt, source, total in (("pst", mail, mail_total), ("applemail", calendar, events_total)):
        for first, second in SIGNAL_PAIRS:
            at = moments.randint(1, total)
            tag = "%s, %s then %s after item %d" % (fmt, first.name, second.name, at)
            out = os.path.join(root, "signals-%s-%s-%s-%d" % (fmt, first.name, second.name, at))
            p = start_export(tool, source, out, fmt)
            err = after_progress(p, at)
            for sig in (first, second):
                try:
                    p.send_signal(sig)
                except ProcessLookupError:
                    pass  # the run had already ended
                time.sleep(0.05)
            said, rest = p.communicate(timeout=600)
            said, err = said.decode("utf-8", "replace"), (err + rest).decode("utf-8", "replace")
            check(p.returncode in (0, 1), "%s: exit %d (not the signal's) %s" % (tag, p.returncode, err[-300:]))
            check(("Export cancelled." in said or "Export succeeded." in said) and "Items written: " in said,
                  "%s: the run ends with its summary: %r" % (tag, said[-300:]))
            written = counts(said)["Items written"]
            folder = [d for d, _, names in os.walk(out) if LOG in names]
            if not folder:
                check(False, "%s: no output folder" % tag)
                continue
            if fmt == "pst":
                if not have_readpst:
                    print("SKIP %s: readpst is not installed" % tag)
                    continue
                logged = re.findall(r"^Subject : (.*)$", log_of(out), re.M)
                found = pst_subjects(os.path.join(folder[0], "Apple Mail Export.pst"), out + "-readpst")
                check(sorted(found) == sorted(logged) and len(found) == written,
                      "%s: the log names %d messages, the file holds %d, %d counted written; named but missing: %r"
                      % (tag, len(logged), len(found), written, sorted(set(logged) - set(found))[:5]))
            else:
                from icalendar import Calendar
                with open(os.path.join(folder[0], "Calendar", "Calendar.ics"), "rb") as f:
                    held = Calendar.from_ical(f.read()).walk("VEVENT")
                check(len(held) == written, "%s: Calendar.ics holds %d events, %d counted written"
                      % (tag, len(held), written))


def check_killed_eml(tool, root, source, folders):
    """SIGKILL part way through an EML export leaves only whole messages under messages' names."""
    moments = random.Random(859)
    for run in range(6):
        at = moments.randint(1, sum(count for count, _ in folders.values()))
        tag = "eml killed after item %d" % at
        out = os.path.join(root, "killed-%d-%d" % (run, at))
        p = start_export(tool, source, out, "eml")
        after_progress(p, at)
        time.sleep(moments.uniform(0, 0.02))  # into the next item's write
        p.kill()
        p.communicate(timeout=600)
        # A fast build may have finished first: then its output is whole all the more.
        check(p.returncode in (-signal.SIGKILL, 0), "%s: killed (%r)" % (tag, p.returncode))
        names = 0
        for d, _, files in os.walk(out):
            for name in files:
                if name == LOG:
                    continue
                path = os.path.join(d, name)
                check(name.endswith(".eml") and not name.startswith("."), "%s: only messages have names: %s" % (tag, name))
                raw = open(path, "rb").read()
                check(len(raw) > 0, "%s: %s is empty" % (tag, name))
                m = re.search(rb"^Subject: (\w+) message (\d+)\r?$", raw, re.M)
                check(m is not None, "%s: %s holds a message's header" % (tag, name))
                if m:
                    folder = m.group(1).decode()
                    last = "Line %d of message %s in %s, some text to give it length." % (
                        folders[folder][1] - 1, m.group(2).decode(), folder)
                    check(raw.rstrip().endswith(last.encode()), "%s: %s is whole" % (tag, name))
                names += 1
        check(names > 0 or at < 3, "%s: some messages were written (%d)" % (tag, names))


def check_killed_pst(tool, root, source, total):
    """SIGKILL part way through a PST export: the log's save marks tell which messages the file holds."""
    if subprocess.run(["sh", "-c", "command -v readpst"], capture_output=True).returncode != 0:
        print("SKIP killed PST: readpst is not installed")
        return
    moments = random.Random(8585)
    for run in range(3):
        at = moments.randint(total // 4, total - 10)
        tag = "pst killed after item %d" % at
        out = os.path.join(root, "killed-pst-%d-%d" % (run, at))
        os.makedirs(out)
        p = subprocess.Popen([tool, "--source", source, "--format", "pst", "--out", out, "--progress",
                              "--test-commit-blocks", "20"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=ENV)
        after_progress(p, at)
        time.sleep(moments.uniform(0, 0.02))
        p.kill()
        p.communicate(timeout=600)
        if p.returncode == 0:
            continue  # a fast build finished first; the whole runs are checked elsewhere
        text = log_of(out)
        done = re.findall(r"^Save (\d+) of \"[^\"]+\" is on the disk: ", text, re.M)
        check(len(done) > 0, "%s: the log marks a save on the disk" % tag)
        if not done:
            continue
        begun = re.search(r"^Save %s of \"[^\"]+\" begun: " % done[-1], text, re.M)
        check(begun is not None, "%s: the log marks where save %s began" % (tag, done[-1]))
        if not begun:
            continue
        held = re.findall(r"^Subject : (.*)$", text[:begun.start()], re.M)
        # The save begun last may have reached the disk before the kill, unknown to the log.
        last = list(re.finditer(r"^Save \d+ of \"[^\"]+\" begun: ", text, re.M))[-1]
        may = set(re.findall(r"^Subject : (.*)$", text[:last.start()], re.M))
        folder = [d for d, _, names in os.walk(out) if LOG in names][0]
        found = pst_subjects(os.path.join(folder, "Apple Mail Export.pst"), out + "-readpst")
        check(set(held) <= set(found) and set(found) <= may and len(found) == len(set(found)),
              "%s: the file holds %d messages, the log names %d above save %s, %d above the last save begun; "
              "named on disk but missing %r, in the file but not named %r"
              % (tag, len(found), len(held), done[-1], len(may), sorted(set(held) - set(found))[:3],
                 sorted(set(found) - may)[:3]))


def check_pst_source_cut_short(tool, root, source, total):
    """A PST source truncated mid-run: the reason says it was cut short."""
    made = os.path.join(root, "pst-source")
    os.makedirs(made)
    proc = subprocess.run([tool, "--source", source, "--format", "pst", "--out", made], capture_output=True,
                          env=ENV, timeout=600)
    check(proc.returncode == 0, "PST source: made (exit %d)" % proc.returncode)
    pst = os.path.join(root, "cut.pst")
    os.rename(os.path.join(made, "Apple Mail Export", "Apple Mail Export.pst"), pst)
    p = start_export(tool, pst, os.path.join(root, "cut-out"), "eml")
    after_progress(p, 20)
    os.truncate(pst, os.path.getsize(pst) // 2)
    said, err = p.communicate(timeout=600)
    said, err = said.decode("utf-8", "replace"), err.decode("utf-8", "replace")
    text = log_of(os.path.join(root, "cut-out"))
    c = counts(said)
    unread = re.search(r"^Folders not read: (\d+)$", said, re.M)
    check(p.returncode == 2, "PST cut short: exit %d %s" % (p.returncode, err[-300:]))
    reason = re.escape(pst) + r" was cut short while it was read \(it ended at \d+ of \d+ bytes\)"
    check(re.search(reason, said + err) is not None and re.search(reason, text) is not None,
          "PST cut short: the reason says so: %r" % (said[-400:],))
    # Read-ahead workers that open the file after the cut take it at the size the scan found.
    for damage in ("wrong page id", "past eof"):
        check(damage not in text and damage not in said and damage not in err,
              "PST cut short: taken for damage (%s)" % damage)
    # Items of folders not read are in no count of items; the others add up.
    written = c["Items written"] + c["Written with warnings"] + c["Failed"]
    check(0 < written <= total and (unread or written == total),
          "PST cut short: %r, %s folders not read, of %d items" % (c, unread.group(1) if unread else 0, total))


def check_files_gone_before_listing(tool, root):
    """Files removed between the source's scan and their folder's listing count as failed."""
    source, total = make_source(root, "going", {"First": (60, 20), "Second": (30, 2)})
    p = start_export(tool, source, os.path.join(root, "going-out"), "mbox")
    after_progress(p, 1)
    second = os.path.join(source, "Second")
    removed = 0
    for name in sorted(os.listdir(second))[:20]:
        os.remove(os.path.join(second, name))
        removed += 1
    said, err = p.communicate(timeout=600)
    said, err = said.decode("utf-8", "replace"), err.decode("utf-8", "replace")
    c = counts(said)
    check(p.returncode == 2, "files gone: exit %d %s" % (p.returncode, err[-300:]))
    check(c["Items written"] + c["Written with warnings"] + c["Failed"] == total and c["Failed"] == removed,
          "files gone: %r add up to the %d items, %d failed" % (c, total, removed))
    gone = re.findall(r"^ERROR : Cannot read .*Second: a file counted when the source was opened was gone when its "
                      r"folder was listed$", log_of(os.path.join(root, "going-out")), re.M)
    check(len(gone) == removed, "files gone: the log names %d of the %d" % (len(gone), removed))
    check("backup" not in log_of(os.path.join(root, "going-out")), "files gone: no word of backups")


def main():
    tool = sys.argv[1]
    with tempfile.TemporaryDirectory() as root:
        source, total = make_source(root, "refused", REFUSED)
        check_refused_writes(tool, root, source, total)
        check_full_disk(tool, root, source, total)
        check_early_signals(tool, root, source)
        source, total = make_source(root, "cutlog", CUT_LOG)
        check_cut_log(tool, root, source, total)
        check_stale_temporary_folders(tool, root, source)
        mail, mail_total = make_source(root, "mail", MAIL)
        check_log_removed(tool, root, mail, mail_total)
        large, _ = make_source(root, "large", LARGE)
        check_killed_eml(tool, root, large, LARGE)
        calendar = os.path.join(root, "calendar", "Calendar")
        os.makedirs(calendar)
        for n, text in enumerate(events(300)):
            with open(os.path.join(calendar, "%03d.ics" % n), "w", encoding="utf-8") as f:
                f.write(text)
        check_second_signal(tool, root, mail, mail_total, os.path.dirname(calendar), 300)
        check_killed_pst(tool, root, mail, mail_total)
        check_pst_source_cut_short(tool, root, mail, mail_total)
        check_files_gone_before_listing(tool, root)
    return outcome("export_faults_e2e")


if __name__ == "__main__":
    sys.exit(main())
