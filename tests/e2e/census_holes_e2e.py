#!/usr/bin/python3
"""The census's last holes in the stores, each a row exported through corvane-export in every
mail format, counted by independent readers against the files on disk:

    census_holes_e2e.py CORVANE_EXPORT

- An .emlx whose byte count lies (a real message file turned into CR LF, a count of 40, a count
  past its property list): the whole message is written, the property list never, status 3 with
  the count named in the log.
- An mbox file whose first line is empty (an MBOX tree, a mailbox archive, a loose file in a
  library): its messages are read as Python's mailbox reads them, status as the tree's.
- A partial .emlx in a loose "Messages" folder with its "Attachments" beside it gets its parts
  back, byte for byte, as it does in a mailbox.
- Names that differ only in case or Unicode normalisation (an index URL in NFC with its folder
  in NFD, "Inbox" for "INBOX.mbox", a listed message's file "2.EMLX"): each message written once,
  from its file, with no placeholder and nothing found elsewhere; a mailbox folder that links to
  another mailbox's is read once.
- Envelope Index rows whose mailbox its table of mailboxes does not hold, with no file in the
  library, are named on one line with their count (status 3); a row whose file is read elsewhere
  is not.
- Hidden mail (a ".Hidden.mbox" in an archive, "V2/.Hidden/Secret.mbox", ".62.emlx" in an index
  mailbox, ".7.emlx" in a version-1 mailbox) is not read, but each is named on one line with its
  message count (counted on disk; status 3); AppleDouble "._N.emlx" files are no mail, never named.
- Contacts of folders whose names come out of the safe-name helper alike ("a:b", "a?b") keep a
  folder each, as their mail does.
"""

import email
import email.policy
import os
import shutil
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE]
from e2e_support import check, outcome  # noqa: E402
from source_census_e2e import CARD, TOP, UUID_A as UUID, emlx, emlx_files, mbox_text, message, read_log, run, write  # noqa: E402
from unread_folders_e2e import count_output, output_folder  # noqa: E402

FORMATS = ("mbox", "applemail", "eml", "pst")
FIXTURES = os.environ.get("CV_SHARED_FIXTURES",
                          os.path.join(HERE, "..", "..", "..", "shared", "fixtures"))
PLIST = b'<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0"><dict><key>flags</key><integer>1</integer>' \
        b"</dict></plist>\n"
LIED = "bytes where the message has"


def crlf(data):
    return data.replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")


def lying_counts(base):
    lib = os.path.join(base, "Mail")
    box = os.path.join(lib, "Mailboxes", "In.mbox", "Messages")
    body = message("lied", 1).encode()
    write(os.path.join(box, "1.emlx"), b"40\n" + body + PLIST)
    write(os.path.join(box, "2.emlx"), b"%d\n" % (len(body) + 60) + body + PLIST)
    write(os.path.join(box, "3.emlx"), emlx(message("right", 3)))
    return {"source": lib, "messages": 3, "status": 3, "list status": 0, "names": [LIED],
            "bodies": ["Body 1.", "Body 3."], "never": ["<plist"]}


def crlf_real_message(base):
    real = os.path.join(FIXTURES, "emlx", "Messages", "11507.emlx")
    if not os.path.exists(real):
        return None
    lib = os.path.join(base, "Mail")
    box = os.path.join(lib, "Mailboxes", "In.mbox", "Messages")
    with open(real, "rb") as f:
        data = f.read()
    write(os.path.join(box, "11507.emlx"), crlf(data))
    count, rest = data.split(b"\n", 1)
    original = email.message_from_bytes(rest[:int(count)], policy=email.policy.default)
    tail = original.get_body(("plain", "html")).get_content().strip().splitlines()[-1].strip()
    return {"source": lib, "messages": 1, "status": 3, "list status": 0, "names": [LIED], "bodies": [tail],
            "never": ["<plist"]}


def blank_first_line_mbox_tree(base):
    src = os.path.join(base, "tree")
    write(os.path.join(src, "Inbox.mbox"), "\n" + mbox_text("inbox", 3))
    write(os.path.join(src, "Work", "Old.mbox"), "\r\n\n" + mbox_text("old", 2))
    return {"source": src, "messages": 5, "status": 0, "names": []}


