#!/usr/bin/python3
"""Mail through corvane-export and back, judged by Python's email and mailbox readers.

    mail_round_trip_e2e.py CORVANE_EXPORT

- A library message with a 1.5 MiB header line: the eml, mbox and applemail exports copy the
  message's bytes whole, so they end with 0, warn of nothing and hold the line; the PST export,
  written from the parsed message that lacks the line, ends with 3 and names the message.
- A table of messages in a folder of EML files (an empty message/rfc822 part, a header line
  beginning "From ", a UTF-8 address, a delivery report) into PST and from that PST back to EML
  and MBOX: every message is in the PST, the item with the part that could not be converted is
  a warning naming the message and the part, and Python reads each message of the EML and MBOX
  output as it reads the source (no phantom mbox entry, the sender of the obsolete "From  :"
  field, the address in UTF-8 without encoded words, the delivery-status part under its own
  type). The quoting of a stored "From " header line itself is checked in test_pst_to_mime.
- An MBOX exported three times in a row (MBOX source to MBOX) and a mailbox archive exported to
  an archive twice: from the first pass on, byte-identical outputs and the same folder tree; the
  archive exported again from the folder the export names keeps its tree (no Mails/Mails).
- An empty source file fails and the log names it.
"""

import email
import email.policy
import mailbox
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE]
from e2e_support import check, outcome  # noqa: E402
import applemail_cases  # noqa: E402

ENV = dict(os.environ, TZ="UTC", LC_ALL="C")
LONG_LINE = b"X-Long-Line: " + b"a" * (3 << 19)  # 1.5 MiB
POLICY = email.policy.default


def run(tool, args):
    return subprocess.run([tool] + args, capture_output=True, env=ENV, timeout=600)


def output_folder(proc):
    for line in proc.stdout.decode("utf-8", "replace").splitlines():
        if line.startswith("Output folder: "):
            return line[len("Output folder: "):]
    return None


def log_of(folder):
    path = os.path.join(folder or "", "Detailed Log Report.txt")
    return open(path, encoding="utf-8-sig").read() if os.path.isfile(path) else ""


def files_below(top):
    out = {}
    for d, _, names in os.walk(top):
        for n in names:
            p = os.path.join(d, n)
            out[os.path.relpath(p, top)] = open(p, "rb").read()
    return out


def mail_tree(folder):
    """The files of an export's Mails folder: relative path -> bytes."""
    return files_below(os.path.join(folder, "Mails")) if folder else {}


# ---- a 1.5 MiB header line ------------------------------------------------------------------

def check_long_header_line(tool, root):
    lib = applemail_cases.DBLibrary(os.path.join(root, "long"), 7)
    applemail_cases.write_accounts_db(os.path.join(lib.accounts_dir, "Accounts4.sqlite"), [
        (1, applemail_cases.UUID_A, "Work", "work", applemail_cases.C["kInternetAccountsBundleId"], None)])
    box = lib.add_mailbox("imap://%s/INBOX" % applemail_cases.UUID_A, "V7/%s/INBOX.mbox" % applemail_cases.UUID_A)
    applemail_cases.fill_plain(lib, box, 1)
    mime = applemail_cases.plain_message("long@corvane.test", ("L", "l@example.com"), "The long line",
                                       applemail_cases.BASE_TIME, "After the long line.\n")
    head, body = mime.split(b"\n\n", 1)
    mime = head + b"\n" + LONG_LINE + b"\n\n" + body
    lib.add_message(box, mime=mime, message_id="long@corvane.test", subject="The long line")
    lib.write_db()
    for fmt in ("eml", "mbox", "applemail", "pst"):
        out = os.path.join(root, "long-" + fmt)
        proc = run(tool, ["--source", lib.root, "--format", fmt, "--out", out, "--quiet"])
        folder = output_folder(proc)
        log = log_of(folder)
        if fmt == "pst":
            check(proc.returncode == 3, "long line, pst: exit %d (3 wanted)" % proc.returncode)
            warning = [l for l in log.splitlines() if l.startswith("WARNING : ")]
            check(len(warning) == 1 and warning[0].endswith(".emlx") and "left out" in log
                  and "Subject : The long line" in log,
                  "long line, pst: the log names the message and the line left out: %r" % warning)
            continue
        check(proc.returncode == 0, "long line, %s: exit %d (0 wanted) %r" % (fmt, proc.returncode, proc.stderr[-300:]))
        check("WARNING" not in log and "left out" not in log, "long line, %s: no warning in the log" % fmt)
        texts = mail_tree(folder).values()
        check(any(LONG_LINE + b"\n" in t or LONG_LINE + b"\r\n" in t for t in texts),
              "long line, %s: the line is in the output" % fmt)


