#!/usr/bin/python3
"""What corvane-export refuses, and how it names the folders it lists and writes.

    cli_choices_e2e.py CORVANE_EXPORT CORVANE_DEV

- Refusals, as a table of command lines with their exit status and message: an output folder
  that is the source or lies inside it (a library, a folder of mail files, through a link) is
  refused with 64 and nothing is written into the source; an output folder that cannot be made
  names the system's reason; an --accounts folder that is not there is refused with 66;
  options that conflict (--max-pst-gib with another format, --list with --out or --format, a
  second --source) are named with 64.
- A library without an accounts folder is exported with a note in the log, no error lines.
- Every folder --list prints is in the eml, mbox and pst output, empty ones included; with
  --skip-empty only those that hold items (or have a folder below that does). The PST is read
  back with pffexport.
- The log's closing words follow the outcome: warnings, errors, success.
- Mailboxes named with a newline or an escape sequence are listed one line each, escaped, and
  never reach the terminal or the log raw.
- Two accounts of one name (the generator's db_v4 case) are listed apart with their
  identifiers, and --folder of their shared path writes the messages of both.
"""

import json
import mailbox
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE]
from e2e_support import check, outcome  # noqa: E402
from check_applemail_source import generate  # noqa: E402

ENV = dict(os.environ, TZ="UTC", LC_ALL="C")
SQUARES = "\u25a0" * 70
CLOSINGS = {
    0: "Operation completed successfully.",
    2: "Operation completed with errors. Please look for ERROR in export log emitted above.",
    3: "Operation completed with warnings. Please look for WARNING in export log emitted above.",
}


def run(tool, args, env=None):
    prefix = []
    if args[:1] == ["--as-nobody"]:
        prefix, args = ["setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups"], args[1:]
    return subprocess.run(prefix + [tool] + args, capture_output=True, env=env or ENV, timeout=600)


def output_folder(proc):
    for line in proc.stdout.decode("utf-8", "replace").splitlines():
        if line.startswith("Output folder: "):
            return line[len("Output folder: "):]
    return None


def read_log(folder):
    return open(os.path.join(folder, "Detailed Log Report.txt"), encoding="utf-8-sig").read()


def closing_line(log):
    """The first line after the last rule of squares: how the run ended."""
    tail = log[log.rindex(SQUARES) + len(SQUARES):]
    return tail.strip().splitlines()[0]


def tree_listing(top):
    """Every path below `top`, relative, for comparing a source before and after."""
    out = []
    for base, dirs, files in os.walk(top):
        for name in dirs + files:
            path = os.path.join(base, name)
            out.append((os.path.relpath(path, top), os.lstat(path).st_size if name in files else -1))
    return sorted(out)


def write_mbox(path, subjects):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        for i, subject in enumerate(subjects):
            f.write(b"From a@example.com Mon Jan  1 00:00:00 2024\n"
                    b"From: a@example.com\nSubject: " + subject.encode() + b"\n"
                    b"Message-ID: <" + ("%s.%d@example.com" % (os.path.basename(path), i)).encode("utf-8", "replace")
                    + b">\n\nbody\n\n")


def listed(tool, source):
    proc = run(tool, ["--source", source, "--list"])
    check(proc.returncode == 0, "--list %s: exit %d %r" % (source, proc.returncode, proc.stderr[-300:]))
    return proc.stdout.decode("utf-8").splitlines()


