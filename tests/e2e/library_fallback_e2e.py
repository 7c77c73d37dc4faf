#!/usr/bin/python3
"""Exports the sample library through corvane-export where its Envelope Index cannot serve.

    library_fallback_e2e.py CORVANE_EXPORT

- Index removed, index with its first page overwritten, and index whose mailboxes table or
  messages table has its root page overwritten (damage SQLite sees only as the library is read):
  the library (or each mailbox the index fails on) is read through its mailbox folders. Every message file of the library is in the output (read back with Python's
  mailbox reader, by Message-ID), the run ends with 3, and the summary and the log say why and
  that the messages only in the database are not listed.
- The "Library" folder above the library given as the source: read as mailbox folders, exit 3,
  and the summary and the log name the library below whose Envelope Index was not used.
- Index locked by another program for the whole run: the export is refused with 66, and the
  reason is on standard error without --verbose.
- A copy of a running library whose database, pending log and log index are read-only,
  exported by an ordinary user (the test drops root when it has it): the log's rows are read.
"""

import email
import email.policy
import mailbox
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE]
from e2e_support import APPLEMAIL_GEN as GENERATOR, check, outcome  # noqa: E402

INDEX = os.path.join("V7", "MailData", "Envelope Index")
NOT_LISTED = "not list the messages that exist only in the database"


def message_ids_of_library(lib):
    """The Message-ID of every .emlx file below the library (the messages its folders hold)."""
    found = set()
    for dirpath, _, filenames in os.walk(lib):
        for name in filenames:
            if not name.endswith(".emlx"):
                continue
            with open(os.path.join(dirpath, name), "rb") as f:
                data = f.read()
            count, _, rest = data.partition(b"\n")
            message = email.message_from_bytes(rest[:int(count.strip())], policy=email.policy.compat32)
            found.add(str(message["Message-ID"]).strip())
    return found


def message_ids_of_output(out):
    found = set()
    for dirpath, _, filenames in os.walk(out):
        for name in filenames:
            if name.endswith(".mbox") or name == "mbox":
                for message in mailbox.mbox(os.path.join(dirpath, name)):
                    found.add(str(message["Message-ID"]).strip())
    return found


def log_text(out):
    for dirpath, _, filenames in os.walk(out):
        if "Detailed Log Report.txt" in filenames:
            with open(os.path.join(dirpath, "Detailed Log Report.txt"), "rb") as f:
                return f.read().decode("utf-8", "replace")
    return ""


def export(tool, lib, out):
    return subprocess.run([tool, "--source", lib, "--format", "mbox", "--out", out], capture_output=True,
                          text=True, env=dict(os.environ, TZ="UTC", LC_ALL="C"), timeout=600)


def overwrite_first_page(path):
    with open(path, "r+b") as f:
        header = f.read(18)
        size = int.from_bytes(header[16:18], "big")
        size = 65536 if size == 1 else size
        f.seek(0)
        f.write(b"\xa5" * size)


def overwrite_root_page(table):
    """An edit that fills the root page of `table` with garbage."""
    def edit(path):
        db = sqlite3.connect("file:%s?mode=ro" % path, uri=True)
        page_size = db.execute("PRAGMA page_size").fetchone()[0]
        root_page = db.execute("SELECT rootpage FROM sqlite_master WHERE name = ?", (table,)).fetchone()[0]
        db.close()
        with open(path, "r+b") as f:
            f.seek((root_page - 1) * page_size)
            f.write(b"\xa5" * page_size)
    return edit


