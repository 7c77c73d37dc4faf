#!/usr/bin/python3
"""Real mail no one here wrote, through every source kind into every mail format.

usage: python_email_corpus_e2e.py CORVANE_EXPORT

Python's own e-mail test messages (libpython3.11-testsuite) go into a folder of EML files, a
folder of MBOX files (mboxrd quoting) and an Apple Mail library, each message in a folder of its
own, and each source is exported to MBOX, EML and PST (the PST exported on to EML). Python's
reading of every message written is compared with its reading of the original:

- MBOX and EML keep the message: every header field and the text read the same.
- Through PST: the subject, the sender's and recipients' addresses, the date, the text and the
  reports (multipart/report and its report type) read the same, or the item is warned in the PST export's log, or the difference is one named in
  KNOWN with why it is right.
"""
import email
import os
import re
import shutil
import subprocess
import sys
import tempfile
from email import policy

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE]
from e2e_support import check, outcome  # noqa: E402
import mail_as_mailed_e2e as table  # noqa: E402

DATA = "/usr/lib/python3.11/test/test_email/data"

# Differences through PST that are right, by message and what differs.
KNOWN = {
    # The top part is message/rfc822: the PST message holds it as an embedded message, whose
    # text is there; the outer message has none of its own.
    ("msg_11", "text"): "a top-level message/rfc822 is an embedded message",
    ("msg_46", "text"): "a top-level message/rfc822 is an embedded message",
    # A multipart/digest's parts are messages: embedded messages in the PST, each with its text.
    ("msg_28", "text"): "the digest's parts are embedded messages",
    ("msg_30", "text"): "the digest's parts are embedded messages",
    # A multipart whose boundary is missing, cut or never used: Python finds no text at all;
    # the PST keeps the whole text as the body, so nothing is lost.
    ("msg_17", "text"): "the boundary is never used: the text is kept where Python finds none",
    ("msg_25", "text"): "the boundary parameter is cut: the text is kept where Python finds none",
    ("msg_25", "reports"): "the report's boundary parameter is cut: GMime finds no parts, so it is text",
    ("msg_31", "text"): "the boundary is never used: the text is kept where Python finds none",
    ("msg_41", "text"): "the multipart has no boundary: the text is kept where Python finds none",
    # Text parts of other subtypes (text/x-one) are attachments, as mail programs show them.
    ("msg_37", "text"): "text/x-one and text/x-two are attachments of the PST message",
    # An HTML-only message: the PST's plain text is the HTML's text, without the tags; the HTML
    # body itself comes back whole.
    ("msg_40", "text"): "the plain text of an HTML body is its text without tags",
}


def messages():
    names = sorted(f[:-4] for f in os.listdir(DATA) if re.fullmatch(r"msg_\d+[a-z]?\.txt", f))
    return [(name, open(os.path.join(DATA, name + ".txt"), "rb").read()) for name in names]


def sources(tmp, corpus):
    """{kind: source path}: an EML folder, an MBOX folder and an Apple Mail library, each
    message in a folder (mailbox) named after it."""
    eml = os.path.join(tmp, "eml-source")
    box = os.path.join(tmp, "mbox-source")
    os.makedirs(box)
    for name, raw in corpus:
        os.makedirs(os.path.join(eml, name))
        with open(os.path.join(eml, name, name + ".eml"), "wb") as f:
            f.write(raw)
        with open(os.path.join(box, name + ".mbox"), "wb") as f:
            f.write(table.mboxrd([raw]))
    import applemail_cases
    lib = applemail_cases.DBLibrary(os.path.join(tmp, "applemail-source"), 7)
    applemail_cases.write_accounts_db(os.path.join(lib.accounts_dir, "Accounts4.sqlite"), [
        (1, applemail_cases.UUID_A, "Work", "work", applemail_cases.C["kInternetAccountsBundleId"], None)])
    for name, raw in corpus:
        mailbox = lib.add_mailbox("imap://%s/%s" % (applemail_cases.UUID_A, name),
                                  "V7/%s/%s.mbox" % (applemail_cases.UUID_A, name))
        lib.add_message(mailbox, mime=raw, message_id="%s@corvane.test" % name, subject=name)
    lib.write_db()
    return {"eml": eml, "mbox": box, "applemail": lib.root}


def export(tool, source, fmt, out):
    r = table.run([tool, "--source", source, "--format", fmt, "--out", out, "--quiet"])
    return r, table.summary_of(r.stdout).get("Output folder") or out


def unquoted(raw):
    """An mbox entry as Python's mailbox gives it, with the mboxrd quoting undone."""
    return re.sub(rb"(?m)^>(>*From )", rb"\1", raw)


