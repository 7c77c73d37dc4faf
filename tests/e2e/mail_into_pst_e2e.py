#!/usr/bin/python3
"""Mail into PST and back as it came: signed messages and header and body cases that mail
programs write, each converted into a PST twice (by `corvane-dev mime2pst`, and by
`corvane-export --format pst` from an Apple Mail library holding them), then read with
pffexport and openssl and exported from the PST back to EML and MBOX by corvane-export, which
Python's email and mailbox read.

usage: mail_into_pst_e2e.py CORVANE_DEV CORVANE_EXPORT

Checked, per route:
- signed messages (S/MIME from `openssl smime -sign` with and without its preamble, LF and CRLF
  lines; PGP/MIME without a preamble): counted as written; the stored "SMIME.p7m" of the S/MIME
  ones passes `openssl smime -verify -noverify`; back in EML and MBOX the message is a
  multipart/signed whose signed part equals the source's in CRLF lines and whose text Python
  finds as the body;
- a Content-Type without '/' gives a text body; an iso-8859-1 body holding 0x93 0x94 0x80 0x96
  shows “ ” € – in pffexport and back in EML;
- adjacent ISO-2022-JP encoded words in a subject, a display name and a file name come back
  whole (no U+FFFD); an obsolete-syntax date keeps its time; an unbracketed From keeps its text
  and address; the last attachment of a message ending right after its closing boundary keeps
  its length;
- an unreadable date and a From without an address: written, counted as warnings, and named in
  the log; mime2pst answers 1 for the date, which is lost, and 0 for the name, which is kept.
"""
import base64
import email
import mailbox
import os
import re
import shutil
import subprocess
import sys
import tempfile
from email import policy
from email.utils import parsedate_to_datetime

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE]
from e2e_support import check, mime2pst_answers, outcome  # noqa: E402
import applemail_cases  # noqa: E402

ENV = dict(os.environ, TZ="UTC", LC_ALL="C.UTF-8")
TESUTO = "\u30c6\u30b9\u30c8"
JIS_TESUTO = b"\x1b$B%F%9%H\x1b(B"


def run(args, **kw):
    return subprocess.run(args, capture_output=True, env=ENV, timeout=600, **kw)


def crlf(data):
    return re.sub(rb"(?<!\r)\n", b"\r\n", data)


def jis_word(data=JIS_TESUTO):
    return "=?ISO-2022-JP?B?%s?=" % base64.b64encode(data).decode()


# ---------------------------------------------------------------------------------------------
# The sources: (name, bytes, what to check). Every one has a subject of its own, by which the
# exported messages are found again.

def signed_sources(tmp):
    key, cert = os.path.join(tmp, "key.pem"), os.path.join(tmp, "cert.pem")
    r = run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=test", "-days", "1",
             "-keyout", key, "-out", cert])
    check(r.returncode == 0, "openssl makes a key " + r.stderr.decode()[-300:])
    content = os.path.join(tmp, "content.txt")
    with open(content, "wb") as f:
        f.write(b"Content-Type: text/plain; charset=utf-8\r\n\r\nSigned text \xc3\xa4 for the reader.\r\n")
    out = []
    for preamble in (True, False):
        r = run(["openssl", "smime", "-sign", "-signer", cert, "-inkey", key, "-in", content,
                 "-from", "Signer <signer@example.org>", "-to", "bob@example.org",
                 "-subject", "Signed %s preamble" % ("with" if preamble else "without")])
        check(r.returncode == 0, "openssl smime -sign " + r.stderr.decode()[-300:])
        data = r.stdout
        if not preamble:
            data = re.sub(rb"This is an S/MIME signed message\r?\n\r?\n", b"", data, count=1)
            check(b"S/MIME signed message" not in data, "the preamble is taken out")
        for ends in ("LF", "CRLF"):
            raw = crlf(data) if ends == "CRLF" else data
            raw = raw.replace(b"preamble", b"preamble " + ends.encode(), 1)
            out.append(("signed_%s_%s" % ("pre" if preamble else "nopre", ends), raw, {"smime": True}))
    pgp = (b"From: Ann <ann@example.org>\r\nTo: bob@example.org\r\nSubject: PGP signed without preamble\r\n"
           b"Date: Mon, 07 Dec 2026 10:00:00 +0100\r\nMessage-ID: <pgp-signed@example.org>\r\nMIME-Version: 1.0\r\n"
           b"Content-Type: multipart/signed; micalg=pgp-sha256;\r\n protocol=\"application/pgp-signature\";"
           b" boundary=\"pgpsig\"\r\n\r\n"
           b"--pgpsig\r\nContent-Type: text/plain; charset=us-ascii\r\nContent-Transfer-Encoding: 7bit\r\n\r\n"
           b"Signed by PGP, as mutt writes it.\r\n\r\n--pgpsig\r\n"
           b"Content-Type: application/pgp-signature; name=\"signature.asc\"\r\n"
           b"Content-Description: OpenPGP digital signature\r\n\r\n"
           b"-----BEGIN PGP SIGNATURE-----\r\n\r\niQEzBAEBCAAdFiEEabcdefghijklmnop\r\n=abcd\r\n"
           b"-----END PGP SIGNATURE-----\r\n\r\n--pgpsig--\r\n")
    out.append(("signed_pgp_nopre", pgp, {"smime": False}))
    return out


