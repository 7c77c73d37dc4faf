#!/usr/bin/python3
"""Envelope Index libraries whose index and folders disagree, exported in every format.

    index_mailboxes_e2e.py CORVANE_EXPORT

Each case is a generator library with one edit; each runs in every output format, and what an
independent reader finds in the output (Python's mailbox and email readers, pffexport for PST) is
counted against the source's messages:
- a mailbox the index lists whose folder is missing: its messages are written from the index's
  details, the folder is read with a warning that names it (exit 3);
- a version-2 library with accounts Accounts.plist does not name: every message is written;
- the messages table's root page overwritten: every message file is written (the mailboxes are
  read from their folders, with the warning), none twice;
- a message only the index keeps whose details cannot be read: the others are written, the run
  fails (exit 2) and the log names the message by its number.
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
sys.path[:0] = [HERE, os.path.join(os.path.dirname(HERE), "fixtures")]
from e2e_support import check, outcome  # noqa: E402

CASES = os.path.join(os.path.dirname(HERE), "fixtures", "applemail_cases.py")
FORMATS = ("mbox", "eml", "applemail", "rge", "pst")


def output_messages(fmt, folder, scratch):
    """Every message an independent reader finds in the output: its Message-ID ("" without)."""
    found = []
    if fmt == "pst":
        target = os.path.join(scratch, "pffexport")
        proc = subprocess.run(["pffexport", "-q", "-t", target, os.path.join(folder, "Apple Mail Export.pst")],
                              capture_output=True, timeout=600)
        check(proc.returncode == 0, "pffexport: %r" % proc.stderr[-300:])
        for base, dirs, _ in os.walk(target + ".export"):
            messages = [d for d in dirs if d.startswith("Message") and d[-5:].isdigit()]
            # A message's own folder holds its attachments, attached messages among them.
            dirs[:] = [d for d in dirs if d not in messages]
            for d in messages:
                headers = os.path.join(base, d, "InternetHeaders.txt")
                message_id = ""
                if os.path.exists(headers):
                    with open(headers, "rb") as f:
                        message_id = str(email.message_from_bytes(f.read())["Message-ID"] or "").strip()
                found.append(message_id)
        return found
    for base, _, files in os.walk(folder):
        for name in files:
            path = os.path.join(base, name)
            if name == "mbox" or name.endswith(".mbox"):
                found += [str(m["Message-ID"] or "").strip() for m in mailbox.mbox(path, create=False)]
            elif name.endswith(".eml"):
                with open(path, "rb") as f:
                    message = email.message_from_bytes(f.read(), policy=email.policy.compat32)
                found.append(str(message["Message-ID"] or "").strip())
    return found


def library_files(lib):
    """The Message-ID of every .emlx file of the library."""
    ids = []
    for base, _, files in os.walk(lib):
        for name in files:
            if name.endswith(".emlx"):
                with open(os.path.join(base, name), "rb") as f:
                    count, _, rest = f.read().partition(b"\n")
                message = email.message_from_bytes(rest[:int(count.strip())], policy=email.policy.compat32)
                ids.append(str(message["Message-ID"]).strip())
    return ids


def index_messages(index):
    db = sqlite3.connect("file:%s?mode=ro" % index, uri=True)
    try:
        return db.execute("SELECT COUNT(*) FROM messages").fetchone()[0]
    finally:
        db.close()


def overwrite_root_page(index, table):
    db = sqlite3.connect("file:%s?mode=ro" % index, uri=True)
    page_size = db.execute("PRAGMA page_size").fetchone()[0]
    root_page = db.execute("SELECT rootpage FROM sqlite_master WHERE name = ?", (table,)).fetchone()[0]
    db.close()
    with open(index, "r+b") as f:
        f.seek((root_page - 1) * page_size)
        f.write(b"\xa5" * page_size)


def run_case(tool, root, bases, name, base, edit, judge):
    case = os.path.join(root, name.replace(" ", "-"))
    shutil.copytree(bases[base], case, symlinks=True)
    lib = os.path.join(case, "Library", "Mail")
    facts = edit(lib)
    for fmt in FORMATS:
        out = os.path.join(case, "out-" + fmt)
        accounts = os.path.join(case, "Library", "Accounts")
        proc = subprocess.run([tool, "--source", lib] + (["--accounts", accounts] if os.path.isdir(accounts) else [])
                              + ["--format", fmt, "--out", out], capture_output=True, text=True,
                              env=dict(os.environ, TZ="UTC", LC_ALL="C"), timeout=600)
        folder = os.path.join(out, "Apple Mail Export")
        log = ""
        if os.path.exists(os.path.join(folder, "Detailed Log Report.txt")):
            with open(os.path.join(folder, "Detailed Log Report.txt"), "rb") as f:
                log = f.read().decode("utf-8", "replace")
        written = output_messages(fmt, folder, case) if os.path.isdir(folder) else []
        judge("%s, %s" % (name, fmt), proc, log, written, facts)


def main():
    tool = os.path.abspath(sys.argv[1])
    with tempfile.TemporaryDirectory() as root:
        subprocess.run(["/usr/bin/python3", CASES, os.path.join(root, "gen"), "--only", "sample", "db_v2"],
                       check=True, stdout=subprocess.DEVNULL)
        bases = {n: os.path.join(root, "gen", n) for n in ("sample", "db_v2")}
        index7 = os.path.join("V7", "MailData", "Envelope Index")

        def missing_folder(lib):
            index = os.path.join(lib, index7)
            total = index_messages(index)
            folder = os.path.join(lib, "V7", "Mailboxes", "Travel", "2024.mbox")
            gone = len(library_files(folder))
            shutil.rmtree(folder)
            return {"total": total, "gone": gone, "files": library_files(lib)}

        def judge_missing_folder(name, proc, log, written, facts):
            check(proc.returncode == 3, "%s: exit %d, want 3; %s" % (name, proc.returncode, proc.stderr[-300:]))
            check(len(written) == facts["total"], "%s: %d messages written, the index lists %d" %
                  (name, len(written), facts["total"]))
            check(set(facts["files"]) <= set(written), "%s: message files left out" % name)
            named = "/On My Mac/Travel/2024/: its mailbox folder "
            check(named in proc.stdout and named in log and "is not in the library" in log,
                  "%s: the missing folder is not named: %r" % (name, proc.stdout[-600:]))
            check(log.count("kept only in the Envelope Index") >= facts["gone"],
                  "%s: its messages are not each warned" % name)

        def unnamed_accounts(lib):
            return {"total": index_messages(os.path.join(lib, "V2", "MailData", "Envelope Index")),
                    "files": library_files(lib)}

        def judge_all_written(name, proc, log, written, facts):
            check(proc.returncode in (0, 3), "%s: exit %d; %s" % (name, proc.returncode, proc.stderr[-300:]))
            check(len(written) == facts["total"], "%s: %d messages written, the index lists %d" %
                  (name, len(written), facts["total"]))
            check(sorted(facts["files"]) == sorted(i for i in written if i in facts["files"]),
                  "%s: message files left out or written twice" % name)

        def damaged_messages_root(lib):
            files = library_files(lib)
            overwrite_root_page(os.path.join(lib, index7), "messages")
            return {"files": files}

        def judge_damaged(name, proc, log, written, facts):
            check(proc.returncode == 3, "%s: exit %d, want 3; %s" % (name, proc.returncode, proc.stderr[-300:]))
            check(sorted(written) == sorted(facts["files"]), "%s: %d messages written, %d files in the library" %
                  (name, len(written), len(facts["files"])))
            why = "is damaged (database disk image is malformed)"
            check(why in proc.stdout and why in log, "%s: the damage is not said" % name)

        def unreadable_details(lib):
            index = os.path.join(lib, index7)
            db = sqlite3.connect(index)
            db.execute("DROP TABLE subjects")
            db.commit()
            db.close()
            return {"files": library_files(lib), "total": index_messages(index)}

        def judge_unreadable(name, proc, log, written, facts):
            check(proc.returncode == 2, "%s: exit %d, want 2; %s" % (name, proc.returncode, proc.stderr[-300:]))
            check(sorted(written) == sorted(facts["files"]), "%s: %d messages written, %d files in the library" %
                  (name, len(written), len(facts["files"])))
            lost = facts["total"] - len(facts["files"])
            check("Failed: %d" % lost in proc.stdout, "%s: the failed message is not counted: %r" %
                  (name, proc.stdout[-400:]))
            check(log.count("Cannot read message ") == lost and "no such table: subjects" in log,
                  "%s: the failed message is not named with its reason" % name)

        run_case(tool, root, bases, "missing mailbox folder", "sample", missing_folder, judge_missing_folder)
        run_case(tool, root, bases, "unnamed version-2 accounts", "db_v2", unnamed_accounts, judge_all_written)
        run_case(tool, root, bases, "damaged messages root", "sample", damaged_messages_root, judge_damaged)
        run_case(tool, root, bases, "unreadable details", "sample", unreadable_details, judge_unreadable)
    return outcome("index mailboxes")


if __name__ == "__main__":
    sys.exit(main())