def written_by_message(folder, corpus):
    """{message name: [raw bytes]} of what an export wrote, by the folder each lies in."""
    import mailbox
    found = {}
    for d, _, files in os.walk(folder):
        for f in files:
            path = os.path.join(d, f)
            name = next((n for n, _ in corpus if re.search(r"(^|/)%s(\.mbox)?(/|$)" % re.escape(n), path)), None)
            if name is None:
                continue
            if f.endswith(".eml"):
                found.setdefault(name, []).append(open(path, "rb").read())
            elif f.endswith(".mbox") or f == "mbox":
                mbox = mailbox.mbox(path, create=False)
                found.setdefault(name, []).extend(unquoted(mbox.get_bytes(key)) for key in mbox.keys())
                mbox.close()
    return found


def text(raw):
    msg = email.message_from_bytes(raw, policy=policy.default)
    try:
        return table.norm(table.body_text(msg))
    except Exception as e:  # Python's own reading fails: compared as such
        return "<%s>" % type(e).__name__


def addresses(raw, field):
    msg = email.message_from_bytes(raw, policy=policy.default)
    try:
        return sorted(a.addr_spec.lower() for v in msg.get_all(field, []) for a in v.addresses)
    except Exception as e:
        return "<%s>" % type(e).__name__


def summary(raw):
    msg = email.message_from_bytes(raw, policy=policy.default)
    fields = {}
    for field in ("Subject", "Date"):
        try:
            fields[field] = str(msg[field]) if field in msg else None
        except Exception as e:
            fields[field] = "<%s>" % type(e).__name__
    for field in ("From", "To", "Cc"):
        fields[field] = addresses(raw, field)
    fields["text"] = text(raw)
    # Delivery reports and read receipts, with their report types, attached messages included.
    fields["reports"] = table.reports(msg)
    return fields


def check_copies(tool, tmp, kind, source, corpus):
    for fmt in ("mbox", "eml"):
        r, folder = export(tool, source, fmt, os.path.join(tmp, "%s-%s" % (kind, fmt)))
        where = "%s to %s" % (kind, fmt)
        check(r.returncode == 0, "%s: exit %d %s" % (where, r.returncode, r.stderr[-300:]))
        written = written_by_message(folder, corpus)
        for name, raw in corpus:
            got = written.get(name, [])
            if not check(len(got) == 1, "%s %s: one message written (%d)" % (where, name, len(got))):
                continue
            check(table.header_items(got[0]) == table.header_items(raw),
                  "%s %s: Python reads the same header" % (where, name))
            check(text(got[0]) == text(raw), "%s %s: Python reads the same text" % (where, name))


def check_pst(tool, tmp, kind, source, corpus):
    r, folder = export(tool, source, "pst", os.path.join(tmp, "%s-pst" % kind))
    where = "%s to PST" % kind
    check(r.returncode in (0, 3), "%s: exit %d %s" % (where, r.returncode, r.stderr[-300:]))
    log = table.log_text(r.stdout)
    warned = {name for name, _ in corpus
              if any(re.search(r"(^|/)%s(\.mbox|\.eml)?(/|,|$| )" % re.escape(name), line)
                     for line in log.splitlines() if line.startswith("WARNING : "))}
    pst = table.pst_in(folder)
    if not pst:
        return
    r, back = export(tool, pst, "eml", os.path.join(tmp, "%s-pst-eml" % kind))
    check(r.returncode == 0, "%s, back to EML: exit %d %s" % (where, r.returncode, r.stderr[-300:]))
    written = written_by_message(back, corpus)
    differences = []
    for name, raw in corpus:
        got = written.get(name, [])
        if not check(len(got) == 1, "%s %s: one message back (%d)" % (where, name, len(got))):
            continue
        want, have = summary(raw), summary(got[0])
        for field in want:
            if want[field] == have[field]:
                continue
            if name in warned or (name, field) in KNOWN:
                differences.append((name, field))
                continue
            check(False, "%s %s: %s differs without a warning\n    want %r\n    got  %r"
                  % (where, name, field, want[field], have[field]))
    print("%s: %d differences warned or known: %s" % (where, len(differences), differences))


def main():
    tool = sys.argv[1]
    if not os.path.isdir(DATA):
        print("SKIP: %s is not here (libpython3.11-testsuite)" % DATA)
        return 77
    corpus = messages()
    tmp = tempfile.mkdtemp()
    try:
        for kind, source in sources(tmp, corpus).items():
            check_copies(tool, tmp, kind, source, corpus)
            check_pst(tool, tmp, kind, source, corpus)
    finally:
        if os.environ.get("PYTHON_EMAIL_CORPUS_E2E_KEEP"):
            print("kept " + tmp)
        else:
            shutil.rmtree(tmp, ignore_errors=True)
    return outcome("python_email_corpus_e2e")


if __name__ == "__main__":
    sys.exit(main())