def case_sources():
    head = ("From: Ann <ann@example.org>\r\nTo: bob@example.org\r\nMessage-ID: <%s@example.org>\r\n"
            "MIME-Version: 1.0\r\n")

    def msg(name, headers, body, date="Date: Mon, 07 Dec 2026 10:00:00 +0100\r\n", sender="Ann <ann@example.org>"):
        text = ("From: %s\r\nTo: bob@example.org\r\nMessage-ID: <%s@example.org>\r\nMIME-Version: 1.0\r\n"
                % (sender, name)) + date + headers + "\r\n"
        return (name, text.encode("latin-1") + body)

    out = [
        msg("invalid_type", "Subject: Invalid Content-Type\r\nContent-Type: application-x-gzip\r\n",
            b"The text of a part whose type cannot be read.\r\n"),
        msg("latin1_cp1252", "Subject: Latin-1 label on Windows text\r\n"
            "Content-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: 8bit\r\n",
            b"\x93Quoted\x94 costs \x80 5 \x96 caf\xe9.\r\n"),
        msg("jp_words", "Subject: Re: TEST %s %s\r\n"
            "Content-Type: multipart/mixed; boundary=\"jp\"\r\n" % (jis_word(), jis_word()),
            b"--jp\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\nJapanese words.\r\n--jp\r\n"
            b"Content-Type: application/octet-stream;\r\n name=\"" + (jis_word() + " " + jis_word() + ".txt").encode()
            + b"\"\r\nContent-Disposition: attachment;\r\n filename=\"" + (jis_word() + " " + jis_word() + ".txt").encode()
            + b"\"\r\n\r\nfile\r\n--jp--\r\n"),
        msg("obsolete_date", "Subject: Obsolete date\r\nContent-Type: text/plain\r\n", b"Dated the old way.\r\n",
            date="Date: Mon, 07 Dec 2026 09(comment):   55  :  06 -0600\r\n"),
        msg("unreadable_date", "Subject: Unreadable date\r\nContent-Type: text/plain\r\n", b"No date to read.\r\n",
            date="Date: the day after tomorrow\r\n"),
        msg("ends_after_boundary", "Subject: Ends after its boundary\r\n"
            "Content-Type: multipart/mixed; boundary=\"end\"\r\n",
            b"--end\r\nContent-Type: text/plain\r\n\r\nSee the file.\r\n--end\r\n"
            b"Content-Type: application/octet-stream; name=\"data.bin\"\r\n"
            b"Content-Disposition: attachment; filename=\"data.bin\"\r\n\r\n123456789012345678\r\n--end--"),
    ]
    # The display name in two adjacent ISO-2022-JP words, and the unbracketed senders.
    out.append((out[2][0].replace("words", "name"),
                out[2][1].replace(b"From: Ann <ann@example.org>",
                                  ("From: %s %s <taro@example.org>" % (jis_word(), jis_word())).encode())
                .replace(b"<jp_words@", b"<jp_name@").replace(b"Subject: Re: TEST", b"Subject: Name TEST")))
    for name, sender in (("unbracketed_from", "Big Bug bb@bug.com"), ("from_without_address", "Big Bug")):
        out.append(msg(name, "Subject: From %s\r\nContent-Type: text/plain\r\n" % name, b"Sender test.\r\n",
                       sender=sender))
    return [(n, b, {}) for n, b in out]