def check_refusals(tool, root, library, accounts):
    """Each command line with its exit status and a part of its message."""
    mail_files = os.path.join(root, "mail-files")
    write_mbox(os.path.join(mail_files, "Inbox.mbox"), ["one", "two"])
    link = os.path.join(root, "link-to-library")
    os.symlink(library, link)
    blocker = os.path.join(root, "blocker")
    open(blocker, "w").close()
    lib = ["--source", library, "--accounts", accounts]
    cases = [
        # The output folder inside what is read.
        ("out inside the library", lib + ["--out", os.path.join(library, "exports")], 64,
         "cannot be inside the source"),
        ("out is the library", lib + ["--out", library + "/"], 64, "cannot be inside the source"),
        ("out inside through a link", lib + ["--out", os.path.join(link, "V7")], 64, "cannot be inside the source"),
        ("out inside a folder of mail files", ["--source", mail_files, "--out", os.path.join(mail_files, "x")], 64,
         "cannot be inside the source"),
        ("out beside the library is fine", lib + ["--list"], 0, ""),
        # An output folder that cannot be made says why.
        ("out below a file", lib + ["--out", os.path.join(blocker, "sub")], 73, "Not a directory"),
        # Accounts that are not there.
        ("missing accounts folder", ["--source", library, "--accounts", os.path.join(root, "no-such"), "--out",
                                     os.path.join(root, "never")], 66, "the accounts folder"),
        # Conflicting options.
        ("--max-pst-gib with mbox", lib + ["--format", "mbox", "--max-pst-gib", "1", "--out", root], 64,
         "--max-pst-gib conflicts with --format mbox"),
        ("--max-pst-gib with the default format", lib + ["--max-pst-gib", "1", "--out", root], 64,
         "--max-pst-gib applies to --format pst only"),
        ("--list with --out", lib + ["--list", "--out", root], 64, "--list conflicts with --out"),
        ("--list with --format", lib + ["--list", "--format", "eml"], 64, "--list conflicts with --format"),
        ("a second --source", lib + ["--source", mail_files, "--out", root], 64, "--source may be given once"),
    ]
    # Mode bits bind only an ordinary user: as root the case runs as nobody.
    locked = os.path.join(root, "locked")
    os.makedirs(locked)
    os.chmod(locked, 0o555)
    as_user = []
    if os.geteuid() == 0 and shutil.which("setpriv"):
        os.chmod(root, 0o755)
        as_user = ["--as-nobody"]
    if os.geteuid() != 0 or as_user:
        cases.append(("out in a folder this user may not write", as_user + ["--source", mail_files, "--out",
                                                                           os.path.join(locked, "x")], 73,
                      "Permission denied"))
    if os.path.isdir("/sys") and os.statvfs("/sys").f_flag & os.ST_RDONLY:
        cases.append(("out on a read-only file system", lib + ["--out", "/sys/corvane-export-test"], 73,
                      "Read-only file system"))
    before = tree_listing(library), tree_listing(mail_files)
    for name, args, status, message in cases:
        proc = run(tool, args)
        text = proc.stderr.decode("utf-8", "replace")
        check(proc.returncode == status, "%s: exit %d, expected %d %r" % (name, proc.returncode, status, text[-300:]))
        check(message in text, "%s: message %r lacks %r" % (name, text[-300:], message))
        if status != 0:
            check(output_folder(proc) is None, "%s: no output folder" % name)
    check((tree_listing(library), tree_listing(mail_files)) == before, "the refused runs wrote nothing into the source")
    check(not os.path.exists(os.path.join(blocker + "x")) and os.path.isfile(blocker), "the file in the way is kept")
    check(run(tool, lib + ["--format", "pst", "--max-pst-gib", "1", "--out", os.path.join(root, "pst-limit"),
                           "--quiet"]).returncode in (0, 3), "--max-pst-gib with --format pst is taken")


def check_no_accounts_folder(tool, root, case_dir, library):
    """A library copied without its accounts: the folders keep their identifiers, the log says so,
    and no engine error is reported."""
    shutil.rmtree(os.path.join(case_dir, "Library", "Accounts"))
    home = os.path.join(root, "empty-home")
    os.makedirs(home)
    env = dict(ENV, HOME=home)
    proc = run(tool, ["--source", library, "--format", "mbox", "--out", os.path.join(root, "out-no-accounts")], env)
    folder = output_folder(proc)
    check(proc.returncode == 3 and folder is not None, "no accounts folder: exit %d %r" % (proc.returncode,
                                                                                        proc.stderr[-300:]))
    check(b"Engine errors" not in proc.stdout and b"error line" not in proc.stderr,
          "no accounts folder: no engine error %r %r" % (proc.stdout[-300:], proc.stderr[-300:]))
    if folder:
        log = read_log(folder)
        check("account names not found: folders are named by their identifiers" in log,
              "no accounts folder: the log notes it")
        check("ERROR" not in log, "no accounts folder: no ERROR in the log")
        check(not os.path.exists(os.path.join(folder, "Engine Errors.txt")), "no accounts folder: no engine errors file")


def output_paths(fmt, folder):
    """The folder paths an export wrote, as "/A/B/", whatever the format keeps them as."""
    paths = set()
    if fmt == "pst":
        pst = os.path.join(folder, "Apple Mail Export.pst")
        target = os.path.join(os.path.dirname(folder), "pffexport")
        proc = subprocess.run(["pffexport", "-q", "-t", target, pst], capture_output=True, timeout=600)
        check(proc.returncode == 0, "pffexport of %s: %r" % (pst, proc.stderr[-300:]))
        top = os.path.join(target + ".export", "Top of Personal Folders")
        item_dirs = ("Message", "Appointment", "Contact", "Task", "Note", "Activity", "Meeting")
        for base, dirs, _ in os.walk(top):
            for d in dirs:
                if not d.startswith(item_dirs) or not d[-5:].isdigit():
                    paths.add("/" + os.path.relpath(os.path.join(base, d), top) + "/")
            dirs[:] = [d for d in dirs if not (d.startswith(item_dirs) and d[-5:].isdigit())]
        return paths
    for kind in ("Mails", "Contacts", "Calendar", "Tasks", "Notes"):
        top = os.path.join(folder, kind)
        for base, dirs, files in os.walk(top):
            for d in dirs:
                paths.add("/" + os.path.relpath(os.path.join(base, d), top) + "/")
            for f in files:
                if fmt == "mbox" and f.endswith(".mbox"):
                    paths.add("/" + os.path.relpath(os.path.join(base, f[:-5]), top) + "/")
    return paths