# ---- header and part cases through PST and back ---------------------------------------------

DATE = b"Date: Mon, 01 Jan 2024 10:00:00 +0000\n"
CASES = {
    # name: (bytes, warned part or None)
    "empty_rfc822": (
        b"From: Alex Martin <alex@example.com>\nTo: sam@example.com\nSubject: An empty attached message\n" + DATE +
        b"Message-ID: <empty-rfc822@corvane.test>\nMIME-Version: 1.0\n"
        b"Content-Type: multipart/mixed; boundary=\"b\"\n\n"
        b"--b\nContent-Type: text/plain\n\nThe text stays.\n"
        b"--b\nContent-Type: text/html\n\n<p>The HTML stays.</p>\n"
        b"--b\nContent-Type: message/rfc822\n\n--b--\n",
        "message/rfc822"),
    "from_space_header": (
        b"From  : John Doe <john@example.com>\nTo: sam@example.com\nSubject: An obsolete From field\n" + DATE +
        b"Message-ID: <from-space@corvane.test>\n\nThe sender is in the obsolete form.\n",
        None),
    # No Date: the PST message's stored header block comes back as it is, UTF-8 addresses included.
    "utf8_address": (
        "From: J\u00f6rg M\u00fcller <j\u00f6rg@b\u00fccher.example>\nTo: Zo\u00eb <zo\u00eb@caf\u00e9.example>\n"
        "Subject: A UTF-8 address\nMessage-ID: <utf8-address@corvane.test>\nMIME-Version: 1.0\n"
        "Content-Type: text/plain; charset=utf-8\n\nAddresses in UTF-8.\n".encode("utf-8"),
        None),
    "delivery_report": (
        b"From: Mail Delivery System <MAILER-DAEMON@example.com>\nTo: alex@example.com\n"
        b"Subject: Undelivered Mail Returned to Sender\n" + DATE +
        b"Message-ID: <bounce@corvane.test>\nMIME-Version: 1.0\n"
        b"Content-Type: multipart/report; report-type=delivery-status; boundary=\"r\"\n\n"
        b"--r\nContent-Type: text/plain\n\nThe mail could not be delivered.\n"
        b"--r\nContent-Type: message/delivery-status\n\n"
        b"Reporting-MTA: dns; mail.example.com\n\n"
        b"Final-Recipient: rfc822; nobody@example.org\nAction: failed\nStatus: 5.1.1\n"
        b"--r\nContent-Type: text/rfc822-headers\n\n"
        b"From: alex@example.com\nTo: nobody@example.org\nSubject: Hello\n"
        b"--r--\n",
        None),
}


def parsed(raw):
    return email.message_from_bytes(raw, policy=POLICY)


def text_body(msg):
    part = msg.get_body(("plain",))
    return part.get_content().strip() if part is not None else None


def utf8(text):
    """Text as Python reads raw UTF-8 header bytes (kept as surrogates), made characters."""
    return text.encode("utf-8", "surrogateescape").decode("utf-8", "replace")


def reading(msg):
    """What a reader takes from a message: subject, senders, recipients, text, part types."""
    def addresses(name):
        value = msg[name]
        if value is None:
            return None
        try:
            return sorted((utf8(a.display_name), utf8(a.addr_spec)) for a in value.addresses)
        except (AttributeError, ValueError):
            return utf8(str(value))
    return {"subject": str(msg["Subject"]), "from": addresses("From"), "to": addresses("To"),
            "text": text_body(msg), "types": [p.get_content_type() for p in msg.walk()
                                               if p.get_content_type() in ("message/delivery-status",
                                                                           "text/rfc822-headers")]}


