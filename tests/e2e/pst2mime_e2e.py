#!/usr/bin/python3
"""PST to MIME end to end: the CPython e-mail corpus and the generated set of mime_corpus.py go
into a PST through `corvane-dev mime2pst` and come back as EML and mbox files through
`corvane-dev pst2mime`; the Outlook-made PSTs of ../shared/fixtures/pst are converted too.

usage: pst2mime_e2e.py CORVANE_DEV

Checked:
- Python's email (policy.default) parses every EML with no defect kind the source itself does
  not show, and finds the source's subject, addresses and display names, body text, HTML, the
  attachment names with the SHA-256 of their data and the embedded messages (the comparison
  and the known differences of the malformed sources are those of mime2pst_e2e.py); the
  subject also equals the PST's own PR_SUBJECT (pst-dump);
- every EML line ends with CR LF; the mbox form reads back in Python's mailbox with one entry
  per message, in order, with the same subjects and bodies as the EML files;
- the Outlook-made PSTs: every message parses without defects and agrees with pffexport on
  subject, sender, recipients, body text and attachments.
"""
import email
import glob
import mailbox
import os
import re
import shutil
import subprocess
import sys
import tempfile
from email import policy

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import mime2pst_e2e as m2p  # noqa: E402

FIXTURE_PSTS = os.path.join(os.path.dirname(os.path.dirname(HERE)), "..", "shared", "fixtures", "pst")
FIELDS = m2p.FIELDS
# Known differences of this direction only (source file name -> reason, fields), as in mime2pst_e2e.py.
m2p.EXCEPTIONS["msg_42.txt"] = (
    "the embedded message is a multipart without any part, so its PST message has no body; a message "
    "without a body is written as one empty text/plain part, which Python reads as an empty text "
    "where it finds no text part at all in the source.", {"body"})
check = m2p.check


def run(cmd):
    return subprocess.run(cmd, capture_output=True)


def defect_kinds(msg):
    kinds = set()
    for part in msg.walk():
        kinds |= {type(d).__name__ for d in part.defects}
        for _, v in part.items():
            kinds |= {type(d).__name__ for d in getattr(v, "defects", ())}
    return kinds


def parse(path):
    return email.message_from_bytes(open(path, "rb").read(), policy=policy.default)


def pst2mime(dev, pst, out, mbox=False):
    r = run([dev, "pst2mime", pst, out] + (["--mbox"] if mbox else []))
    lines = [re.match(r"(0x[0-9a-f]+) (0x[0-9a-f]+) -> (\S+) result=(\d+)$", x)
             for x in r.stdout.decode("utf-8", "replace").splitlines()]
    return r, [(m.group(1), m.group(2), m.group(3), int(m.group(4))) for m in lines if m]


def check_round_trip(dev, tmp):
    gen = m2p.mime_corpus.write_corpus(os.path.join(tmp, "gen"))
    corpus = sorted(glob.glob(os.path.join(m2p.CPYTHON_CORPUS, "msg_*.txt")))
    if not corpus:
        print("note: the CPython e-mail corpus is missing; only the generated set is checked")
    signed, encrypted, _, _, _ = m2p.smime_messages(tmp)
    sources = corpus + gen + [signed, encrypted]
    pst = os.path.join(tmp, "round.pst")
    r = run([dev, "mime2pst", pst] + sources)
    nids = {}
    for line in r.stdout.decode("utf-8", "replace").splitlines():
        m = re.match(r"(.*) -> nid=(0x[0-9a-fA-F]+) result=(-?\d+)$", line)
        if m:
            nids[int(m.group(2), 16)] = m.group(1)
    if not check(os.path.exists(pst), "mime2pst writes the PST"):
        return
    out = os.path.join(tmp, "eml")
    r, written = pst2mime(dev, pst, out)
    check(r.returncode == 0, "pst2mime exits 0 (exit %d) %s" % (r.returncode, r.stderr.decode()[-500:]))
    by_nid = {int(n, 16): os.path.join(out, f) for _, n, f, _ in written}
    check(sorted(by_nid) == sorted(nids), "pst2mime writes one file per message (%d of %d)"
          % (len(by_nid), len(nids)))
    dump = m2p.Dump(dev, pst)
    dump.load([("props", hex(n)) for n in by_nid])
    for nid, path in sorted(by_nid.items()):
        src = nids.get(nid)
        if not src:
            continue
        name = os.path.basename(src)
        data = open(path, "rb").read()
        check(not re.search(rb"(?<!\r)\n", data) and not re.search(rb"\r(?!\n)", data),
              "%s: every line of the EML ends with CR LF" % name)
        got_msg = parse(path)
        src_msg = parse(src)
        # A rebuilt header block keeps one pair of brackets around the return path, and every
        # message has a From field.
        head = data.split(b"\r\n\r\n", 1)[0]
        check(b"Return-Path: <<" not in head and b">>" not in head.split(b"Return-Path:", 1)[-1].split(b"\r\n", 1)[0],
              "%s: Return-Path in one pair of brackets" % name)
        check(got_msg["From"] is not None or src_msg["From"] is None and src_msg["Sender"] is None,
              "%s: a From field" % name)
        if name.endswith("bounce_no_date.eml"):
            check(re.search(rb"(?m)^Return-Path: <>\r$", head) is not None,
                  "%s: the null return path stays <> (%r)" % (name, head[:200]))
        extra = defect_kinds(got_msg) - defect_kinds(src_msg)
        check(not extra, "%s: no defects beyond the source's, found %s" % (name, sorted(extra)))
        exp, got = m2p.expect(src_msg), m2p.expect(got_msg)
        # Reported without a reader's name, so the known differences of the sources apply.
        diffs = m2p.compare(exp, got, "pst2mime", FIELDS)
        m2p.report_diffs(name, [(re.sub(r"pst2mime ", "", f), e, g) for f, e, g in diffs])
        stored = m2p.ustr(dump.props(hex(nid)).get(0x0037001F))
        if stored is not None and stored[:1] == "\x01":
            stored = stored[2:]
        check((stored or None) == (got["subject"] or None) or name in m2p.EXCEPTIONS,
              "%s: subject %r equals PR_SUBJECT %r" % (name, got["subject"], stored))

    # The mbox form: one entry per message, in the order written, with the same content.
    mout = os.path.join(tmp, "mbox")
    r, entries = pst2mime(dev, pst, mout, mbox=True)
    check(r.returncode == 0, "pst2mime --mbox exits 0 (exit %d)" % r.returncode)
    boxes = sorted({f for _, _, f, _ in entries})
    check(len(boxes) == 1, "one mbox file for the one folder: %s" % boxes)
    for box in boxes:
        msgs = list(mailbox.mbox(os.path.join(mout, box), factory=None))
        order = [int(n, 16) for _, n, f, _ in entries if f == box]
        check(len(msgs) == len(order), "%s holds %d entries (%d)" % (box, len(order), len(msgs)))
        for nid, entry in zip(order, msgs):
            parsed = email.message_from_bytes(entry.as_bytes(), policy=policy.default)
            eml = m2p.expect(parse(by_nid[nid]))
            got = m2p.expect(parsed)
            name = os.path.basename(nids.get(nid, hex(nid)))
            check(entry.get_from().startswith("- "), "%s: the entry starts with a \"From - \" line" % name)
            diffs = m2p.compare(eml, got, "mbox", ("subject", "from", "to", "cc", "body", "attachments"))
            check(not diffs, "%s: the mbox entry reads as the EML file does: %s" % (name, diffs[:2]))


