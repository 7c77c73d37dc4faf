#!/usr/bin/python3
"""Folders and files a source holds but a run cannot read: links out of the source, folders
without permission, pipes; in every kind of source and every mail format.

    unread_folders_e2e.py CORVANE_EXPORT

Each case is a generator library (or a small EML or MBOX tree made here) with one edit. Every
case is exported into mbox, applemail (mailbox archive), eml and pst; an independent reader
counts the messages of the output (Python's mailbox and email; readpst for PST) against the
same export of the unedited source: the output holds exactly those messages less the ones the
edit put out of reach, the run ends with 2, and the log names every folder not read and every
file that failed, with its reason. --list names the folders not read on standard error and ends
with 2. The permission cases run as an ordinary user (nobody), since mode bits do not bind root.
"""

import email
import email.policy
import json
import mailbox
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE]
from e2e_support import APPLEMAIL_CASES, check, outcome  # noqa: E402

ENV = dict(os.environ, TZ="UTC", LC_ALL="C.UTF-8")
FORMATS = ("mbox", "applemail", "eml", "pst")
LOG = "Detailed Log Report.txt"
AS_NOBODY = ["setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups"]


def message(folder, n):
    return ("From: Sender <sender%d@example.org>\nTo: someone@example.org\nSubject: %s %d\n"
            "Date: Tue, 15 Dec 2026 10:%02d:00 +0000\nMessage-ID: <%s.%d@example.org>\n\nBody %d of %s.\n"
            % (n, folder, n, n % 60, folder, n, n, folder))


def make_eml_tree(root):
    for folder, count in (("Inbox", 3), ("Work", 4), ("Work/Clients", 2), ("Trips", 2)):
        os.makedirs(os.path.join(root, folder))
        for n in range(count):
            with open(os.path.join(root, folder, "%02d.eml" % n), "w", encoding="utf-8") as f:
                f.write(message(folder.replace("/", "-"), n))