def check_part_cases(tool, root):
    src = os.path.join(root, "cases")
    os.makedirs(src)
    for name, (raw, _) in CASES.items():
        with open(os.path.join(src, name + ".eml"), "wb") as f:
            f.write(raw)
    proc = run(tool, ["--source", src, "--format", "pst", "--out", os.path.join(root, "cases-pst"), "--quiet"])
    folder = output_folder(proc)
    log = log_of(folder)
    check(proc.returncode == 3, "cases into pst: exit %d (3 wanted) %r" % (proc.returncode, proc.stderr[-300:]))
    check("Total number of items processed:%d" % (len(CASES) - 1) in log,
          "cases into pst: every other message written whole")
    for name, (_, part) in CASES.items():
        warned = [l for l in log.splitlines() if l.startswith("WARNING : ") and l.endswith(name + ".eml")]
        if part:
            check(len(warned) == 1 and re.search(r"Warning: .*%s" % re.escape(part), log) is not None,
                  "cases into pst: %s warned, naming the message and %s" % (name, part))
        else:
            check(not warned, "cases into pst: %s not warned" % name)
    pst = os.path.join(folder or "", "Apple Mail Export.pst")
    check(os.path.isfile(pst), "cases into pst: the PST is written")
    if not os.path.isfile(pst):
        return
    sources = {name: parsed(raw) for name, (raw, _) in CASES.items()}
    by_subject = {str(m["Subject"]): name for name, m in sources.items()}

    def compare(raw, how):
        msg = parsed(raw)
        name = by_subject.get(str(msg["Subject"]))
        if not check(name is not None, "%s: a message the source has: %r" % (how, msg["Subject"])):
            return None
        want, got = reading(sources[name]), reading(msg)
        if name == "from_space_header":
            # Python takes the source's obsolete "From  :" line for an envelope line; the PST
            # keeps the sender, and the output names it in a From field.
            want.pop("from")
            check(got.pop("from") == [("John Doe", "john@example.com")], "%s: the sender is kept" % how)
        check(want == got, "%s, %s: read as the source reads\n  source %r\n  output %r" % (how, name, want, got))
        return name

    eml = run(tool, ["--source", pst, "--format", "eml", "--out", os.path.join(root, "cases-eml"), "--quiet"])
    check(eml.returncode == 0, "pst to eml: exit %d %r" % (eml.returncode, eml.stderr[-300:]))
    seen = set()
    for rel, raw in mail_tree(output_folder(eml)).items():
        if rel.endswith(".eml"):
            seen.add(compare(raw, "eml " + rel))
            if b"J\xc3\xb6rg" in raw or b"=?utf-8?B?SsO2cmc" in raw:
                check(b"<j\xc3\xb6rg@b\xc3\xbccher.example>" in raw and b"<=?" not in raw,
                      "eml: the UTF-8 address stands as it is in its brackets")
    check(seen == set(CASES), "pst to eml: every message: %r" % sorted(n for n in seen if n))

    mbox_run = run(tool, ["--source", pst, "--format", "mbox", "--out", os.path.join(root, "cases-mbox"), "--quiet"])
    check(mbox_run.returncode == 0, "pst to mbox: exit %d %r" % (mbox_run.returncode, mbox_run.stderr[-300:]))
    mbox_folder = output_folder(mbox_run)
    files = [p for p in mail_tree(mbox_folder) if p.endswith(".mbox")]
    messages = []
    for rel in files:
        box = mailbox.mbox(os.path.join(mbox_folder, "Mails", rel), create=False)
        messages += [re.sub(rb"(?m)^>(>*From )", rb"\1", box.get_bytes(k)) for k in box.keys()]
        box.close()
    check(len(messages) == len(CASES), "pst to mbox: %d entries for %d messages" % (len(messages), len(CASES)))
    check({compare(m, "mbox") for m in messages} == set(CASES), "pst to mbox: every message")


# ---- round trips ------------------------------------------------------------------------------

def write_source_mbox(path):
    box = mailbox.mbox(path, create=True)
    for n in range(4):
        body = ["Line one of %d." % n, "From the middle of a line.", "", ">From quoted once."]
        if n == 2:
            body += ["", ""]  # empty lines before the separator that are the message's own
        msg = ("From: Sender %d <s%d@example.com>\nTo: r@example.com\nSubject: Pass %d\n"
               "Date: Mon, 0%d Jan 2024 10:00:00 +0000\nMessage-ID: <pass%d@corvane.test>\n\n" % (n, n, n, n + 1, n)
               + "\n".join(body) + ("\n" if n != 3 else ""))
        box.add(mailbox.mboxMessage(msg))
    box.flush()
    box.close()


