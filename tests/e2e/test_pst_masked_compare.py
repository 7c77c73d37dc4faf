#!/usr/bin/python3
"""pst_masked_compare.py on files our own binaries write.

usage: test_pst_masked_compare.py CORVANE_DEV CORVANE_EXPORT

- the generated sample library exported to PST twice, one run after the other, compares equal,
  though the raw files differ (search keys and clock times);
- two PSTs made by `corvane-dev mime2pst` from the same message compare equal; one whose
  message has another subject of the same length is reported with the subject's tag;
- a byte changed inside a data block, away from the masked values, is reported, with and without
  --props-only (it changes a property);
- a byte changed in a block's padding (no property, no row) is reported at the byte level only:
  --props-only compares equal.
"""
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE]
import pst_check  # noqa: E402
import pst_masked_compare  # noqa: E402
from e2e_support import APPLEMAIL_GEN, check, outcome  # noqa: E402

PY = "/usr/bin/python3"
SCRIPT = os.path.join(HERE, "pst_masked_compare.py")
MESSAGE = (b"From: Ada <ada@example.com>\r\nTo: Bob <bob@example.com>\r\nSubject: %s\r\n"
           b"Date: Mon, 14 Dec 2026 09:30:00 +0000\r\nMessage-ID: <m1@example.com>\r\n"
           b"Content-Type: text/plain; charset=utf-8\r\n\r\nThe figures are attached in spirit.\r\n")


def compare(dev, a, b, *options):
    r = subprocess.run([PY, SCRIPT, "--dev", dev, *options, a, b], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    return r.returncode, r.stdout.decode()


def mime2pst(dev, tmp, name, subject):
    eml = os.path.join(tmp, name + ".eml")
    with open(eml, "wb") as f:
        f.write(MESSAGE % subject)
    pst = os.path.join(tmp, name + ".pst")
    r = subprocess.run([dev, "mime2pst", pst, eml], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    check(r.returncode == 0, "mime2pst %s: %s" % (name, r.stdout.decode()))
    return pst


def sample_exports(dev, export, tmp):
    subprocess.run([PY, APPLEMAIL_GEN, tmp, "--sample"],
                   check=True, stdout=subprocess.DEVNULL)
    home = os.path.join(tmp, "sample")
    psts = []
    for out in ("first", "second"):
        r = subprocess.run([export, "--source", os.path.join(home, "Library", "Mail"), "--accounts",
                            os.path.join(home, "Library", "Accounts"), "--format", "pst", "--out",
                            os.path.join(tmp, out), "--quiet"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        check(r.returncode in (0, 3), "export %s: %d %s" % (out, r.returncode, r.stdout.decode()[-500:]))
        psts.append(os.path.join(tmp, out, "Apple Mail Export", "Apple Mail Export.pst"))
        time.sleep(1.1)  # the second run's clock times differ from the first's
    with open(psts[0], "rb") as f1, open(psts[1], "rb") as f2:
        check(f1.read() != f2.read(), "the two sample exports differ as raw bytes")
    code, out = compare(dev, *psts)
    check(code == 0 and "equal:" in out, "sample exports compare equal: %s" % out[-2000:])
    print(out.strip())


def changed_subject(dev, tmp):
    a = mime2pst(dev, tmp, "a", b"Quarterly report A")
    time.sleep(1.1)
    a2 = mime2pst(dev, tmp, "a2", b"Quarterly report A")
    b = mime2pst(dev, tmp, "b", b"Quarterly report B")
    check(os.path.getsize(a) == os.path.getsize(b), "same sizes for subjects of the same length")
    code, out = compare(dev, a, a2)
    check(code == 0, "same message twice compares equal: %s" % out)
    code, out = compare(dev, a, b)
    check(code == 1, "a changed subject is a difference (exit %d)" % code)
    check("prop tag=0x0037001f" in out, "the subject's tag is named: %s" % out)
    return a, a2


def changed_byte(dev, tmp, a, a2):
    # A byte of the message's body text, well away from search keys and times.
    f = pst_masked_compare.File(a2)
    data = bytearray(f.d)
    needle = "attached in spirit".encode("utf-16-le")
    for bid, (ib, cb, _ref) in f.c.bbt.items():
        if bid & 2:
            continue
        plain = pst_masked_compare.decode(bytes(data[ib:ib + cb]), f.crypt, bid)
        at = plain.find(needle)
        if at >= 0:
            data[ib + at] ^= 0x01
            break
    else:
        check(False, "the body text is in a data block")
        return
    changed = os.path.join(tmp, "changed.pst")
    with open(changed, "wb") as out:
        out.write(data)
    code, out = compare(dev, a, changed)
    check(code == 1, "a changed body byte is a difference (exit %d): %s" % (code, out))
    code, out = compare(dev, a, changed, "--props-only")
    check(code == 1 and "properties:" in out, "--props-only: a changed body byte is a difference (exit %d): %s"
          % (code, out))


def changed_padding(dev, tmp, a, a2):
    # A byte between a data block's end and its trailer: no reader sees it.
    f = pst_masked_compare.File(a2)
    lay = f.c.lay
    data = bytearray(f.d)
    for bid, (ib, cb, _ref) in sorted(f.c.bbt.items()):
        trailer = ib + pst_check.align(cb + lay.block_trailer_size, 64) - lay.block_trailer_size
        if trailer > ib + cb:
            data[ib + cb] ^= 0x5A
            break
    else:
        check(False, "some block has padding")
        return
    padded = os.path.join(tmp, "padded.pst")
    with open(padded, "wb") as out:
        out.write(data)
    code, out = compare(dev, a, padded)
    check(code == 1 and "bytes: offset" in out, "a changed padding byte is a byte difference (exit %d): %s" % (code, out))
    code, out = compare(dev, a, padded, "--props-only")
    check(code == 0 and "equal at the level of properties and rows" in out,
          "--props-only leaves the bytes out (exit %d): %s" % (code, out))


def main(argv):
    if len(argv) != 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    dev, export = argv[1], argv[2]
    with tempfile.TemporaryDirectory() as tmp:
        sample_exports(dev, export, os.path.join(tmp, "sample"))
        a, a2 = changed_subject(dev, tmp)
        changed_byte(dev, tmp, a, a2)
        changed_padding(dev, tmp, a, a2)
    return outcome()


if __name__ == "__main__":
    sys.exit(main(sys.argv))
