#!/usr/bin/python3
"""Every PST a developer command writes has a record key of its own, as the export's do.

usage: dev_pst_keys_e2e.py CORVANE_DEV

make-pst twice, mime2pst twice, pst-demo and pst-copy once each: the store's record key
(PR_RECORD_KEY, read with `corvane-dev pst-dump --props 0x21`) differs from file to file and
from the blank's (blank-pst writes the blank itself), and each of the store's entry ids (top
folder, deleted items, search root) holds its own file's key after its 4 flag bytes. pffinfo
reads each file.
"""
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE]
from e2e_support import check, outcome  # noqa: E402

PR_RECORD_KEY = "0x0ff90102"
STORE_ENTRY_IDS = ("0x35e00102", "0x35e30102", "0x35e70102")


def run(cmd):
    return subprocess.run(cmd, capture_output=True, timeout=300)


def store_keys(dev, pst):
    """The record key and the store's entry ids, as hex text."""
    out = run([dev, "pst-dump", pst, "--props", "0x21"]).stdout.decode()
    props = dict(re.findall(r"prop tag=(0x[0-9a-f]{8}) value=([0-9a-f]*)", out))
    return props.get(PR_RECORD_KEY, ""), [props.get(t, "") for t in STORE_ENTRY_IDS]


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 64
    dev = sys.argv[1]
    with tempfile.TemporaryDirectory() as tmp:
        message = os.path.join(tmp, "one.eml")
        with open(message, "wb") as f:
            f.write(b"From: Ann <ann@example.org>\r\nTo: bob@example.org\r\nSubject: key\r\n"
                    b"Date: Mon, 05 Mar 2012 14:03:09 +0100\r\nMessage-ID: <key@example.org>\r\n\r\nHello\r\n")
        written = {}
        for name, cmd in (("make-pst 1", ["make-pst"]), ("make-pst 2", ["make-pst"]),
                          ("mime2pst 1", ["mime2pst"]), ("mime2pst 2", ["mime2pst"]),
                          ("pst-demo", ["pst-demo"]), ("blank-pst", ["blank-pst"])):
            path = os.path.join(tmp, re.sub(r"\W+", "-", name) + ".pst")
            args = [dev] + cmd + [path] + ([message] if cmd == ["mime2pst"] else [])
            r = run(args)
            if check(r.returncode == 0 and os.path.exists(path), "%s: exit %d %s" % (
                    name, r.returncode, r.stderr.decode()[-300:])):
                written[name] = path
        if "make-pst 1" in written:
            path = os.path.join(tmp, "pst-copy.pst")
            r = run([dev, "pst-copy", written["make-pst 1"], path])
            if check(r.returncode == 0, "pst-copy: exit %d %s" % (r.returncode, r.stdout.decode()[-300:])):
                written["pst-copy"] = path
        keys = {}
        for name, path in written.items():
            key, ids = store_keys(dev, path)
            if not check(len(key) == 32, "%s: no 16-byte record key: %r" % (name, key)):
                continue
            keys[name] = key
            for tag, entry_id in zip(STORE_ENTRY_IDS, ids):
                check(entry_id[8:8 + len(key)] == key, "%s: the entry id %s does not hold the record key %s: %r" % (
                    name, tag, key, entry_id))
            r = run(["pffinfo", path])
            check(r.returncode == 0, "%s: pffinfo exit %d %s" % (name, r.returncode, r.stderr.decode()[-300:]))
        names = sorted(keys)
        for i, a in enumerate(names):
            for b in names[i + 1:]:
                check(keys[a] != keys[b], "%s and %s share the record key %s" % (a, b, keys[a]))
        print("record keys: %d files" % len(keys))
    return outcome()


if __name__ == "__main__":
    sys.exit(main())