WARNED = {"unreadable_date", "from_without_address"}
LOST = {"unreadable_date"}  # (a name without an address loses nothing: mime2pst answers 0)


# ---------------------------------------------------------------------------------------------
# The routes into PST.

def library_pst(export, tmp, sources):
    lib = applemail_cases.DBLibrary(os.path.join(tmp, "lib"), 7)
    applemail_cases.write_accounts_db(os.path.join(lib.accounts_dir, "Accounts4.sqlite"), [
        (1, applemail_cases.UUID_A, "Mail", "Mail", applemail_cases.C["kInternetAccountsBundleId"], None)])
    box = lib.add_mailbox("imap://%s/INBOX" % applemail_cases.UUID_A, "V7/%s/INBOX.mbox" % applemail_cases.UUID_A)
    for name, raw, _ in sources:
        lib.add_message(box, mime=raw, message_id="%s@example.org" % name, subject=name)
    lib.write_db()
    out = os.path.join(tmp, "lib-pst")
    r = run([export, "--source", lib.root, "--format", "pst", "--out", out, "--quiet"])
    warned = len([s for s in sources if s[0] in WARNED])
    check(r.returncode == (3 if warned else 0), "library to PST: exit %d %s" % (r.returncode, r.stderr[-500:]))
    summary = summary_of(r.stdout)
    log = summary.get("Log")
    text = open(log, encoding="utf-8-sig").read() if log and os.path.exists(log) else ""
    counts = [int(x) for x in re.findall(r"Total number of items (?:processed|failed):(\d+)", text)]
    warnings = [line for line in text.splitlines() if line.startswith("WARNING : ")]
    check(counts == [len(sources) - warned, warned] and len(warnings) == warned,
          "library to PST: %d written whole, %d with warnings (log: %s, %d warnings)"
          % (len(sources) - warned, warned, counts, len(warnings)))
    lines = text.splitlines()

    def warned_in_log(subject):
        # The log shows each item's summary ("Subject : ...") and, for a warned item, a WARNING
        # line naming its file before the next item begins.
        for i, line in enumerate(lines):
            if line == "Subject : " + subject:
                for after in lines[i + 1:]:
                    if after.startswith("From : ") or after.startswith("Subject : "):
                        break
                    if after.startswith("WARNING : "):
                        return True
        return False

    for name, raw, _ in sources:
        subject = str(email.message_from_bytes(raw, policy=policy.default)["Subject"])
        named = warned_in_log(subject)
        check(named == (name in WARNED), "library to PST: %s %s in the log's warnings" %
              (name, "named" if name in WARNED else "not named"))
    folder = output_line(r.stdout)
    psts = [os.path.join(d, f) for d, _, fs in os.walk(folder or tmp) for f in fs if f.endswith(".pst")]
    check(len(psts) == 1, "library to PST: one PST (%s)" % psts)
    return psts[0] if psts else None


def mime2pst(dev, tmp, sources):
    pst = os.path.join(tmp, "mime2pst.pst")
    results = mime2pst_answers(dev, os.path.join(tmp, "src"), pst, sources, ENV)
    for name, _, _ in sources:
        want = 1 if name in LOST else 0
        check(results.get(name) == want, "mime2pst: %s answers %d (%s)" % (name, want, results.get(name)))
    return pst


def summary_of(stdout):
    out = {}
    for line in stdout.decode("utf-8", "replace").splitlines():
        label, sep, value = line.partition(": ")
        if sep:
            out.setdefault(label, value)
    return out


def output_line(stdout):
    return summary_of(stdout).get("Output folder")


# ---------------------------------------------------------------------------------------------
# What comes back.

def pffexport_messages(tmp, pst, tag):
    """{subject: message folder} of pffexport's items."""
    target = os.path.join(tmp, tag + "-pff")
    r = run(["pffexport", "-q", "-f", "all", "-m", "items", "-t", target, pst])
    check(r.returncode == 0, "%s: pffexport reads the PST %s" % (tag, r.stderr.decode()[-300:]))
    found = {}
    for d, subdirs, files in os.walk(target + ".export"):
        if "OutlookHeaders.txt" in files and "Attachments" not in os.path.relpath(d, target):
            head = open(os.path.join(d, "OutlookHeaders.txt"), encoding="utf-8", errors="replace").read()
            m = re.search(r"(?m)^Subject:\t+(.*)$", head)
            if m:
                found[m.group(1)] = d
    return found