def blank_first_line_archive(base):
    src = os.path.join(base, "archive")
    write(os.path.join(src, "Inbox.mbox", "mbox"), "\n" + mbox_text("inbox", 3))
    write(os.path.join(src, "Sent.mbox", "mbox"), mbox_text("sent", 1))
    return {"source": src, "messages": 4, "status": 0, "names": []}


def blank_first_line_in_a_library(base):
    lib = os.path.join(base, "Mail")
    write(os.path.join(lib, "Mailboxes", "In.mbox", "Messages", "1.emlx"), emlx(message("in", 1)))
    write(os.path.join(lib, "Saved", "Export"), "\n\n" + mbox_text("saved", 2))
    return {"source": lib, "messages": 3, "status": 3, "names": [os.path.join(lib, "Saved")]}


def partial_in_loose_messages(base):
    fixture = os.path.join(FIXTURES, "emlx")
    if not os.path.exists(os.path.join(fixture, "Messages", "114892.partial.emlx")):
        return None
    lib = os.path.join(base, "Mail")
    write(os.path.join(lib, "Mailboxes", "In.mbox", "Messages", "1.emlx"), emlx(message("in", 1)))
    shutil.copytree(fixture, os.path.join(lib, "Loose"))
    parts = {}
    for dirpath, _, names in os.walk(os.path.join(fixture, "Attachments")):
        for name in names:
            with open(os.path.join(dirpath, name), "rb") as f:
                parts[name] = f.read()
    return {"source": lib, "messages": 3, "status": 3, "names": [os.path.join(lib, "Loose", "Messages")],
            "parts": parts}


def index_library(base, mailboxes, version=1):
    """A library with an Envelope Index: (url, folder, messages with a file) per mailbox;
    answers the library object and its mailbox numbers."""
    import applemail_cases
    lib = applemail_cases.DBLibrary(os.path.join(base, "case"), version)
    rows = []
    for url, folder, count in mailboxes:
        rowid = lib.add_mailbox(url, folder)
        rows.append(rowid)
        for _ in range(count):
            lib.add_message(rowid)
    lib.write_db()
    return lib, rows


def index_url_nfc_folder_nfd(base):
    lib, _ = index_library(base, [("local:///R%C3%A9union", "Mailboxes/Re\u0301union.mbox", 3),
                                  ("local:///Inbox", "Mailboxes/Inbox.mbox", 1)])
    return {"source": lib.root, "messages": 4, "status": 0, "names": [], "absent": [TOP]}


def index_url_other_case(base):
    lib, _ = index_library(base, [("local:///Inbox", "Mailboxes/INBOX.mbox", 3)])
    return {"source": lib.root, "messages": 3, "status": 0, "names": [], "absent": [TOP]}


def index_file_other_case(base):
    lib, rows = index_library(base, [("local:///Inbox", "Mailboxes/Inbox.mbox", 3)])
    messages = lib.message_dir(rows[0], 2)
    os.rename(os.path.join(messages, "2.emlx"), os.path.join(messages, "2.EMLX"))
    return {"source": lib.root, "messages": 3, "status": 0, "names": [], "absent": [TOP, "Not listed by"]}


def index_mailbox_linked_to_another(base):
    lib, _ = index_library(base, [("local:///Inbox", "Mailboxes/Inbox.mbox", 3), ("local:///Alias", None, 0)])
    os.symlink("Inbox.mbox", lib.path("Mailboxes/Alias.mbox"))
    return {"source": lib.root, "messages": 3, "status": 0, "names": [], "absent": [TOP, "Not listed by"]}