def make_mbox_tree(root):
    for name, count in (("Inbox.mbox", 3), ("Work.mbox", 4), ("Archive/2023.mbox", 2), ("Archive/2024.mbox", 5)):
        path = os.path.join(root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            for n in range(count):
                f.write("From sender%d@example.org Tue Dec 15 10:00:00 2026\n" % n + message(name, n) + "\n")


# ---------------------------------------------------------------------------------------------
# Counting

def count_mbox_files(top):
    total = 0
    for dirpath, _, filenames in os.walk(top):
        for name in filenames:
            if name == "mbox" or name.endswith(".mbox"):
                box = mailbox.mbox(os.path.join(dirpath, name), create=False)
                total += len(box.keys())
                box.close()
    return total


def count_output(folder, fmt, scratch):
    """The messages an independent reader finds in the export's output folder."""
    mails = os.path.join(folder, "Mails")
    if fmt in ("mbox", "applemail"):
        return count_mbox_files(mails)
    if fmt == "eml":
        total = 0
        for dirpath, _, filenames in os.walk(mails):
            for name in filenames:
                if name.endswith(".eml"):
                    with open(os.path.join(dirpath, name), "rb") as f:
                        email.message_from_binary_file(f, policy=email.policy.default)
                    total += 1
        return total
    total = 0
    for dirpath, _, filenames in os.walk(folder):
        for name in filenames:
            if not name.endswith(".pst"):
                continue
            out = tempfile.mkdtemp(dir=scratch)
            proc = subprocess.run(["readpst", "-r", "-j", "0", "-q", "-o", out, os.path.join(dirpath, name)],
                                  capture_output=True, timeout=600)
            check(proc.returncode == 0, "readpst %s: %s" % (name, proc.stderr[-300:]))
            total += count_mbox_files(out)
    return total


def output_folder(proc):
    for line in proc.stdout.decode("utf-8", "replace").splitlines():
        if line.startswith("Output folder: "):
            return line[len("Output folder: "):]
    return None


# ---------------------------------------------------------------------------------------------
# The edits: each answers (messages put out of reach, texts the log must name, failed items),
# or a string beginning "skip".

def files_below(path, suffixes):
    return sum(1 for _, _, names in os.walk(path) for n in names if n.endswith(suffixes) and not n.startswith("."))


def link_out(source, relative, outside):
    """Moves source/relative to the outside folder and leaves a link to it in its place."""
    path = os.path.join(source, relative)
    target = os.path.join(outside, os.path.basename(relative))
    shutil.move(path, target)
    os.symlink(target, path)


def expected_in(case_dir, prefix):
    expected = json.load(open(os.path.join(case_dir, "expected.json"), encoding="utf-8"))
    return sum(len(mb["messages"]) for mb in expected["mailboxes"].values() if mb["full_path"].startswith(prefix))


def sample_account_linked_out(case_dir, source, outside):
    account = "V7/6B29FC40-CA47-1067-B31D-00DD010662DA"
    lost = expected_in(case_dir, "/alex.martin@example.com/")
    link_out(source, account, outside)
    return lost, ["/alex.martin@example.com/: a link to a folder outside the library, not followed"], 0


def sample_mailbox_linked_out(case_dir, source, outside):
    lost = expected_in(case_dir, "/On My Mac/Family/")
    link_out(source, "V7/Mailboxes/Family.mbox", outside)
    return lost, ["/On My Mac/Family/: a link to a folder outside the library, not followed"], 0


def sample_folder_unreadable(case_dir, source, outside):
    lost = expected_in(case_dir, "/On My Mac/Travel/")
    os.chmod(os.path.join(source, "V7/Mailboxes/Travel"), 0)
    return lost, ["/On My Mac/Travel/2023/: Permission denied", "/On My Mac/Travel/2024/: Permission denied"], 0


def v1_links(case_dir, source, outside):
    lost = files_below(os.path.join(source, "Mailboxes/Work.mbox/Clients.mbox"), (".emlx",))
    link_out(source, "Mailboxes/Work.mbox/Clients.mbox", outside)
    messages = os.path.join(source, "Mailboxes/Work.mbox/Messages")
    first = sorted(n for n in os.listdir(messages) if n.endswith(".emlx"))[0]
    shutil.copy(os.path.join(messages, first), os.path.join(outside, "outside.emlx"))
    os.symlink(os.path.join(outside, "outside.emlx"), os.path.join(messages, "900.emlx"))
    os.mkfifo(os.path.join(messages, "901.emlx"))
    return lost, ["/Mailboxes/Work/Clients/: a link to a folder outside the library, not followed",
                  "900.emlx: a link to a file outside the library, not followed",
                  "901.emlx: it is not a regular file"], 2


def v1_unreadable(case_dir, source, outside):
    rss = os.path.join(source, "RSS")
    inbox = os.path.join(source, "IMAP-jdoe@imap.example.com/INBOX.imapmbox/Messages")
    lost = files_below(rss, (".emlx",)) + files_below(inbox, (".emlx",))
    os.chmod(rss, 0)
    os.chmod(inbox, 0o300)
    return lost, ["/RSS/: Permission denied",
                  "/IMAP-jdoe@imap.example.com/INBOX/: its messages folder"], 0


def v2_unreadable(case_dir, source, outside):
    account = os.path.join(source, "V2/IMAP-jdoe@imap.example.com")
    lost = files_below(account, (".emlx",))
    os.chmod(account, 0)
    return lost, ["/V2/IMAP-jdoe@imap.example.com/: Permission denied"], 0


def archive_links(case_dir, source, outside):
    lost = 1  # Work/Clients.mbox holds one message
    link_out(source, "Work/Clients.mbox", outside)
    return lost, ["/Work/Clients/: a link to a folder outside the source, not followed"], 0


def archive_unreadable(case_dir, source, outside):
    os.chmod(os.path.join(source, "Inbox.mbox"), 0)
    os.chmod(os.path.join(source, "Work.mbox/mbox"), 0)
    return 3 + 2, ["/Inbox/: Permission denied", "/Work/: its file \"mbox\" could not be opened (Permission denied)"], 0


def eml_links(case_dir, source, outside):
    link_out(source, "Trips", outside)
    shutil.copy(os.path.join(source, "Inbox/00.eml"), os.path.join(outside, "outside.eml"))
    os.symlink(os.path.join(outside, "outside.eml"), os.path.join(source, "Inbox/90.eml"))
    return 2, ["/Trips/: a link to a folder outside the source, not followed",
               "90.eml: it is a symbolic link, which is not followed"], 1


def eml_unreadable(case_dir, source, outside):
    os.chmod(os.path.join(source, "Work"), 0)
    return 4 + 2, ["/Work/: Permission denied"], 0


def mbox_links(case_dir, source, outside):
    link_out(source, "Work.mbox", outside)
    os.mkfifo(os.path.join(source, "Pipe.mbox"))
    return 4, ["/Work/: a link to a file outside the source, not followed", "/Pipe/: it is not a regular file"], 0


def mbox_unreadable(case_dir, source, outside):
    os.chmod(os.path.join(source, "Inbox.mbox"), 0)
    os.chmod(os.path.join(source, "Archive"), 0)
    return 3 + 7, ["/Inbox/: Permission denied", "/Archive/: Permission denied"], 0


# (name, base, edit, run as an ordinary user)
CASES = [
    ("sample: an account linked out", "sample", sample_account_linked_out, False),
    ("sample: a mailbox linked out", "sample", sample_mailbox_linked_out, False),
    ("sample: a folder without permission", "sample", sample_folder_unreadable, True),
    ("version 1: links out and a pipe", "folder_v1", v1_links, False),
    ("version 1: folders without permission", "folder_v1", v1_unreadable, True),
    ("version 2: an account without permission", "folder_v2", v2_unreadable, True),
    ("mailbox archive: a mailbox linked out", "mbox_archive", archive_links, False),
    ("mailbox archive: a mailbox and a file without permission", "mbox_archive", archive_unreadable, True),
    ("EML tree: a folder and a file linked out", "eml", eml_links, False),
    ("EML tree: a folder without permission", "eml", eml_unreadable, True),
    ("MBOX tree: an mbox file linked out and a pipe", "mbox", mbox_links, False),
    ("MBOX tree: a file and a folder without permission", "mbox", mbox_unreadable, True),
]


def source_of(case_dir, base):
    """The --source (and --accounts) arguments of a case folder."""
    if base in ("eml", "mbox"):
        return os.path.join(case_dir, "tree"), []
    args = []
    if os.path.isdir(os.path.join(case_dir, "Library", "Accounts")):
        args = ["--accounts", os.path.join(case_dir, "Library", "Accounts")]
    return os.path.join(case_dir, "Library", "Mail"), args


def copy_base(bases, base, case_dir):
    if base == "eml":
        make_eml_tree(os.path.join(case_dir, "tree"))
    elif base == "mbox":
        make_mbox_tree(os.path.join(case_dir, "tree"))
    else:
        shutil.copytree(bases[base], case_dir, symlinks=True)
    # Readable by the ordinary user the permission cases run as.
    for dirpath, dirnames, filenames in os.walk(case_dir):
        os.chmod(dirpath, 0o755)
        for name in filenames:
            path = os.path.join(dirpath, name)
            if not os.path.islink(path):
                os.chmod(path, 0o644)


def export(tool, source, extra, fmt, out, as_user):
    os.makedirs(out, mode=0o777)
    os.chmod(out, 0o777)
    return subprocess.run((AS_NOBODY if as_user else []) +
                          [tool, "--source", source] + extra + ["--format", fmt, "--out", out, "--quiet"],
                          capture_output=True, env=ENV, timeout=900)


def main():
    tool = os.path.abspath(sys.argv[1])
    can_drop = os.geteuid() != 0 or shutil.which("setpriv") is not None
    with tempfile.TemporaryDirectory() as root:
        os.chmod(root, 0o755)
        subprocess.run(["/usr/bin/python3", APPLEMAIL_CASES, os.path.join(root, "gen"), "--only", "sample",
                        "folder_v1", "folder_v2", "mbox_archive"], check=True, stdout=subprocess.DEVNULL)
        bases = {name: os.path.join(root, "gen", name) for name in ("sample", "folder_v1", "folder_v2", "mbox_archive")}
        baseline = {}
        for index, (name, base, edit, as_user) in enumerate(CASES):
            if as_user and not can_drop:
                print("%s: skipped, no setpriv to run as an ordinary user" % name)
                continue
            as_user = as_user and os.geteuid() == 0
            case_dir = os.path.join(root, "case%02d" % index)
            copy_base(bases, base, case_dir)
            source, extra = source_of(case_dir, base)
            for fmt in FORMATS:
                if (base, fmt) in baseline:
                    continue
                proc = export(tool, source, extra, fmt, os.path.join(root, "base-%s-%s" % (base, fmt)), False)
                folder = output_folder(proc)
                check(proc.returncode in (0, 3) and folder, "%s %s unedited: exit %d %s" % (base, fmt, proc.returncode,
                                                                                          proc.stderr[-300:]))
                baseline[(base, fmt)] = count_output(folder, fmt, root) if folder else 0
            outside = os.path.join(root, "outside%02d" % index)
            os.makedirs(outside)
            os.chmod(outside, 0o755)
            lost, names, failed = edit(case_dir, source, outside)
            label = "%s%s" % (name, " (as nobody)" if as_user else "")

            listed = subprocess.run((AS_NOBODY if as_user else []) + [tool, "--source", source] + extra + ["--list"],
                                    capture_output=True, env=ENV, timeout=600)
            errors = listed.stderr.decode("utf-8", "replace")
            check(listed.returncode == 2, "%s: --list exits %d, want 2; %s" % (label, listed.returncode, errors[-300:]))
            for text in names:
                if text.startswith("/"):
                    path, _, reason = text.partition(": ")
                    check("the folder %s could not be read: %s" % (path, reason) in errors,
                          "%s: --list does not name %r: %s" % (label, text, errors[-400:]))

            for fmt in FORMATS:
                proc = export(tool, source, extra, fmt, os.path.join(case_dir, "out-" + fmt), as_user)
                folder = output_folder(proc)
                stderr = proc.stderr.decode("utf-8", "replace")
                check("Sanitizer" not in stderr and "runtime error" not in stderr,
                      "%s %s: sanitizer report %s" % (label, fmt, stderr[-600:]))
                check(proc.returncode == 2, "%s %s: exit %d, want 2; %s" % (label, fmt, proc.returncode, stderr[-300:]))
                if not folder:
                    check(False, "%s %s: no output folder" % (label, fmt))
                    continue
                log = open(os.path.join(folder, LOG), encoding="utf-8-sig", errors="replace").read()
                for text in names:
                    check(text in log, "%s %s: the log does not name %r" % (label, fmt, text))
                not_read = [l for l in log.splitlines() if "Folder not read: " in l]
                check(len(not_read) == sum(1 for t in names if t.startswith("/")),
                      "%s %s: folders not read %r, want %r" % (label, fmt, not_read, [t for t in names if t.startswith("/")]))
                if failed:
                    check(("Total number of items failed:%d" % failed) in log,
                          "%s %s: %d failed items not counted" % (label, fmt, failed))
                got = count_output(folder, fmt, root)
                want = baseline[(base, fmt)] - lost
                check(got == want, "%s %s: %d messages in the output, want %d (%d of the unedited source less %d)"
                      % (label, fmt, got, want, baseline[(base, fmt)], lost))
            # Put back what root needs to remove the case.
            for dirpath, dirnames, _ in os.walk(case_dir):
                for d in dirnames:
                    p = os.path.join(dirpath, d)
                    if not os.path.islink(p):
                        os.chmod(p, 0o755)
    return outcome("%d cases of folders and files not read" % len(CASES))


if __name__ == "__main__":
    sys.exit(main())
