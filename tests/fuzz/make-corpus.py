#!/usr/bin/python3
"""Writes the seed corpora of the fuzz targets into corpus/<target>/ from the project's own
generators (tools/generators, tests/fixtures) and a few hand-made inputs; the same bytes on every run except
the converted PST (which holds random keys and times).

usage: make-corpus.py [CORPUS_DIR] [--blank-pst BLANK.pst] [--corvane-dev BINARY]

--blank-pst adds the blank PST of a build; --corvane-dev adds a PST that its mime2pst wrote
from three messages of the MIME corpus (attachments, an embedded message, address groups),
and to the pst_source seeds (the PST seeds again) the file of its make-pst.

PST seeds are cut after their last non-zero byte (a reader meets a file that ends early as
often as a whole one, and the fuzzer mutates the structures instead of empty space). The real
sample files of ../shared/fixtures are not copied here: run-long.sh adds them to long runs.
"""
import argparse
import os
import plistlib
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(HERE, "..", "fixtures")
GENERATORS = os.path.join(HERE, "..", "..", "tools", "generators")
sys.path[:0] = [FIXTURES, GENERATORS]
import applemail_cases  # noqa: E402
import mime_corpus  # noqa: E402


def write(directory, name, data):
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, name), "wb") as f:
        f.write(data)


def mime_messages(tmp):
    """The MIME corpus as (name, bytes), smallest first."""
    paths = mime_corpus.write_corpus(os.path.join(tmp, "mime"))
    out = []
    for p in sorted(paths):
        with open(p, "rb") as f:
            out.append((os.path.splitext(os.path.basename(p))[0], f.read()))
    return out


def pst_seeds(out, tmp, blank, dev):
    seed = os.path.join(GENERATORS, "pst_seed.py")
    files = []
    for fmt, crypt in (("unicode", 1), ("ansi", 0)):
        path = os.path.join(tmp, "%s.pst" % fmt)
        subprocess.run(["/usr/bin/python3", seed, path, "--format", fmt, "--crypt", str(crypt)], check=True)
        files.append(("seed_%s" % fmt, path))
    if blank:
        files.append(("blank", blank))
    if dev:
        path = os.path.join(tmp, "converted.pst")
        mime = os.path.join(tmp, "mime")
        subprocess.run([dev, "mime2pst", path] + [os.path.join(mime, n) for n in
                       ("08_nested_rfc822.eml", "06_text_attachment.eml", "12_groups.eml")],
                       check=True, stdout=subprocess.DEVNULL)
        files.append(("converted", path))
    for name, path in files:
        with open(path, "rb") as f:
            data = f.read().rstrip(b"\0")
        data += b"\0" * (-len(data) % 64)
        write(out, name + ".pst", data)


def pst_source_seeds(out, pst_dir, tmp, dev):
    """The PST seeds, and a make-pst file (mail, contacts, events, tasks, notes, journal)."""
    for name in sorted(os.listdir(pst_dir)):
        shutil.copyfile(os.path.join(pst_dir, name), os.path.join(out, name))
    if dev:
        path = os.path.join(tmp, "made.pst")
        subprocess.run([dev, "make-pst", path], check=True, stdout=subprocess.DEVNULL)
        with open(path, "rb") as f:
            data = f.read().rstrip(b"\0")
        data += b"\0" * (-len(data) % 64)
        write(out, "made.pst", data)


def mbox_seeds(out, messages):
    def entry(raw, date="Mon Dec  7 10:00:00 2026"):
        body = raw.replace(b"\r\n", b"\n")
        body = b"\n".join((b">" + l if l.startswith(b"From ") else l) for l in body.split(b"\n"))
        return b"From sender@corvane.test " + date.encode() + b"\n" + body.rstrip(b"\n") + b"\n\n"
    small = [m for _, m in messages if len(m) < 4000]
    write(out, "several.mbox", b"".join(entry(m) for m in small[:6]))
    write(out, "crlf.mbox", b"".join(entry(m) for m in small[6:9]).replace(b"\n", b"\r\n"))
    write(out, "quoted_from.mbox",
          b"From - Mon Dec  7 10:00:00 2026\nSubject: a\n\nFrom the start\n>From quoted\n\n"
          b"From - Mon Dec  7 10:01:00 2026\nSubject: b\n\nno line end at the end")
    write(out, "junk_before.mbox", b"junk line\n\n" + entry(small[0]))