def rows_of_no_mailbox(base):
    """Envelope Index rows of mailboxes its table does not hold: those without a file anywhere
    in the library are named with their count; one whose file is read elsewhere is not."""
    import sqlite3
    lib, _ = index_library(base, [("local:///Inbox", "Mailboxes/Inbox.mbox", 2)])
    for _ in range(3):
        lib.add_message(99, file="missing")
    kept = lib.add_message(98, file="missing")
    write(lib.path("Mailboxes/Gone.mbox/Messages/%d.emlx" % kept), emlx(message("gone", kept)))
    lib.write_db()
    # Counted on disk: the index's rows against the message files in the library.
    db = sqlite3.connect("file:%s?mode=ro" % lib.path(lib.db_rel), uri=True)
    orphans = db.execute("SELECT mailbox, ROWID FROM messages WHERE mailbox NOT IN "
                         "(SELECT ROWID FROM mailboxes)").fetchall()
    db.close()
    files = {int(n.split(".")[0]) for _, _, names in os.walk(lib.root) for n in names
             if n.endswith(".emlx") and n.split(".")[0].isdigit()}
    without = [rowid for box, rowid in orphans if box == 99 and rowid not in files]
    return {"source": lib.root, "messages": 2 + 1, "status": 3,
            "names": ["the Envelope Index lists %d messages in mailbox 99, which its table of mailboxes does not "
                      "hold, and the library holds no file of theirs" % len(without)],
            "absent": ["in mailbox 98"], "list names": True}


HIDDEN = 'is not read (its name begins with ".")'
APPLEDOUBLE = b"\x00\x05\x16\x07\x00\x02\x00\x00Mac OS X        "


def holds(n):
    return "it holds %d message%s" % (n, "" if n == 1 else "s")


def mbox_messages(path):
    """The messages of an mbox file, counted by Python's mailbox."""
    import mailbox
    return len(mailbox.mbox(path, create=False))


def hidden_mbox_in_archive(base):
    src = os.path.join(base, "archive")
    write(os.path.join(src, "Inbox.mbox", "mbox"), mbox_text("inbox", 2))
    write(os.path.join(src, ".Hidden.mbox", "mbox"), mbox_text("hidden", 3))
    hidden = mbox_messages(os.path.join(src, ".Hidden.mbox", "mbox"))
    return {"source": src, "messages": 2, "status": 3,
            "names": ["the hidden folder %s %s: %s" % (os.path.join(src, ".Hidden.mbox"), HIDDEN, holds(hidden))]}


def hidden_folder_in_v2(base):
    lib = os.path.join(base, "Mail")
    emlx_files(os.path.join(lib, "V2", "Mailboxes", "Inbox.mbox", UUID, "Data", "Messages"), 1, "inbox")
    os.makedirs(os.path.join(lib, "V2", "MailData"))
    secret = os.path.join(lib, "V2", ".Hidden", "Secret.mbox", UUID, "Data", "Messages")
    emlx_files(secret, 2, "secret")
    write(os.path.join(secret, "._1.emlx"), APPLEDOUBLE)
    on_disk = len([n for n in os.listdir(secret) if n.endswith(".emlx") and not n.startswith("._")])
    return {"source": lib, "messages": 1, "status": 3,
            "names": ["the hidden folder %s %s: %s" % (os.path.join(lib, "V2", ".Hidden"), HIDDEN, holds(on_disk))],
            "absent": [TOP]}


def hidden_file_in_index_mailbox(base):
    lib, rows = index_library(base, [("local:///Inbox", "Mailboxes/Inbox.mbox", 2)])
    messages = lib.message_dir(rows[0], 62)
    write(os.path.join(messages, ".62.emlx"), emlx(message("hidden", 62)))
    write(os.path.join(messages, "._1.emlx"), APPLEDOUBLE)
    return {"source": lib.root, "messages": 2, "status": 3,
            "names": ["the hidden file %s %s: %s" % (os.path.join(messages, ".62.emlx"), HIDDEN, holds(1))],
            "absent": ["._1.emlx", TOP, "Not listed by"]}


def hidden_file_in_v1_mailbox(base):
    lib = os.path.join(base, "Mail")
    box = os.path.join(lib, "Mailboxes", "In.mbox", "Messages")
    emlx_files(box, 1, "in")
    write(os.path.join(box, ".7.emlx"), emlx(message("hidden", 7)))
    write(os.path.join(box, "._1.emlx"), APPLEDOUBLE)
    return {"source": lib, "messages": 1, "status": 3,
            "names": ["the hidden file %s %s: %s" % (os.path.join(box, ".7.emlx"), HIDDEN, holds(1))],
            "absent": ["._1.emlx", TOP]}