def check_round_trips(tool, root):
    source = os.path.join(root, "trip", "Box.mbox")
    os.makedirs(os.path.dirname(source))
    write_source_mbox(source)
    originals = [m.as_bytes() for m in mailbox.mbox(source)]
    trees = []
    src = source
    for n in range(3):
        proc = run(tool, ["--source", src, "--format", "mbox", "--out", os.path.join(root, "trip-%d" % n), "--quiet"])
        folder = output_folder(proc)
        check(proc.returncode == 0, "mbox pass %d: exit %d %r" % (n + 1, proc.returncode, proc.stderr[-300:]))
        tree = mail_tree(folder)
        trees.append(tree)
        boxes = [p for p in tree if p.endswith(".mbox")]
        if not check(len(boxes) == 1, "mbox pass %d: one mbox file: %r" % (n + 1, sorted(tree))):
            return
        src = os.path.join(folder, "Mails", boxes[0])
        check([m.as_bytes() for m in mailbox.mbox(src)] == originals,
              "mbox pass %d: Python reads the messages of the source" % (n + 1))
    check(sorted(trees[0]) == sorted(trees[1]) == sorted(trees[2]), "mbox passes: the same tree")
    check(trees[0] == trees[1] == trees[2],
          "mbox passes: byte-identical outputs: %r" % [sum(map(len, t.values())) for t in trees])

    # A library into an archive, then that archive (the export folder it names) twice more.
    lib = applemail_cases.DBLibrary(os.path.join(root, "triplib"), 7)
    applemail_cases.write_accounts_db(os.path.join(lib.accounts_dir, "Accounts4.sqlite"), [
        (1, applemail_cases.UUID_A, "Work", "work", applemail_cases.C["kInternetAccountsBundleId"], None)])
    inbox = lib.add_mailbox("imap://%s/INBOX" % applemail_cases.UUID_A, "V7/%s/INBOX.mbox" % applemail_cases.UUID_A)
    sub = lib.add_mailbox("imap://%s/INBOX/Sub" % applemail_cases.UUID_A, "V7/%s/INBOX.mbox/Sub.mbox" % applemail_cases.UUID_A)
    applemail_cases.fill_plain(lib, inbox, 3)
    applemail_cases.fill_plain(lib, sub, 2)
    lib.write_db()
    src = lib.root
    archives = []
    for n in range(3):
        proc = run(tool, ["--source", src, "--format", "applemail", "--out", os.path.join(root, "arch-%d" % n),
                          "--quiet"])
        folder = output_folder(proc)
        check(proc.returncode == 0, "archive pass %d: exit %d %r" % (n + 1, proc.returncode, proc.stderr[-300:]))
        archives.append(mail_tree(folder))
        src = folder
    check(any(p.endswith("/mbox") for p in archives[0]), "archive: mailboxes written: %r" % sorted(archives[0]))
    check(sorted(archives[0]) == sorted(archives[1]) == sorted(archives[2]),
          "archive passes: the same tree:\n  %r\n  %r" % (sorted(archives[0]), sorted(archives[1])))
    check(archives[1] == archives[2], "archive passes: byte-identical outputs after the first")


# ---- an empty source file ---------------------------------------------------------------------

def check_empty_file(tool, root):
    src = os.path.join(root, "empty-src")
    os.makedirs(src)
    open(os.path.join(src, "empty.eml"), "wb").close()
    with open(os.path.join(src, "good.eml"), "wb") as f:
        f.write(CASES["from_space_header"][0])
    proc = run(tool, ["--source", src, "--format", "pst", "--out", os.path.join(root, "empty-out"), "--quiet"])
    log = log_of(output_folder(proc))
    check(proc.returncode == 2, "empty file: exit %d (2 wanted)" % proc.returncode)
    named = [l for l in log.splitlines() if l.startswith("ERROR") and l.rstrip().endswith("empty.eml")]
    check(len(named) == 1, "empty file: the log names it: %r" % [l for l in log.splitlines() if "ERROR" in l])


def main():
    tool = sys.argv[1]
    with tempfile.TemporaryDirectory() as root:
        check_long_header_line(tool, root)
        check_part_cases(tool, root)
        check_round_trips(tool, root)
        check_empty_file(tool, root)
    return outcome("mail_round_trip_e2e")


if __name__ == "__main__":
    sys.exit(main())
