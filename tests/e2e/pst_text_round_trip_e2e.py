#!/usr/bin/python3
"""A PST's bodies read the same from its PST copy: PST -> EML equals PST -> PST -> EML.

usage: pst_text_round_trip_e2e.py CORVANE_EXPORT CORVANE_DEV

Sources: an ANSI PST whose plain and HTML bodies are 8-bit text (tools/generators/pst_seed.py
--empty, filled by `corvane-dev pst-ansi-sample`: two messages in code page 1252, one of them
holding a third as an embedded message, and one that declares UTF-8), and the Outlook PSTs of
../shared/fixtures/pst (skipped with a message when absent). Each is exported to eml, and to pst
and that copy to eml (the copy keeps 8-bit text as UTF-16). Read with Python's email package,
every text part of every message (embedded ones included) has the same type, charset label and
decoded bytes in both exports; the HTML of the ANSI sample reads as the text it was written as.
"""
import email
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE]
from e2e_support import REPO, ansi_sample, check, outcome  # noqa: E402

FIXTURE_PSTS = os.path.join(REPO, "..", "shared", "fixtures", "pst")
ENV = dict(os.environ, TZ="UTC", LC_ALL="C.UTF-8")


def run(cmd):
    return subprocess.run(cmd, capture_output=True, timeout=600, env=ENV)


def export(tool, source, fmt, out):
    shutil.rmtree(out, ignore_errors=True)
    r = run([tool, "--source", source, "--format", fmt, "--out", out, "--quiet", "--report"])
    check(r.returncode in (0, 3), "%s to %s: exit %d %s" % (source, fmt, r.returncode, r.stderr.decode()[-300:]))
    return os.path.join(out, "Apple Mail Export")


def text_parts(folder):
    """{eml path below folder: [(type, charset, decoded bytes)] of its text parts}."""
    out = {}
    for d, _s, fs in os.walk(folder):
        for f in fs:
            if not f.endswith(".eml"):
                continue
            path = os.path.join(d, f)
            with open(path, "rb") as fp:
                m = email.message_from_binary_file(fp)
            out[os.path.relpath(path, folder)] = [
                (p.get_content_type(), p.get_content_charset(), p.get_payload(decode=True))
                for p in m.walk() if p.get_content_maintype() == "text"]
    return out


def round_trip(tool, label, source, work):
    direct = text_parts(export(tool, source, "eml", os.path.join(work, "direct")))
    copy = os.path.join(export(tool, source, "pst", os.path.join(work, "pst")), "Apple Mail Export.pst")
    again = text_parts(export(tool, copy, "eml", os.path.join(work, "again")))
    check(len(direct) > 0, "%s: no messages written" % label)
    check(sorted(direct) == sorted(again), "%s: the copy's files differ: %r / %r" % (label, sorted(direct),
                                                                                    sorted(again)))
    for name in sorted(set(direct) & set(again)):
        for i, (a, b) in enumerate(zip(direct[name], again[name])):
            check(a == b, "%s %s part %d: %r / %r" % (label, name, i, (a[0], a[1], a[2][:60]), (b[0], b[1], b[2][:60])))
        check(len(direct[name]) == len(again[name]), "%s %s: %d text parts, %d in the copy's" % (
            label, name, len(direct[name]), len(again[name])))
    return direct


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        return 64
    tool, dev = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory() as work:
        ansi = os.path.join(work, "ansi.pst")
        failure = ansi_sample(dev, ansi)
        if check(failure is None, "ANSI sample: %s" % (failure or "")[-300:]):
            parts = round_trip(tool, "ANSI sample", ansi, os.path.join(work, "ansi"))
            html = [(cs, data) for ps in parts.values() for (t, cs, data) in ps if t == "text/html"]
            # Three messages of code page 1252 (one embedded) and one of UTF-8.
            check(len(html) == 4, "ANSI sample: %d HTML parts, expected 4" % len(html))
            for charset, data in html:
                text = data.decode(charset or "ascii", "replace")
                check("Sch\u00f6ne Gr\u00fc\u00dfe" in text, "ANSI sample: HTML in %s reads %r" % (charset, text[:120]))
            check(any("\u6771\u4eac" in data.decode(cs or "ascii", "replace") for cs, data in html),
                  "ANSI sample: the UTF-8 message's HTML lost its characters")
        if os.path.isdir(FIXTURE_PSTS):
            for f in sorted(os.listdir(FIXTURE_PSTS)):
                if f.endswith(".pst"):
                    round_trip(tool, f, os.path.join(FIXTURE_PSTS, f), os.path.join(work, f))
        else:
            print("note: %s is absent; only the ANSI sample is compared" % FIXTURE_PSTS)
    return outcome()


if __name__ == "__main__":
    sys.exit(main())