def hidden_folder_not_listed(base):
    """A hidden folder that cannot be listed cannot be counted: named as not read, with why."""
    src = os.path.join(base, "archive")
    write(os.path.join(src, "Inbox.mbox", "mbox"), mbox_text("inbox", 2))
    locked = os.path.join(src, ".Locked")
    write(os.path.join(locked, "Old.mbox", "mbox"), mbox_text("old", 1))
    os.chmod(locked, 0)
    # Root reads a folder of mode 000: the tool then runs as nobody.
    as_nobody = os.geteuid() == 0
    if not as_nobody and os.access(locked, os.R_OK):
        os.chmod(locked, 0o755)
        return "this user reads a folder of mode 000"
    return {"source": src, "messages": 2, "status": 2, "list names": True, "as nobody": as_nobody,
            "names": ["it cannot be listed (Permission denied)"], "absent": ["the hidden folder " + locked],
            "after": lambda: os.chmod(locked, 0o755)}


def appledouble_only(base):
    """AppleDouble files are no mail: neither read nor named, in a mailbox or a hidden folder."""
    lib = os.path.join(base, "Mail")
    box = os.path.join(lib, "Mailboxes", "In.mbox", "Messages")
    emlx_files(box, 2, "in")
    write(os.path.join(box, "._1.emlx"), APPLEDOUBLE)
    write(os.path.join(box, "._2.emlx"), APPLEDOUBLE)
    write(os.path.join(lib, ".Spotlight", "._3.emlx"), APPLEDOUBLE)
    return {"source": lib, "messages": 2, "status": 0, "names": [], "absent": ["hidden", TOP]}


ROWS = [
    ("1 .emlx byte counts that lie", lying_counts),
    ("1 a real .emlx turned into CR LF", crlf_real_message),
    ("6 an MBOX tree whose files begin with empty lines", blank_first_line_mbox_tree),
    ("6 a mailbox archive whose mbox begins with an empty line", blank_first_line_archive),
    ("6 a loose mbox file beginning with empty lines in a library", blank_first_line_in_a_library),
    ("11 a partial .emlx in a loose Messages folder with its Attachments", partial_in_loose_messages),
    ("7 an index URL in NFC, its folder in NFD", index_url_nfc_folder_nfd),
    ("7 an index URL whose folder differs in case", index_url_other_case),
    ("7 a listed message whose file name differs in case", index_file_other_case),
    ("7 an index mailbox whose folder links to another mailbox's", index_mailbox_linked_to_another),
    ("3 index rows of a mailbox the index's table does not hold", rows_of_no_mailbox),
    ("4 a hidden mailbox in a mailbox archive", hidden_mbox_in_archive),
    ("4 a hidden folder of mailboxes in a version-2 library", hidden_folder_in_v2),
    ("4 a hidden message file in an index mailbox", hidden_file_in_index_mailbox),
    ("4 a hidden message file in a version-1 mailbox", hidden_file_in_v1_mailbox),
    ("4 AppleDouble files beside messages and in a hidden folder", appledouble_only),
    ("4 a hidden folder that cannot be listed", hidden_folder_not_listed),
]


def eml_messages(folder):
    for dirpath, _, names in os.walk(os.path.join(folder, "Mails")):
        for name in names:
            if name.endswith(".eml"):
                with open(os.path.join(dirpath, name), "rb") as f:
                    yield email.message_from_binary_file(f, policy=email.policy.default), f.name


def check_rows(tool, root):
    for label, make in ROWS:
        base = os.path.join(root, "row-%d" % ROWS.index((label, make)))
        os.makedirs(base)
        row = make(base)
        if row is None:
            print("%s: skipped, the shared fixtures are not here" % label)
            continue
        if isinstance(row, str):
            print("%s: skipped, %s" % (label, row))
            continue
        try:
            check_row(tool, base, label, row)
        finally:
            if "after" in row:
                row["after"]()