def exported(export, tmp, pst, fmt, tag):
    """{Message-ID local part: raw message bytes} of the PST exported to EML or MBOX."""
    out = os.path.join(tmp, "%s-%s" % (tag, fmt))
    r = run([export, "--source", pst, "--format", fmt, "--out", out, "--quiet"])
    check(r.returncode == 0, "%s: PST to %s exits 0 (exit %d) %s" % (tag, fmt, r.returncode, r.stderr[-300:]))
    found = {}
    for d, _, files in os.walk(output_line(r.stdout) or out):
        for f in files:
            path = os.path.join(d, f)
            if f.endswith(".eml"):
                msgs = [open(path, "rb").read()]
            elif f.endswith(".mbox") or f == "mbox":
                msgs = [m.as_bytes() for m in mailbox.mbox(path, factory=None)]
            else:
                continue
            for raw in msgs:
                msg = email.message_from_bytes(raw, policy=policy.default)
                found[(msg["Message-ID"] or "").strip("<> ").split("@")[0]] = raw
                found[str(msg["Subject"])] = raw
    return found


def signed_part(raw):
    """The bytes of the first part of the top multipart/signed, in CRLF lines."""
    raw = crlf(raw)
    boundary = email.message_from_bytes(raw, policy=policy.compat32).get_boundary()
    if not boundary:
        return None
    delimiter = re.escape(b"--" + boundary.encode())
    m = re.search(rb"(?:^|\r\n)" + delimiter + rb"[ \t]*\r\n(.*?)\r\n" + delimiter, raw, re.S)
    return m.group(1) if m else None


def text_of(part):
    try:
        return part.get_content()
    except (LookupError, UnicodeError, KeyError):
        return None


def check_route(dev, export, tmp, pst, tag, sources):
    if not check(pst and os.path.exists(pst), "%s: the PST is written" % tag):
        return
    pff = pffexport_messages(tmp, pst, tag)
    eml = exported(export, tmp, pst, "eml", tag)
    mbox = exported(export, tmp, pst, "mbox", tag)
    for name, raw, info in sources:
        src = email.message_from_bytes(raw, policy=policy.default)
        subject = str(src["Subject"])
        where = "%s %s" % (tag, name)
        for fmt, found in (("EML", eml), ("MBOX", mbox)):
            back = found.get(name) or found.get(subject)
            if not check(back is not None, "%s: back in %s" % (where, fmt)):
                continue
            msg = email.message_from_bytes(back, policy=policy.default)
            if name.startswith("signed_"):
                check(msg.get_content_type() == "multipart/signed", "%s %s: multipart/signed (%s)"
                      % (where, fmt, msg.get_content_type()))
                want = signed_part(raw)
                check(want is not None and signed_part(back) == want, "%s %s: the signed part is the source's\n"
                      "    source %r\n    back   %r" % (where, fmt, want, signed_part(back)))
                body = msg.get_body(preferencelist=("plain",))
                want_text = text_of(src.get_body(preferencelist=("plain",)))
                check(body is not None and want_text and text_of(body).replace("\r\n", "\n") ==
                      want_text.replace("\r\n", "\n"),
                      "%s %s: Python finds the signed text as the body" % (where, fmt))
                continue
            check_case(name, msg, src, where + " " + fmt)
        folder = pff.get(subject)
        if name.startswith("signed_") and info.get("smime"):
            att = folder and os.path.join(folder, "Attachments", "1_SMIME.p7m")
            if check(att and os.path.exists(att), "%s: pffexport gives SMIME.p7m" % where):
                r = run(["openssl", "smime", "-verify", "-noverify", "-in", att, "-out", att + ".out"])
                check(r.returncode == 0, "%s: openssl smime -verify -noverify passes %s"
                      % (where, r.stderr.decode()[-300:]))
        if name == "latin1_cp1252" and check(folder, "%s: pffexport finds the message" % where):
            text = open(os.path.join(folder, "Message.txt"), encoding="utf-8-sig", errors="replace").read()
            check("\u201cQuoted\u201d costs \u20ac 5 \u2013 caf\u00e9." in text, "%s: pffexport shows the "
                  "windows-1252 characters: %r" % (where, text))
        if name == "invalid_type" and check(folder, "%s: pffexport finds the message" % where):
            check(os.path.exists(os.path.join(folder, "Message.txt")) and "cannot be read" in
                  open(os.path.join(folder, "Message.txt"), encoding="utf-8-sig").read(),
                  "%s: pffexport shows the text as the body" % where)
        head = {}
        if folder:
            for line in open(os.path.join(folder, "OutlookHeaders.txt"), encoding="utf-8", errors="replace"):
                key, sep, value = line.rstrip("\n").partition(":")
                if sep:
                    head.setdefault(key, value.strip("\t "))
        stored = {"obsolete_date": ("Client submit time", "Dec 07, 2026 15:55:06.000000000 UTC"),
                  "jp_name": ("Sent representing name", TESUTO + TESUTO),
                  "unbracketed_from": ("Sent representing email address", "bb@bug.com"),
                  "from_without_address": ("Sent representing name", "Big Bug")}
        if name in stored and check(folder, "%s: pffexport finds the message" % where):
            key, want = stored[name]
            got = head.get(key, "")
            check(got == want,
                  "%s: pffexport's %s is %r (%r)" % (where, key, want, got))
        if name == "unbracketed_from":
            check(head.get("Sent representing name") == "Big Bug bb@bug.com", "%s: the sender's name is the "
                  "field's text (%r)" % (where, head.get("Sent representing name")))
        if name == "ends_after_boundary" and check(folder, "%s: pffexport finds the message" % where):
            data = os.path.join(folder, "Attachments", "1_data.bin")
            check(os.path.exists(data) and open(data, "rb").read() == b"123456789012345678",
                  "%s: pffexport's data.bin is the 18 bytes" % where)


