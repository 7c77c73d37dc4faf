#!/usr/bin/python3
"""The reasons corvane-export gives say what happened, not something else.

    wrong_reasons_e2e.py CORVANE_EXPORT

- An .emlx file of an Envelope Index library in a folder that cannot be searched (run as nobody):
  "it cannot be reached (Permission denied)", no word of a link.
- An .emlx file whose first line is not a byte count: "it is not a message file", with its path,
  never "Apple Mail has not downloaded".
- Libraries of versions 1 and 2 without an accounts folder: no "account names not found" note
  (their names never come from there); version 7 keeps it.
- --accounts naming a regular file: "is not a folder", status 66.
"""

import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE]
from e2e_support import APPLEMAIL_CASES, check, outcome  # noqa: E402

ENV = dict(os.environ, TZ="UTC", LC_ALL="C.UTF-8")
AS_NOBODY = ["setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups"]
NOTE = "account names not found"


def export(tool, library, out, accounts=None, as_user=False, env=None):
    os.makedirs(out, mode=0o777)
    os.chmod(out, 0o777)
    args = [tool, "--source", library] + (["--accounts", accounts] if accounts else []) + \
        ["--format", "mbox", "--out", out, "--quiet"]
    proc = subprocess.run((AS_NOBODY if as_user else []) + args, capture_output=True, env=env or ENV, timeout=600)
    folder = None
    for line in proc.stdout.decode("utf-8", "replace").splitlines():
        if line.startswith("Output folder: "):
            folder = line[len("Output folder: "):]
    log = ""
    if folder:
        log = open(os.path.join(folder, "Detailed Log Report.txt"), encoding="utf-8-sig", errors="replace").read()
    return proc, log


def message_files(library):
    return sorted(os.path.join(d, n) for d, _, names in os.walk(library) for n in names
                  if n.endswith(".emlx") and not n.endswith(".partial.emlx"))


def main():
    tool = os.path.abspath(sys.argv[1])
    with tempfile.TemporaryDirectory() as root:
        os.chmod(root, 0o755)
        subprocess.run(["/usr/bin/python3", APPLEMAIL_CASES, os.path.join(root, "gen"), "--only", "db_v7", "db_v1",
                        "db_v2"], check=True, stdout=subprocess.DEVNULL)
        for dirpath, dirnames, filenames in os.walk(root):
            os.chmod(dirpath, 0o755)
            for name in filenames:
                os.chmod(os.path.join(dirpath, name), 0o644)

        # An .emlx file that is no message file.
        v7 = os.path.join(root, "gen", "db_v7")
        library = os.path.join(v7, "Library", "Mail")
        accounts = os.path.join(v7, "Library", "Accounts")
        bad = next(p for p in message_files(library) if "INBOX.mbox" in p)
        original = open(bad, "rb").read()
        with open(bad, "wb") as f:
            f.write(b"Subject: no byte count\n\nThis file starts with a header, not a byte count.\n")
        proc, log = export(tool, library, os.path.join(root, "out-bad"), accounts)
        check(proc.returncode == 3, "no byte count: exit %d" % proc.returncode)
        want = ("The message file of following email cannot be read (it is not a message file: its first line is "
                "not a byte count); only the database's details are written: \n" + bad)
        check(want in log, "no byte count: the log does not say %r" % want)
        check("has not downloaded email content or attachments for following email: \n" + bad not in log,
              "no byte count: the log blames Apple Mail")
        with open(bad, "wb") as f:
            f.write(original)

        # A messages folder that cannot be searched.
        if os.geteuid() != 0 or shutil.which("setpriv"):
            folder = os.path.dirname(bad)
            os.chmod(folder, 0o644)
            proc, log = export(tool, library, os.path.join(root, "out-search"), accounts, as_user=os.geteuid() == 0)
            os.chmod(folder, 0o755)
            check(proc.returncode in (2, 3), "unsearchable folder: exit %d" % proc.returncode)
            check("(it cannot be reached (Permission denied))" in log,
                  "unsearchable folder: the log does not give the reason %r" % log[-800:])
            check("a link that leads nowhere" not in log, "unsearchable folder: the log speaks of a link")
        else:
            print("unsearchable folder: skipped, no setpriv to run as an ordinary user")

        # The accounts note, by version.
        home = os.path.join(root, "empty-home")
        os.makedirs(home)
        env = dict(ENV, HOME=home)
        for case, noted in (("db_v1", False), ("db_v2", False), ("db_v7", True)):
            library = os.path.join(root, "gen", case, "Library", "Mail")
            shutil.rmtree(os.path.join(root, "gen", case, "Library", "Accounts"), ignore_errors=True)
            proc, log = export(tool, library, os.path.join(root, "out-note-" + case), env=env)
            check(bool(log), "%s: no log; exit %d %s" % (case, proc.returncode, proc.stderr[-300:]))
            check((NOTE in log) == noted, "%s: the note %r is %s the log" % (case, NOTE, "not in" if noted else "in"))

        # --accounts naming a file.
        blocker = os.path.join(root, "a-file")
        open(blocker, "w").close()
        proc = subprocess.run([tool, "--source", os.path.join(root, "gen", "db_v7", "Library", "Mail"), "--accounts",
                               blocker, "--list"], capture_output=True, env=ENV, timeout=300)
        text = proc.stderr.decode("utf-8", "replace")
        check(proc.returncode == 66 and "the accounts folder %s is not a folder" % blocker in text,
              "--accounts naming a file: exit %d %r" % (proc.returncode, text))
    return outcome("wrong reasons")


if __name__ == "__main__":
    sys.exit(main())