def check_empty_folders(tool, dev, root):
    """Every listed folder is written, empty ones included (a folder whose items the output does
    not take stays out with them); --skip-empty leaves out those without items. Sources: a
    folder of mbox files with empty ones, and the make-pst file."""
    boxes = os.path.join(root, "boxes")
    write_mbox(os.path.join(boxes, "Inbox.mbox"), ["in"])
    write_mbox(os.path.join(boxes, "Work", "Current.mbox"), ["now"])
    for empty in ("Empty.mbox", os.path.join("Work", "Old.mbox")):
        open(os.path.join(boxes, empty), "wb").close()
    pst = os.path.join(root, "made.pst")
    made = subprocess.run([dev, "make-pst", pst], capture_output=True, timeout=600)
    check(made.returncode == 0, "make-pst: %r" % made.stderr[-300:])
    for source, empty in ((boxes, {"/Empty/", "/Work/Old/"}), (pst, {"/Deleted Items/"})):
        lines = listed(tool, source)
        counts = {l.split("\t")[0]: int(l.split("\t")[1]) for l in lines}
        check(empty <= set(counts) and all(counts[p] == 0 for p in empty),
              "%s: the empty folders are listed: %r" % (source, lines))
        for fmt in ("eml", "mbox", "pst"):
            for skip in (False, True):
                name = "%s to %s%s" % (os.path.basename(source), fmt, " --skip-empty" if skip else "")
                out = os.path.join(root, "empty-%s-%s-%d" % (os.path.basename(source), fmt, skip))
                proc = run(tool, ["--source", source, "--format", fmt, "--out", out, "--quiet"]
                           + (["--skip-empty"] if skip else []))
                folder = output_folder(proc)
                check(proc.returncode in (0, 3) and folder, "%s: exit %d %r" % (name, proc.returncode,
                                                                               proc.stderr[-300:]))
                if not folder:
                    continue
                written = output_paths(fmt, folder)
                wanted = set(counts) - {"/"} - (empty if skip else set())
                # Journal entries have no place in mail files: their folder stays out with them.
                if fmt != "pst":
                    wanted -= {"/Journal/"}
                # The blank PST has a "Deleted Items" of its own: only the others show --skip-empty there.
                left_out = empty - ({"/Deleted Items/"} if fmt == "pst" else set())
                check(wanted <= written, "%s: folders not written: %r" % (name, sorted(wanted - written)))
                if skip:
                    check(not (left_out & written), "%s: empty folders written: %r" % (name, sorted(left_out & written)))
                if fmt == "mbox" and not skip:
                    for p in empty - {"/Deleted Items/"}:
                        box = os.path.join(folder, "Mails", p.strip("/") + ".mbox")
                        check(os.path.isfile(box) and len(mailbox.mbox(box, create=False)) == 0,
                              "%s: %s is an empty mbox file" % (name, p))


def check_closing_words(tool, root, library, accounts, pst):
    """The log's closing line follows the outcome."""
    runs = [
        ("the sample (placeholders)", ["--source", library, "--accounts", accounts, "--format", "mbox"], 3),
        ("a failed item", ["--source", pst, "--format", "pst", "--test-fail-item", "1"], 2),
        ("a whole success", ["--source", os.path.join(root, "boxes"), "--format", "eml"], 0),
    ]
    for i, (name, args, status) in enumerate(runs):
        proc = run(tool, args + ["--out", os.path.join(root, "closing-%d" % i), "--quiet"])
        folder = output_folder(proc)
        check(proc.returncode == status and folder, "%s: exit %d, expected %d" % (name, proc.returncode, status))
        if folder:
            log = read_log(folder)
            check(closing_line(log) == CLOSINGS[status], "%s: closing %r" % (name, closing_line(log)))
            marker = {2: "ERROR", 3: "WARNING"}.get(status)
            if marker:
                check(any(l.startswith(marker) for l in log.splitlines()), "%s: a line starts with %s" % (name, marker))