def check_case(name, msg, src, where):
    body = msg.get_body(preferencelist=("plain",))
    text = text_of(body) if body is not None else None
    if name == "invalid_type":
        check(text and "whose type cannot be read" in text, "%s: the text is the body (%r)" % (where, text))
    elif name == "latin1_cp1252":
        check(text and "\u201cQuoted\u201d costs \u20ac 5 \u2013 caf\u00e9." in text,
              "%s: “ ” € – in the body (%r)" % (where, text))
    elif name in ("jp_words", "jp_name"):
        subject = str(msg["Subject"])
        check("\ufffd" not in subject and subject.endswith("TEST " + TESUTO + TESUTO),
              "%s: the subject %r" % (where, subject))
        names = [p.get_filename() for p in msg.iter_attachments()]
        check(names == [TESUTO + TESUTO + ".txt"], "%s: the file name %r" % (where, names))
    elif name in ("obsolete_date", "unbracketed_from"):
        # The stored header block comes back: the field reads as the source's does.
        field = "Date" if name == "obsolete_date" else "From"
        check(str(msg[field]) == str(src[field]), "%s: %s %r as the source's %r"
              % (where, field, str(msg[field]), str(src[field])))
    elif name == "from_without_address":
        check("Big Bug" in str(msg["From"]), "%s: From keeps its text %r" % (where, str(msg["From"])))
    elif name == "ends_after_boundary":
        data = [p.get_payload(decode=True) for p in msg.iter_attachments() if p.get_filename() == "data.bin"]
        check(data == [b"123456789012345678"], "%s: data.bin is the 18 bytes (%r)" % (where, data))
    elif name == "unreadable_date":
        check(text and "No date to read." in text, "%s: the message is there" % where)


def main():
    dev, export = sys.argv[1], sys.argv[2]
    for prog in ("pffexport", "openssl"):
        if not shutil.which(prog):
            print("SKIP: %s is not installed" % prog)
            return 0
    tmp = tempfile.mkdtemp()
    try:
        sources = signed_sources(tmp) + case_sources()
        check_route(dev, export, tmp, mime2pst(dev, tmp, sources), "mime2pst", sources)
        check_route(dev, export, tmp, library_pst(export, tmp, sources), "library", sources)
    finally:
        if os.environ.get("MAIL_INTO_PST_E2E_KEEP"):
            print("kept " + tmp)
        else:
            shutil.rmtree(tmp, ignore_errors=True)
    return outcome("mail_into_pst_e2e")


if __name__ == "__main__":
    sys.exit(main())
