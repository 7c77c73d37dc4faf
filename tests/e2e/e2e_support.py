"""What the end-to-end drivers share: where the checkout keeps its generators, and the record of
failed checks that decides a driver's exit status.

Importing this module puts the generators' and the fixtures' folders on sys.path, so a driver
imports them by name (`import applemail_cases`, the Apple Mail test libraries). Every driver of
one process records into the same list: a driver that calls another's checks counts their
failures too.
"""
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
# Generators the product and its scripts use as well (the blank PST's seed, the sample library).
GENERATORS = os.path.join(REPO, "tools", "generators")
# Test data written by hand and the generators only tests use.
FIXTURES = os.path.join(REPO, "tests", "fixtures")
# The sample and benchmark libraries (what the scripts use), and every test library besides.
APPLEMAIL_GEN = os.path.join(GENERATORS, "applemail_gen.py")
APPLEMAIL_CASES = os.path.join(FIXTURES, "applemail_cases.py")
PST_SEED = os.path.join(GENERATORS, "pst_seed.py")

for _folder in (GENERATORS, FIXTURES):
    if _folder not in sys.path:
        sys.path.insert(0, _folder)

failures = []


def check(ok, what):
    """Records `what` as a failure unless ok, printing it at once; answers ok."""
    if not ok:
        failures.append(what)
        print("FAIL: " + what)
    return ok


def fail(what):
    check(False, what)


def outcome(label=None):
    """A driver's exit status from the checks so far: 0 and "ok", or 1 and the failure count,
    after `label: ` when one is given."""
    prefix = label + ": " if label else ""
    if failures:
        print("%sFAILED (%d failure(s))" % (prefix, len(failures)))
        return 1
    print(prefix + "ok")
    return 0



def run_on_small_disk(out, options, command, env, after=""):
    """Runs `command` with `out` a tmpfs mounted with `options` in a mount namespace of its own
    (as root, else as a user namespace's root); `after` is shell run there once the command ends,
    with $out set, its status kept. None when no such file system can be mounted here."""
    os.makedirs(out, exist_ok=True)
    script = 'mount -t tmpfs -o "$1" corvane-test "$2" || exit 99; out=$2; shift 2; "$@"; status=$?; '
    script += (after + '; ' if after else '') + 'exit $status'
    for prefix in (["unshare", "-m"], ["unshare", "-rm"]):
        try:
            proc = subprocess.run(prefix + ["sh", "-c", script, "sh", options, out] + command,
                                  capture_output=True, env=env, timeout=600)
        except FileNotFoundError:
            return None
        if proc.returncode != 99:
            return proc
    return None

def ansi_sample(dev, path):
    """Writes the ANSI sample PST (pst_seed.py --empty, filled by `corvane-dev pst-ansi-sample`)
    at path; answers what the failing step printed, or None when it was written."""
    for cmd in (["/usr/bin/python3", PST_SEED, path, "--format", "ansi", "--empty"], [dev, "pst-ansi-sample", path]):
        r = subprocess.run(cmd, capture_output=True, timeout=300)
        if r.returncode != 0:
            return (r.stdout + r.stderr).decode("utf-8", "replace")
    return None


def mime2pst_answers(dev, folder, pst, sources, env=None):
    """Writes each (name, raw bytes, ...) source as FOLDER/NAME.eml, puts them all into PST with
    `corvane-dev mime2pst` and answers its result code per name."""
    files = []
    for source in sources:
        path = os.path.join(folder, source[0] + ".eml")
        os.makedirs(folder, exist_ok=True)
        with open(path, "wb") as f:
            f.write(source[1])
        files.append(path)
    r = subprocess.run([dev, "mime2pst", pst] + files, capture_output=True, env=env, timeout=600)
    return {os.path.basename(m.group(1))[:-4]: int(m.group(2))
            for m in re.finditer(r"(?m)^(.*) -> nid=0x[0-9a-f]+ result=(-?\d+)$", r.stdout.decode())}


def applemail_library(folder, sources):
    """An Apple Mail library (version 7, one account, one mailbox) holding each (name, raw
    bytes, ...) source as a message file; answers the library's Mail folder."""
    import applemail_cases
    lib = applemail_cases.DBLibrary(folder, 7)
    applemail_cases.write_accounts_db(os.path.join(lib.accounts_dir, "Accounts4.sqlite"), [
        (1, applemail_cases.UUID_A, "Work", "work", applemail_cases.C["kInternetAccountsBundleId"], None)])
    box = lib.add_mailbox("imap://%s/INBOX" % applemail_cases.UUID_A, "V7/%s/INBOX.mbox" % applemail_cases.UUID_A)
    for number, source in enumerate(sources):
        lib.add_message(box, mime=source[1], message_id="%s.%d@corvane.test" % (source[0], number),
                        subject=source[0])
    lib.write_db()
    return lib.root