def check_row(tool, base, label, row):
    # --list reads no message file: what only reading one finds is the export's to say.
    want_list = row.get("list status", row["status"])
    as_nobody = row.get("as nobody", False)
    listed = run(tool, ["--source", row["source"], "--list"], as_nobody)
    check(listed.returncode == want_list, "%s: --list exits %d, want %d: %s"
          % (label, listed.returncode, want_list, listed.stderr[-400:]))
    # What the opening names of the source as a whole, --list names as the export does.
    for name in row["names"]:
        if HIDDEN in name or row.get("list names"):
            check(name in listed.stderr.decode("utf-8", "replace"), "%s: --list does not name %r" % (label, name))
    for fmt in FORMATS:
        out = os.path.join(base, "out-" + fmt)
        if as_nobody:
            os.makedirs(out)
            os.chmod(out, 0o777)
        proc = run(tool, ["--source", row["source"], "--format", fmt, "--out", out, "--quiet"], as_nobody)
        folder = output_folder(proc)
        if not check(folder is not None, "%s %s: no output folder: %s" % (label, fmt, proc.stderr[-300:])):
            continue
        check(proc.returncode == row["status"], "%s %s: exit %d, want %d: %s"
              % (label, fmt, proc.returncode, row["status"], proc.stderr[-300:]))
        got = count_output(folder, fmt, base)
        check(got == row["messages"], "%s %s: %d messages in the output, want %d"
              % (label, fmt, got, row["messages"]))
        log = read_log(folder)
        for name in row["names"]:
            check(name in log, "%s %s: the log does not name %r" % (label, fmt, name))
        for text in row.get("absent", []):
            check(text not in log, "%s %s: the log names %r" % (label, fmt, text))
        if fmt != "eml":
            continue
        messages = list(eml_messages(folder))
        texts = [msg.as_bytes(policy=email.policy.compat32).decode("utf-8", "replace") for msg, _ in messages]
        for body in row.get("bodies", []):
            check(any(body in text for text in texts), "%s: no message holds %r" % (label, body))
        for never in row.get("never", []):
            check(not any(never in text for text in texts), "%s: a message holds %r" % (label, never))
        if "parts" in row:
            found = {}
            for msg, _ in messages:
                for part in msg.walk():
                    if part.get_filename():
                        found[part.get_filename()] = part.get_payload(decode=True)
            for name, data in row["parts"].items():
                got_part = found.get(name)
                check(got_part is not None and
                      (got_part == data or got_part.replace(b"\r\n", b"\n") == data.replace(b"\r\n", b"\n")),
                      "%s: the part %s is written whole (%s bytes of %d)"
                      % (label, name, None if got_part is None else len(got_part), len(data)))


def check_contacts_folders(tool, root):
    """Cards of "a:b" and "a?b" keep a contacts folder each, as their mail folders do."""
    src = os.path.join(root, "names")
    for n, folder in enumerate(("a:b", "a?b")):
        write(os.path.join(src, folder, "card.vcf"), CARD.replace("Ann", "Card%d" % n))
        write(os.path.join(src, folder, "m.eml"), message("names", n))
    for fmt in ("eml", "mbox"):
        out = os.path.join(root, "names-" + fmt)
        proc = run(tool, ["--source", src, "--format", fmt, "--out", out, "--quiet"])
        folder = output_folder(proc)
        if not check(folder is not None and proc.returncode == 0,
                     "contacts folders %s: exit %d %s" % (fmt, proc.returncode, proc.stderr[-300:])):
            continue
        boxes = {}
        for dirpath, _, names in os.walk(os.path.join(folder, "Contacts")):
            for name in names:
                if name.endswith(".vcf"):
                    with open(os.path.join(dirpath, name), encoding="utf-8") as f:
                        boxes.setdefault(os.path.relpath(dirpath, folder), []).extend(
                            line for line in f.read().splitlines() if line.startswith("FN:"))
        check(sorted(map(sorted, boxes.values())) == [["FN:Card0 Example"], ["FN:Card1 Example"]],
              "contacts folders %s: one folder per source folder: %r" % (fmt, boxes))


def main():
    tool = os.path.abspath(sys.argv[1])
    with tempfile.TemporaryDirectory() as root:
        os.chmod(root, 0o755)
        check_rows(tool, root)
        check_contacts_folders(tool, root)
    return outcome("the census's holes in the stores")


if __name__ == "__main__":
    sys.exit(main())