def fallback_case(tool, root, sample, name, edit, why):
    case = os.path.join(root, name)
    shutil.copytree(sample, case, symlinks=True)
    lib = os.path.join(case, "Library", "Mail")
    edit(os.path.join(lib, INDEX))
    out = os.path.join(case, "out")
    proc = export(tool, lib, out)
    check(proc.returncode == 3, "%s: exit %d, want 3; %s" % (name, proc.returncode, proc.stderr[-400:]))
    summary = proc.stdout
    check("Read with warnings: " in summary and why in summary and NOT_LISTED in summary,
          "%s: the summary does not say why and what is not listed: %r" % (name, summary))
    log = log_text(out)
    check("WARNING : " in log and why in log and NOT_LISTED in log,
          "%s: the log does not say why and what is not listed" % name)
    want = message_ids_of_library(lib)
    got = message_ids_of_output(out)
    check(len(want) > 250, "%s: only %d message files in the sample" % (name, len(want)))
    missing = sorted(want - got)
    check(not missing, "%s: %d messages of the mailbox folders are not in the output, e.g. %s" %
          (name, len(missing), missing[:3]))


def one_level_up_case(tool, root, sample):
    """The "Library" folder given in place of "Library/Mail": read as mailbox folders as before,
    every message file exported, but the summary and the log say that the library's Envelope
    Index below was not used and which folder to give; the run ends with 3."""
    case = os.path.join(root, "one level up")
    shutil.copytree(sample, case, symlinks=True)
    source = os.path.join(case, "Library")
    mail = os.path.join(source, "Mail")
    out = os.path.join(case, "out")
    proc = export(tool, source, out)
    check(proc.returncode == 3, "one level up: exit %d, want 3; %s" % (proc.returncode, proc.stderr[-400:]))
    note = ("%s holds an Apple Mail library whose Envelope Index was not used, so account names and messages kept "
            "only in the database are missing; give %s as the source to read it whole" % (mail, mail))
    check("Read with warnings: 1" in proc.stdout and note in proc.stdout,
          "one level up: the summary does not say it: %r" % proc.stdout)
    check(("WARNING : Read with a warning: " + note) in log_text(out), "one level up: the log does not say it")
    got = message_ids_of_output(out)
    check(len(got) > 250, "one level up: only %d messages exported" % len(got))
    # The library itself, given as it should be, gets no such note.
    proc = export(tool, mail, os.path.join(case, "out-mail"))
    check("whose Envelope Index was not used" not in proc.stdout + log_text(os.path.join(case, "out-mail")),
          "one level up: the library itself is said to be one level down")


def locked_case(tool, root, sample):
    case = os.path.join(root, "locked")
    shutil.copytree(sample, case, symlinks=True)
    lib = os.path.join(case, "Library", "Mail")
    holder = sqlite3.connect(os.path.join(lib, INDEX), isolation_level=None)
    holder.execute("BEGIN EXCLUSIVE")
    try:
        proc = export(tool, lib, os.path.join(case, "out"))
    finally:
        holder.execute("ROLLBACK")
        holder.close()
    check(proc.returncode == 66, "locked: exit %d, want 66" % proc.returncode)
    check("database is locked" in proc.stderr, "locked: the reason is not shown: %r" % proc.stderr)


def live_log_copy(root, sample, name):
    """A copy of a running library: its index with a pending log that holds one message."""
    case = os.path.join(root, name)
    shutil.copytree(sample, case, symlinks=True)
    lib = os.path.join(case, "Library", "Mail")
    path = os.path.join(lib, INDEX)
    work = path + ".work"
    shutil.copyfile(path, work)
    writer = sqlite3.connect(work)
    writer.execute("PRAGMA journal_mode=WAL")
    writer.execute("PRAGMA wal_autocheckpoint=0")
    writer.execute("INSERT INTO subjects (ROWID, subject) VALUES (900, 'WAL-ONLY message')")
    writer.execute("INSERT INTO messages (ROWID, message_id, mailbox, subject, date_sent, date_received) "
                   "VALUES (9900, 'wal-only@corvane.test', 1, 900, 1704103200, 1704103200)")
    writer.commit()
    # Copied while the writer holds them, as a backup of a running library would be.
    for suffix in ("", "-wal", "-shm"):
        shutil.copyfile(work + suffix, path + suffix)
    writer.close()
    for leftover in (work, work + "-wal", work + "-shm"):
        if os.path.exists(leftover):
            os.remove(leftover)
    return case, lib, path