def check_control_names(tool, root):
    """Names with a newline, a carriage return and an escape sequence stay on one line, escaped."""
    hostile = os.path.join(root, "hostile")
    names = {"In\nbox": "In\\nbox", "\x1b[31mRed": "\\x1b[31mRed", "Car\rriage": "Car\\rriage"}
    for raw in names:
        write_mbox(os.path.join(hostile, raw + ".mbox"), ["hello"])
    lines = listed(tool, hostile)
    shown = sorted(l.split("\t")[0] for l in lines)
    check(shown == sorted("/%s/" % s for s in names.values()), "--list escapes the names: %r" % lines)
    check(all(l.count("\t") == 1 for l in lines), "--list: one path and one count per line")
    out = os.path.join(root, "out-hostile")
    proc = run(tool, ["--source", hostile, "--format", "mbox", "--out", out, "--report", "--progress"])
    folder = output_folder(proc)
    check(proc.returncode == 0 and folder, "hostile names: exit %d %r" % (proc.returncode, proc.stderr[-300:]))
    check(b"\x1b" not in proc.stdout + proc.stderr, "hostile names: no escape character on the terminal")
    if folder:
        log = read_log(folder)
        check("\x1b" not in log and "In\nbox" not in log and "Car\rriage" not in log, "hostile names: none raw in the log")
        for s in names.values():
            check("Begin processing Folder: /%s/" % s in log, "hostile names: %s named in the log" % s)
    # The escaped path names the folder for --folder as it does in the list.
    one = run(tool, ["--source", hostile, "--format", "mbox", "--folder", "/In\\nbox/", "--out",
                     os.path.join(root, "out-hostile-one"), "--quiet"])
    check(one.returncode == 0, "--folder of an escaped path: exit %d %r" % (one.returncode, one.stderr[-300:]))


def check_same_named_accounts(tool, root):
    """db_v4: two accounts named jane.doe@example.com."""
    generate(root, ["db_v4"])
    case_dir = os.path.join(root, "db_v4")
    expected = json.load(open(os.path.join(case_dir, "expected.json"), encoding="utf-8"))
    library = os.path.join(case_dir, expected["library"])
    accounts = os.path.join(case_dir, expected["accounts_dir"])
    proc = run(tool, ["--source", library, "--accounts", accounts, "--list"])
    lines = proc.stdout.decode("utf-8").splitlines()
    accounts_lines = [l.split("\t") for l in lines if l.split("\t")[0] == "/jane.doe@example.com/"]
    check(len(accounts_lines) == 2 and all(len(f) == 3 for f in accounts_lines)
          and accounts_lines[0][2] != accounts_lines[1][2],
          "db_v4: both accounts listed with their identifiers: %r" % lines)
    inbox = [l.split("\t") for l in lines if l.split("\t")[0] == "/jane.doe@example.com/INBOX/"]
    check(len(inbox) == 2 and sorted(int(f[1]) for f in inbox) == [2, 4], "db_v4: both INBOX lines: %r" % inbox)
    shared = ("/jane.doe@example.com/", "/jane.doe@example.com/INBOX/")
    check(all(len(l.split("\t")) == 2 for l in lines if l.split("\t")[0] not in shared),
          "db_v4: folders of a path of their own have no identifier column")
    out = os.path.join(root, "out-v4")
    one = run(tool, ["--source", library, "--accounts", accounts, "--folder", "/jane.doe@example.com/", "--format",
                     "eml", "--out", out, "--quiet"])
    folder = output_folder(one)
    check(one.returncode == 0 and folder, "db_v4 --folder: exit %d %r" % (one.returncode, one.stderr[-300:]))
    if folder:
        emls = [f for _, _, files in os.walk(folder) for f in files if f.endswith(".eml")]
        check(len(emls) == 13, "db_v4 --folder of the shared account path: %d messages of 13" % len(emls))
    # The identifier --list shows names just that one folder.
    for path, count, identifier in [f for f in inbox if len(f) == 3]:
        out = os.path.join(root, "out-v4-" + identifier)
        by_id = run(tool, ["--source", library, "--accounts", accounts, "--folder", identifier, "--format", "eml",
                           "--out", out, "--quiet"])
        folder = output_folder(by_id)
        emls = [f for _, _, files in os.walk(folder or out) for f in files if f.endswith(".eml")]
        check(by_id.returncode == 0 and len(emls) == int(count),
              "db_v4 --folder %s: exit %d, %d messages of %s" % (identifier, by_id.returncode, len(emls), count))


def main():
    tool, dev = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory(prefix="cv-choices-") as root:
        generate(root, ["sample"])
        case_dir = os.path.join(root, "sample")
        expected = json.load(open(os.path.join(case_dir, "expected.json"), encoding="utf-8"))
        library = os.path.join(case_dir, expected["library"])
        accounts = os.path.join(case_dir, expected["accounts_dir"])
        check_refusals(tool, root, library, accounts)
        check_empty_folders(tool, dev, root)
        check_closing_words(tool, root, library, accounts, os.path.join(root, "made.pst"))
        check_control_names(tool, root)
        check_same_named_accounts(tool, root)
        check_no_accounts_folder(tool, root, case_dir, library)
    return outcome("cli_choices_e2e")


if __name__ == "__main__":
    sys.exit(main())