def emlx_seeds(out, tmp):
    msgdir = os.path.join(tmp, "emlx", "Box.mbox", "Messages")
    os.makedirs(msgdir, exist_ok=True)
    variants = ["read", "bad_plist", "count_cr", "blank", "count_past_end", "emlxpart", "attachments", "missing_part"]
    for n, variant in enumerate(variants, start=1):
        name, _ = applemail_cases.write_variant(msgdir, n, variant, tmp)
        with open(os.path.join(msgdir, name), "rb") as f:
            write(out, variant + ".emlx", f.read())


def property_list_seeds(out):
    accounts = {"MailAccounts": [
        {"AccountType": "IMAPAccount", "Username": "alex", "Hostname": "imap.example.com",
         "AccountPath": "~/Library/Mail/V2/IMAP-alex@imap.example.com"},
        {"AccountType": "LocalAccount", "AccountName": "On My Mac \u00e9", "Port": 993, "SSL": True}]}
    toc = {"mailboxes": [{"type": 8, "account-id": "A-1", "path": "./IMAP-alex/INBOX.mbox"},
                         {"type": "1", "mailboxes": [{"type": 8, "path": "V3/POP"}]}]}
    import datetime
    kinds = {"real": 2.5, "negative": -42, "big": 8589934721, "data": b"\0\1bytes",
             "when": datetime.datetime(2024, 1, 1, 10, 0, 0), "no": False, "empty": [], "nested": {"a": {"b": [1]}}}
    for name, value in (("accounts", accounts), ("toc", toc), ("kinds", kinds), ("info", {"MailboxName": "Projects"})):
        write(out, name + ".xml", plistlib.dumps(value, fmt=plistlib.FMT_XML, sort_keys=False))
        write(out, name + ".bin", plistlib.dumps(value, fmt=plistlib.FMT_BINARY, sort_keys=False))
    # NUL characters in texts and keys: libplist's copying getters abort on them.
    write(out, "nul_value.xml", b'<?xml version="1.0"?><plist version="1.0"><dict><key>MailboxName</key>'
                                b'<string>Proj\0ects</string></dict></plist>')
    write(out, "nul_value.bin", plistlib.dumps({"MailboxName": "Proj\0ects\u00e9"}, fmt=plistlib.FMT_BINARY))
    write(out, "nul_key.bin", plistlib.dumps({"Mailbox\0Name\u00e9": "x"}, fmt=plistlib.FMT_BINARY))


def rtf_seeds(out):
    rtf_dir = os.path.join(FIXTURES, "rtf")
    for name in sorted(os.listdir(rtf_dir)):
        shutil.copyfile(os.path.join(rtf_dir, name), os.path.join(out, name))
    write(out, "small.rtf", b"{\\rtf1\\ansi\\ansicpg1252\\deff0{\\fonttbl{\\f0 Arial;}}{\\colortbl;\\red255\\green0\\blue0;}"
                            b"\\f0\\fs20 Hello \\b bold\\b0 , \\i italic\\i0 , \\ul under\\ulnone \\cf1 red\\par "
                            b"\\u8364? \\'e9 {\\*\\ignored x}\\line\\tab end\\par}")
    write(out, "fromhtml_small.rtf", b"{\\rtf1\\ansi\\fromhtml1 {\\*\\htmltag64 <p>}\\htmlrtf x\\htmlrtf0 text"
                                     b"{\\*\\htmltag72 </p>}\\par}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("corpus", nargs="?", default=os.path.join(HERE, "corpus"))
    ap.add_argument("--blank-pst", help="the blank PST of a build (CommonLib/pststore/blankpst/blank.pst)")
    ap.add_argument("--corvane-dev", help="a built corvane-dev (tools/corvane-dev)")
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        messages = mime_messages(tmp)
        dirs = {t: os.path.join(args.corpus, t)
                for t in ("pst", "pst_source", "mime_to_pst", "mbox", "emlx", "property_list", "rtf")}
        for d in dirs.values():
            shutil.rmtree(d, ignore_errors=True)
            os.makedirs(d)
        pst_seeds(dirs["pst"], tmp, args.blank_pst, args.corvane_dev)
        pst_source_seeds(dirs["pst_source"], dirs["pst"], tmp, args.corvane_dev)
        for name, raw in messages:
            write(dirs["mime_to_pst"], name + ".eml", raw)
        mbox_seeds(dirs["mbox"], messages)
        emlx_seeds(dirs["emlx"], tmp)
        property_list_seeds(dirs["property_list"])
        rtf_seeds(dirs["rtf"])
    return 0


if __name__ == "__main__":
    sys.exit(main())