def no_private_copy_case(tool, root, sample):
    """The pending log must be read from a private copy and the temporary folder is missing:
    the refusal names the temporary folder and its reason, not the library."""
    case, lib, _ = live_log_copy(root, sample, "no temporary folder")
    missing = os.path.join(case, "no-such-tmp")
    proc = subprocess.run([tool, "--source", lib, "--format", "mbox", "--out", os.path.join(case, "out")],
                          capture_output=True, text=True, timeout=600,
                          env=dict(os.environ, TZ="UTC", LC_ALL="C", TMPDIR=missing))
    check(proc.returncode == 66, "no temporary folder: exit %d; %s" % (proc.returncode, proc.stderr[-400:]))
    check("its private copy could not be made: the temporary folder %s cannot be used" % missing in proc.stderr,
          "no temporary folder: standard error names it: %r" % proc.stderr[-400:])


def read_only_live_log_case(tool, root, sample):
    """A copy of a running library (database, pending log and its index, all 0444) exported by
    an ordinary user: the rows only the log holds are exported too."""
    case, lib, path = live_log_copy(root, sample, "read-only live log")
    for dirpath, dirnames, filenames in os.walk(case):
        os.chmod(dirpath, 0o755)
        for name in filenames:
            os.chmod(os.path.join(dirpath, name), 0o644)
    for suffix in ("", "-wal", "-shm"):
        os.chmod(path + suffix, 0o444)
    scratch = os.path.join(case, "scratch")
    os.makedirs(os.path.join(scratch, "tmp"))
    for folder in (root, case, scratch, os.path.join(scratch, "tmp")):
        os.chmod(folder, 0o777 if folder != root else 0o755)
    drop = None
    if os.geteuid() == 0:
        def drop():
            os.setgid(65534)
            os.setuid(65534)
    out = os.path.join(scratch, "out")
    proc = subprocess.run([tool, "--source", lib, "--format", "mbox", "--out", out], capture_output=True, text=True,
                          env=dict(os.environ, TZ="UTC", LC_ALL="C", TMPDIR=os.path.join(scratch, "tmp")),
                          preexec_fn=drop, cwd=scratch, timeout=600)
    check(proc.returncode in (0, 3), "read-only live log: exit %d; %s" % (proc.returncode, proc.stderr[-400:]))
    subjects = set()
    for dirpath, _, filenames in os.walk(out):
        for name in filenames:
            if name.endswith(".mbox") or name == "mbox":
                subjects.update(str(m["subject"]) for m in mailbox.mbox(os.path.join(dirpath, name)))
    check("WAL-ONLY message" in subjects, "read-only live log: the message only the log holds is not exported")
    check(os.listdir(os.path.join(scratch, "tmp")) == [], "read-only live log: private copies left behind")


def main():
    tool = os.path.abspath(sys.argv[1])
    with tempfile.TemporaryDirectory() as root:
        subprocess.run(["/usr/bin/python3", GENERATOR, os.path.join(root, "gen"), "--sample"], check=True,
                       stdout=subprocess.DEVNULL)
        sample = os.path.join(root, "gen", "sample")
        fallback_case(tool, root, sample, "index removed", os.remove, "No Envelope Index was found in ")
        fallback_case(tool, root, sample, "first page overwritten", overwrite_first_page,
                      "is damaged (file is not a database)")
        fallback_case(tool, root, sample, "mailboxes root page overwritten", overwrite_root_page("mailboxes"),
                      "is damaged (database disk image is malformed)")
        fallback_case(tool, root, sample, "messages root page overwritten", overwrite_root_page("messages"),
                      "is damaged (database disk image is malformed)")
        one_level_up_case(tool, root, sample)
        locked_case(tool, root, sample)
        read_only_live_log_case(tool, root, sample)
        no_private_copy_case(tool, root, sample)
    return outcome("library fallback")


if __name__ == "__main__":
    sys.exit(main())