def check_outlook_psts(dev, tmp):
    psts = sorted(glob.glob(os.path.join(FIXTURE_PSTS, "*.pst")))
    if not psts:
        print("note: no Outlook-made PSTs in %s; skipped" % FIXTURE_PSTS)
        return
    for pst in psts:
        base = os.path.join(tmp, os.path.basename(pst))
        r, written = pst2mime(dev, pst, base + ".eml")
        check(r.returncode == 0 and written, "%s: pst2mime writes its messages (exit %d) %s"
              % (pst, r.returncode, r.stderr.decode()[-300:]))
        run(["pffexport", "-q", "-m", "all", "-t", base + ".pff", pst])
        found = []
        for d, subdirs, _ in os.walk(base + ".pff.export"):
            if "Attachments" in os.path.relpath(d, base):
                continue
            for s in sorted(subdirs):
                if re.match(r"Message\d+$", s):
                    found.append(m2p.pffexport_message(os.path.join(d, s)))
        ours = []
        for _, _, f, _ in written:
            msg = parse(os.path.join(base + ".eml", f))
            check(not defect_kinds(msg), "%s %s: parses without defects, found %s"
                  % (os.path.basename(pst), f, sorted(defect_kinds(msg))))
            ours.append((f, m2p.expect(msg)))
        check(len(found) == len(ours), "%s: as many messages as pffexport (%d, %d)"
              % (os.path.basename(pst), len(ours), len(found)))
        print("%s: %d messages compared with pffexport" % (os.path.basename(pst), len(found)))
        for pff in found:
            matches = [(f, e) for f, e in ours if (e["subject"] or None) == (pff["subject"] or None)]
            if not check(matches, "%s: a message with subject %r" % (os.path.basename(pst), pff["subject"])):
                continue
            best = min(matches, key=lambda fe: len(m2p.compare(fe[1], pff, "pffexport", FIELDS)))
            # pffexport shows no HTML for a body stored only as compressed RTF, where the converter
            # writes the HTML made from it: HTML is left out here, embedded messages included.
            fields, m2p.FIELDS = m2p.FIELDS, tuple(f for f in m2p.FIELDS if f != "html")
            try:
                diffs = m2p.compare(best[1], pff, "pffexport", m2p.FIELDS)
            finally:
                m2p.FIELDS = fields
            check(not diffs, "%s %s: agrees with pffexport: %s" % (os.path.basename(pst), best[0], diffs[:3]))


def main():
    dev = sys.argv[1]
    for prog in ("pffexport", "openssl"):
        if not shutil.which(prog):
            print("SKIP: %s is not installed" % prog)
            return 0
    tmp = tempfile.mkdtemp()
    try:
        check_round_trip(dev, tmp)
        check_outlook_psts(dev, tmp)
    finally:
        if os.environ.get("PST2MIME_E2E_KEEP"):
            print("kept " + tmp)
        else:
            shutil.rmtree(tmp, ignore_errors=True)
    for src in sorted(m2p.exceptions_met):
        print("known difference %s: %s" % (src, m2p.EXCEPTIONS[src][0]))
    return m2p.outcome("pst2mime")


if __name__ == "__main__":
    sys.exit(main())
