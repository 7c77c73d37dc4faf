#!/usr/bin/python3
"""Nothing left behind in a source: what no reader of a source takes is read or named.

    source_census_e2e.py CORVANE_EXPORT

- The census: a version-1 library (mailboxes read through their folders) that also holds, in a
  folder no mailbox reader looks at, one file of each kind (.emlx, .eml, an mbox file without
  extension, .vcf, .ics) and a forwarded .eml below a message's Attachments folder. --list and
  every export name each file's folder with its path (status 3), the messages are in the output
  as Python's mailbox and email readers (readpst for PST) count them, the card and the event
  too, and the attachment is no item of its own. As nobody, a folder there that cannot be listed
  is named under "Folders not read" (status 2) with the mail still written.
- Ordinary libraries (every generated case the census has no business with) gain nothing:
  --list prints no folder of the census and no warning of it.
- The shapes a source's readers do not expect, each a row of one table, in every mail format:
  what independent readers count in the output against the message files and index rows on
  disk: equal, with the run's status (the same for --list) as the row says, every folder found
  named in the log (and every file a row names, once), and --list's counts where the row gives
  them. Among them the message files of an index mailbox that the index does not list: read in
  that mailbox, never in a folder of the census.
"""

import email
import email.policy
import json
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE]
from e2e_support import APPLEMAIL_CASES, check, outcome  # noqa: E402
from unread_folders_e2e import AS_NOBODY, count_output, output_folder  # noqa: E402

ENV = dict(os.environ, TZ="UTC", LC_ALL="C.UTF-8")
FORMATS = ("mbox", "applemail", "eml", "pst")
LOG = "Detailed Log Report.txt"
TOP = "/Found elsewhere in the source/"
WARNING = "found where no other reader of the source looks (%s): read as a folder of its own"


def message(folder, n):
    return ("From: Sender <s%d@example.org>\nTo: someone@example.org\nSubject: %s %d\n"
            "Date: Tue, 15 Dec 2026 10:%02d:00 +0000\nMessage-ID: <%s.%d@example.org>\n\nBody %d.\n"
            % (n, folder, n, n % 60, folder, n, n))


def emlx(text):
    data = text.encode("utf-8")
    return b"%d\n" % len(data) + data + (b'<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0">'
                                         b"<dict><key>flags</key><integer>0</integer></dict></plist>\n")


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode("utf-8"))


def mbox_text(folder, count):
    return "".join("From s%d@example.org Tue Dec 15 10:00:00 2026\n" % n + message(folder, n) + "\n"
                   for n in range(count))


CARD = "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Ann Example\r\nN:Example;Ann;;;\r\nEMAIL:ann@example.org\r\nEND:VCARD\r\n"
EVENT = ("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Corvane//Test//EN\r\nBEGIN:VEVENT\r\n"
         "UID:meeting-1@example.org\r\nDTSTAMP:20261215T100000Z\r\nDTSTART:20261216T100000Z\r\n"
         "DTEND:20261216T110000Z\r\nSUMMARY:Meeting\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n")


def run(tool, args, as_nobody=False):
    return subprocess.run((AS_NOBODY if as_nobody else []) + [tool] + args, capture_output=True, env=ENV, timeout=600)


def listed_lines(proc):
    return dict(line.split("\t")[:2] for line in proc.stdout.decode("utf-8", "replace").splitlines())


def read_log(folder):
    with open(os.path.join(folder, LOG), encoding="utf-8-sig") as f:
        return f.read()


def count_cards_and_events(folder):
    cards = events = 0
    for dirpath, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(dirpath, name)
            if name.endswith(".vcf"):
                cards += open(path, encoding="utf-8").read().count("BEGIN:VCARD")
            elif name.endswith(".ics"):
                events += open(path, encoding="utf-8").read().count("BEGIN:VEVENT")
    return cards, events


# ---------------------------------------------------------------------------------------------
# The census of one file of each kind

def make_census_library(root):
    """A version-1 library of one mailbox (2 messages, one with a forwarded .eml among its
    attachments) and, in Stray/, a file of each kind no mailbox reader looks at: answers the
    library, the folders found (path below the library, as --list shows it, messages) and the
    messages on disk."""
    lib = os.path.join(root, "Library", "Mail")
    inbox = os.path.join(lib, "Mailboxes", "Inbox.mbox")
    for n in range(1, 3):
        write(os.path.join(inbox, "Messages", "%d.emlx" % n), emlx(message("inbox", n)))
    write(os.path.join(inbox, "Attachments", "1", "2", "forwarded.eml"), message("forwarded", 1))
    stray = os.path.join(lib, "Stray")
    write(os.path.join(stray, "Messages", "7.emlx"), emlx(message("stray-emlx", 7)))
    write(os.path.join(stray, "saved.eml"), message("stray-eml", 1))
    write(os.path.join(stray, "Old mail"), mbox_text("stray-mbox", 3))
    write(os.path.join(stray, "people.vcf"), CARD)
    write(os.path.join(stray, "dates.ics"), EVENT)
    write(os.path.join(stray, "notes.txt"), "not mail\n")
    found = [(os.path.join(stray, "Messages"), TOP + "Stray/Messages/", 1),
             (stray, TOP + "Stray/", 3),
             (os.path.join(stray, "Old mail"), TOP + "Stray/Old mail/", 3)]
    return lib, found, 2 + 1 + 1 + 3


def check_census(tool, root):
    lib, found, messages = make_census_library(os.path.join(root, "census"))
    listed = run(tool, ["--source", lib, "--list"])
    lines = listed_lines(listed)
    errors = listed.stderr.decode("utf-8", "replace")
    check(listed.returncode == 3, "census: --list exits %d, want 3: %s" % (listed.returncode, errors[-400:]))
    for path, shown, count in found:
        check(lines.get(shown) == str(count), "census: --list shows %s as %r, want %d" % (shown, lines.get(shown), count))
        check((WARNING % path) in errors, "census: --list does not name %s: %s" % (path, errors[-600:]))
    # The card and the event are in the folder of the .eml file: one line, every kind counted.
    check(lines.get(TOP + "Stray/") == "3", "census: --list counts Stray/ as %r, want 3" % lines.get(TOP + "Stray/"))
    check(not any("Attachments" in p for p in lines), "census: an attachment is listed as a folder: %r" % lines)
    for path, _, _ in found:
        check(errors.count(WARNING % path) == 1, "census: %s is not named once: %s" % (path, errors))
    for fmt in FORMATS:
        out = os.path.join(root, "census-" + fmt)
        proc = run(tool, ["--source", lib, "--format", fmt, "--out", out, "--quiet"])
        folder = output_folder(proc)
        if not check(folder is not None, "census %s: no output folder: %s" % (fmt, proc.stderr[-300:])):
            continue
        check(proc.returncode == 3, "census %s: exit %d, want 3: %s" % (fmt, proc.returncode, proc.stderr[-300:]))
        got = count_output(folder, fmt, root)
        check(got == messages, "census %s: %d messages in the output, want %d" % (fmt, got, messages))
        log = read_log(folder)
        for path, _, _ in found:
            check(("WARNING : Read with a warning: " + TOP) in log and (WARNING % path) in log,
                  "census %s: the log does not name %s" % (fmt, path))
        for name in ("people.vcf", "dates.ics"):
            check((WARNING % os.path.join(lib, "Stray")) in log, "census %s: %s not named" % (fmt, name))
        if fmt != "pst":
            check(count_cards_and_events(folder) == (1, 1),
                  "census %s: cards and events %r, want (1, 1)" % (fmt, count_cards_and_events(folder)))
        check("forwarded" not in log.split("Processing Content From")[-1] or "forwarded.eml" not in log,
              "census %s: the forwarded attachment became an item" % fmt)

    # A folder there that cannot be listed: named as not read, the rest still written.
    closed = os.path.join(lib, "Stray", "Closed")
    write(os.path.join(closed, "Messages", "9.emlx"), emlx(message("closed", 9)))
    shutil.chown(lib, "nobody")
    for dirpath, dirnames, filenames in os.walk(os.path.dirname(lib)):
        for name in dirnames + filenames:
            os.chmod(os.path.join(dirpath, name), 0o755 if name in dirnames else 0o644)
    os.chmod(os.path.dirname(lib), 0o755)
    os.chmod(closed, 0)
    try:
        listed = run(tool, ["--source", lib, "--list"], as_nobody=True)
        errors = listed.stderr.decode("utf-8", "replace")
        check(listed.returncode == 2, "census (as nobody): --list exits %d, want 2: %s" % (listed.returncode, errors))
        # The library's reader names it already: named once, by it.
        check(errors.count("Stray/Closed/ could not be read: Permission denied") == 1,
              "census (as nobody): --list does not name Stray/Closed: %s" % errors[-600:])
        out = os.path.join(root, "census-closed")
        os.makedirs(out)
        os.chmod(out, 0o777)
        proc = run(tool, ["--source", lib, "--format", "mbox", "--out", out, "--quiet"], as_nobody=True)
        folder = output_folder(proc)
        if check(folder is not None, "census (as nobody): no output folder: %s" % proc.stderr[-300:]):
            check(proc.returncode == 2, "census (as nobody): exit %d, want 2" % proc.returncode)
            check(read_log(folder).count("ERROR : Folder not read: /Stray/Closed/: Permission denied") == 1,
                  "census (as nobody): the log does not name Stray/Closed")
            check(count_output(folder, "mbox", root) == messages,
                  "census (as nobody): %d messages, want %d" % (count_output(folder, "mbox", root), messages))
    finally:
        os.chmod(closed, 0o755)


# ---------------------------------------------------------------------------------------------
# Ordinary libraries

# The generated cases that hold shapes the census reads (the layout rules of the folder libraries
# leave mailboxes behind, and emlx_variants is one mailbox folder with no library around it).
CENSUS_CASES = {"folder_v1", "folder_v2", "emlx_variants"}


def check_ordinary(tool, root):
    gen = os.path.join(root, "gen")
    subprocess.run(["/usr/bin/python3", APPLEMAIL_CASES, gen], check=True, stdout=subprocess.DEVNULL)
    for case in sorted(os.listdir(gen)):
        expected_path = os.path.join(gen, case, "expected.json")
        if case in CENSUS_CASES or not os.path.exists(expected_path):
            continue
        expected = json.load(open(expected_path, encoding="utf-8"))
        library = expected.get("library")
        if not library:
            continue
        proc = run(tool, ["--source", os.path.join(gen, case, library), "--list"])
        text = proc.stdout.decode("utf-8", "replace") + proc.stderr.decode("utf-8", "replace")
        check(TOP not in text and "found where no other reader" not in text,
              "ordinary %s: the census found something: %s" % (case, text[-600:]))
        check_hidden(case, os.path.join(gen, case, library), expected.get("hidden", {}), proc, text)
    # The census cases name their hidden mail too.
    for case in sorted(CENSUS_CASES):
        expected_path = os.path.join(gen, case, "expected.json")
        expected = json.load(open(expected_path, encoding="utf-8")) if os.path.exists(expected_path) else {}
        if expected.get("library"):
            source = os.path.join(gen, case, expected["library"])
            proc = run(tool, ["--source", source, "--list"])
            check_hidden(case, source, expected.get("hidden", {}), proc,
                         proc.stdout.decode("utf-8", "replace") + proc.stderr.decode("utf-8", "replace"))


def check_hidden(case, source, hidden, proc, text):
    """Each hidden file or folder of a generated case that holds mail is named once with its
    message count, and the listing ends with 3; nothing else is named hidden."""
    for path, count in hidden.items():
        kind = "folder" if os.path.isdir(os.path.join(source, path)) else "file"
        line = 'the hidden %s %s is not read (its name begins with "."): it holds %d message%s' % (
            kind, os.path.join(source, path), count, "" if count == 1 else "s")
        check(text.count(line) == 1, "%s: --list names %r once: %s" % (case, line, text[-600:]))
    check(text.count("is not read (its name begins with") == len(hidden),
          "%s: --list names %d hidden files or folders: %s" % (case, len(hidden), text[-600:]))
    if hidden:
        check(proc.returncode == 3, "%s: --list exits %d, want 3 for hidden mail" % (case, proc.returncode))


# ---------------------------------------------------------------------------------------------
# The shapes: each row writes a source and answers what is on disk and what the run must say.

UUID_A = "3F2504E0-4F89-41D3-9A0C-0305E82C3301"
UUID_B = "6B29FC40-CA47-1067-B31D-00DD010662DA"


def emlx_files(directory, count, label, start=1):
    for n in range(start, start + count):
        write(os.path.join(directory, "%d.emlx" % n), emlx(message(label, n)))


def eml_files(directory, count, label):
    for n in range(count):
        write(os.path.join(directory, "%02d.eml" % n), message(label, n))


def mbox_tree(src):
    for name, count in (("Inbox.mbox", 6), ("Work.mbox", 6), ("Old/2023.mbox", 6)):
        write(os.path.join(src, name), mbox_text(name, count))
    return 18


def linked(make):
    """A row whose source is a link to what `make` writes: read as that target."""
    def row(base):
        target = os.path.join(base, "target")
        messages = make(target)
        link = os.path.join(base, "link")
        os.symlink(target, link)
        return {"source": link, "messages": messages, "status": 0, "names": []}
    return row


def eml_and_mbox_tree(src):
    eml_files(os.path.join(src, "notes"), 2, "notes")
    write(os.path.join(src, "Box.mbox"), mbox_text("box", 5))
    return 7


def archive_tree(src):
    write(os.path.join(src, "Inbox.mbox", "mbox"), mbox_text("inbox", 2))
    write(os.path.join(src, "Work.mbox", "mbox"), mbox_text("work", 1))
    return 3


def v1_beside_loose(base):
    lib = os.path.join(base, "Mail")
    emlx_files(os.path.join(lib, "Mailboxes", "Inbox.mbox", "Messages"), 2, "inbox")
    eml_files(os.path.join(lib, "loose"), 2, "loose")
    write(os.path.join(lib, "loose", "Saved"), mbox_text("saved", 3))
    write(os.path.join(lib, "loose", "people.vcf"), CARD)
    write(os.path.join(lib, "loose", "dates.ics"), EVENT)
    return {"source": lib, "messages": 7, "status": 3,
            "names": [WARNING % os.path.join(lib, "loose"), WARNING % os.path.join(lib, "loose", "Saved")]}


def archive_beside_loose(base):
    lib = os.path.join(base, "Archive")
    archive_tree(lib)
    eml_files(os.path.join(lib, "loose"), 2, "loose")
    return {"source": lib, "messages": 5, "status": 3, "names": [WARNING % os.path.join(lib, "loose")]}


def mbox_and_messages(base):
    lib = os.path.join(base, "Mail")
    write(os.path.join(lib, "Box.mbox", "mbox"), mbox_text("box", 2))
    emlx_files(os.path.join(lib, "Box.mbox", "Messages"), 2, "box-emlx")
    return {"source": lib, "messages": 4, "status": 3,
            "names": [WARNING % os.path.join(lib, "Box.mbox", "Messages")]}


def two_uuid_folders(base):
    lib = os.path.join(base, "Mail")
    emlx_files(os.path.join(lib, "Mailboxes", "Inbox.mbox", UUID_A, "Data", "Messages"), 2, "first")
    emlx_files(os.path.join(lib, "Mailboxes", "Inbox.mbox", UUID_B, "Data", "Messages"), 3, "second", start=10)
    return {"source": lib, "messages": 5, "status": 3, "names": ["found where no other reader of the source looks"]}


def entry_mbox_skips(base):
    lib = os.path.join(base, "Mail")
    emlx_files(os.path.join(lib, "Mailboxes", "In.mbox", "Messages"), 1, "in")
    write(os.path.join(lib, "Skipped", "mbox"), b"")
    emlx_files(os.path.join(lib, "Skipped", "Hidden.mbox", "Messages"), 4, "hidden")
    return {"source": lib, "messages": 5, "status": 3,
            "names": [WARNING % os.path.join(lib, "Skipped", "Hidden.mbox", "Messages")]}


def messages_beside_messages_mbox(base):
    lib = os.path.join(base, "Mail")
    emlx_files(os.path.join(lib, "Mailboxes", "Both.mbox", "Messages"), 1, "plain")
    emlx_files(os.path.join(lib, "Mailboxes", "Both.mbox", "Messages.mbox", "Messages"), 2, "inner")
    return {"source": lib, "messages": 3, "status": 3,
            "names": [WARNING % os.path.join(lib, "Mailboxes", "Both.mbox", "Messages")]}


def one_mailbox(base):
    box = os.path.join(base, "INBOX.mbox")
    emlx_files(os.path.join(box, "Messages"), 3, "inbox")
    return {"source": box, "messages": 0, "status": 2,
            "names": ["the source %s is one mailbox folder, not a library or a mailbox archive" % box]}


def deep_path(base, levels):
    return os.path.join(base, *(["d"] * levels))


def nested_eml(base):
    src = os.path.join(base, "tree")
    eml_files(os.path.join(src, "top"), 1, "top")
    eml_files(deep_path(os.path.join(src, "deep"), 260), 1, "deep")
    return {"source": src, "messages": 1, "status": 2, "names": ["nested too deeply"]}


def nested_mbox(base):
    src = os.path.join(base, "tree")
    write(os.path.join(src, "Top.mbox"), mbox_text("top", 2))
    write(os.path.join(deep_path(os.path.join(src, "deep"), 260), "Deep.mbox"), mbox_text("deep", 1))
    return {"source": src, "messages": 2, "status": 2, "names": ["nested too deeply"]}


CYRILLIC = ("Входящие", "Черновик", "Отправле")


def cp1251_eml(base):
    src = os.path.join(base, "tree").encode()
    for name in CYRILLIC:
        eml_files(os.fsdecode(src + b"/" + name.encode("cp1251")), 3, "cp")
    return {"source": os.fsdecode(src), "messages": 9, "status": 0, "names": []}


def cp1251_mbox(base):
    src = os.path.join(base, "tree").encode()
    for name in CYRILLIC:
        write(os.fsdecode(src + b"/" + name.encode("cp1251") + b".mbox"), mbox_text("cp", 4))
    return {"source": os.fsdecode(src), "messages": 12, "status": 0, "names": []}


def library_below(base):
    home = os.path.join(base, "home")
    subprocess.run(["/usr/bin/python3", APPLEMAIL_CASES, os.path.join(base, "gen"), "--only", "db_v3"], check=True,
                   stdout=subprocess.DEVNULL)
    shutil.copytree(os.path.join(base, "gen", "db_v3", "Library"), os.path.join(home, "Backup", "Library"),
                    symlinks=True)
    mail = os.path.join(home, "Backup", "Library", "Mail")
    # The messages with a file; the index-only ones are what the note is for.
    on_disk = sum(1 for _, _, names in os.walk(mail) for n in names if n.endswith(".emlx"))
    return {"source": home, "messages": on_disk, "status": 3,
            "names": [mail + " holds an Apple Mail library whose Envelope Index was not used"]}


def index_library(base, mailboxes, version=1):
    """A library with an Envelope Index (version 1 unless said): (url, folder, messages with a
    file) per mailbox; answers the library object and its mailbox numbers."""
    import applemail_cases
    lib = applemail_cases.DBLibrary(os.path.join(base, "case"), version)
    rows = []
    for url, folder, count in mailboxes:
        rowid = lib.add_mailbox(url, folder)
        rows.append(rowid)
        for _ in range(count):
            lib.add_message(rowid, file="emlx" if folder else "missing")
    lib.write_db()
    return lib, rows


def index_folder_is_a_file(base):
    lib, _ = index_library(base, [("local:///Inbox", "Mailboxes/Inbox.mbox", 3),
                                  ("local:///Gone", "Mailboxes/Gone.mbox", 2)])
    gone = lib.path("Mailboxes/Gone.mbox")
    shutil.rmtree(gone)
    write(gone, "a file where the mailbox was\n")
    return {"source": lib.root, "messages": 5, "status": 3,
            "names": ["its mailbox folder %s is not in the library" % gone]}


def index_url_out_of_library(base):
    lib, rows = index_library(base, [("local:///Inbox", "Mailboxes/Inbox.mbox", 3),
                                     ("local:///..%2F..%2FOutside", None, 2)])
    return {"source": lib.root, "messages": 3, "status": 2,
            "names": ["/Mailbox %d/" % rows[1], "its URL in the Envelope Index names a path outside the library"]}


def index_two_mailboxes_one_folder(base):
    lib, _ = index_library(base, [("local:///Inbox", "Mailboxes/Inbox.mbox", 3),
                                  ("local:///In%62ox", "Mailboxes/Inbox.mbox", 2)])
    return {"source": lib.root, "messages": 5, "status": 0, "names": []}


UNLISTED_FOLDER = "message file%s in its folder %s %s not listed by the Envelope Index"
UNLISTED_FILE = "Not listed by the Envelope Index: read from its mailbox's folder: "


def unlisted_message_files(version):
    """A row: an index mailbox whose folder holds files the index does not list (numbers it has
    no row for, a partial file, a listed number where the index does not look for it), beside
    rows with a file, without one and with only a partial one: each file is read in its own
    mailbox, named, and the rows keep what they write."""
    def row(base):
        import applemail_cases
        lib = applemail_cases.DBLibrary(os.path.join(base, "case"), version)
        box = "Mailboxes/Inbox.mbox" if version == 1 else "V%d/Mailboxes/Inbox.mbox" % version
        inbox = lib.add_mailbox("local:///Inbox" if version <= 3 else "local://Mailboxes/Inbox", box)
        for _ in range(3):
            lib.add_message(inbox)
        lib.add_message(inbox, file="missing")
        lib.add_message(inbox, file="partial")
        lib.write_db()
        folder = lib.path(box)
        elsewhere = folder if version == 1 else os.path.join(folder, UUID_B, "Data", "Messages")
        unlisted = [os.path.join(lib.message_dir(inbox, 50), "50.emlx"),
                    os.path.join(lib.message_dir(inbox, 51), "51.partial.emlx"),
                    os.path.join(lib.message_dir(inbox, 1234), "1234.emlx"),
                    os.path.join(elsewhere, "1.emlx")]
        for n, path in enumerate(unlisted):
            write(path, emlx(message("unlisted", n)))
        shown = "/Mailboxes/Inbox/" if version == 1 else "/On My Mac/Inbox/"
        return {"source": lib.root, "messages": 5 + len(unlisted), "status": 3,
                "names": [UNLISTED_FOLDER % ("s", folder, "are")], "logged": [UNLISTED_FILE + p for p in unlisted],
                "listed": {shown: str(5 + len(unlisted))}, "absent": [TOP]}
    return row


def unlisted_in_a_shared_folder(base):
    lib, rows = index_library(base, [("local:///Inbox", "Mailboxes/Inbox.mbox", 3),
                                     ("local:///In%62ox", "Mailboxes/Inbox.mbox", 2)])
    unlisted = os.path.join(lib.message_dir(rows[0], 99), "99.emlx")
    write(unlisted, emlx(message("unlisted", 99)))
    return {"source": lib.root, "messages": 6, "status": 3,
            "names": [UNLISTED_FOLDER % ("", lib.path("Mailboxes/Inbox.mbox"), "is")],
            "logged": [UNLISTED_FILE + unlisted], "absent": [TOP]}


DEEP_MAILBOX = "its mailbox is nested too deeply to be read (%d messages)"


def index_mailbox_too_deep(base):
    """A version-1 index mailbox 260 levels below Mailboxes, its folders there: named as not read
    at the deepest level the walks reach, with its count, by --list (-1) and the export."""
    lib, rows = index_library(base, [("local:///Inbox", "Mailboxes/Inbox.mbox", 2),
                                     ("local:///" + "/".join(["d"] * 260), "Mailboxes/" + "/".join(["d.mbox"] * 260), 3)])
    shown = "/Mailboxes/" + "d/" * 254 + " - ".join(["d"] * 6) + "/"
    return {"source": lib.root, "messages": 2, "status": 2, "names": [DEEP_MAILBOX % 3], "listed": {shown: "-1"}}


def index_only_mailbox_too_deep(base):
    """The same for a version-3 mailbox the index alone knows (no folder on disk to find)."""
    lib, rows = index_library(base, [("local:///Inbox", "V3/Mailboxes/Inbox.mbox", 2),
                                     ("local:///" + "/".join(["e"] * 300), None, 2)], version=3)
    return {"source": lib.root, "messages": 2, "status": 2, "names": [DEEP_MAILBOX % 2]}


def closed_below_uuid(index):
    """A row, read as nobody: a version-2 mailbox folder (of a folder-layout library, or of a
    version-3 index mailbox) whose "Data/1" below its UUID folder cannot be listed: named as a
    folder not read, --list -1, the rest written."""
    def row(base):
        if index:
            import applemail_cases
            lib = applemail_cases.DBLibrary(os.path.join(base, "case"), 3)
            inbox = lib.add_mailbox("local:///Inbox", "V3/Mailboxes/Inbox.mbox")
            for _ in range(2):
                lib.add_message(inbox)
            lib.add_message(inbox, rowid=1000)  # its file in Data/1/Messages: written from the index
            lib.write_db()
            source, below, messages = lib.root, "V3/Mailboxes/Inbox/", 3
            closed = os.path.dirname(lib.message_dir(inbox, 1000))
        else:
            source = os.path.join(base, "Mail")
            data = os.path.join(source, "Mailboxes", "Inbox.mbox", UUID_A, "Data")
            emlx_files(os.path.join(data, "Messages"), 2, "top")
            emlx_files(os.path.join(data, "1", "Messages"), 1, "closed", start=1000)
            below, messages, closed = "Mailboxes/Inbox/", 2, os.path.join(data, "1")
        shown = TOP + below + UUID_A + "/Data/1/"
        return {"source": source, "messages": messages, "status": 2, "names": [shown],
                "logged": ["ERROR : Folder not read: %s: Permission denied" % shown], "listed": {shown: "-1"},
                "closed": [closed]}
    return row


def hidden_message_file(base):
    lib = os.path.join(base, "Mail")
    emlx_files(os.path.join(lib, "Mailboxes", "Odd.mbox", "Messages"), 1, "odd")
    hidden = os.path.join(lib, "Mailboxes", "Odd.mbox", "Messages", ".4.emlx")
    write(hidden, emlx(message("hidden", 4)))
    # Not read, nor counted in its mailbox, but named with its message (status 3).
    return {"source": lib, "messages": 1, "status": 3, "listed": {"/Mailboxes/Odd/": "1"},
            "names": ['the hidden file %s is not read (its name begins with "."): it holds 1 message' % hidden]}


def mbox_counts(base):
    src = os.path.join(base, "tree")
    return {"source": src, "messages": mbox_tree(src), "status": 0, "names": [],
            "listed": {"/Inbox/": "6", "/Work/": "6", "/Old/2023/": "6"}}


SHAPES = [
    ("1 link to an MBOX tree", linked(mbox_tree)),
    ("1 link to a mailbox archive", linked(archive_tree)),
    ("1 link to a tree of .eml and mbox files", linked(eml_and_mbox_tree)),
    ("2 version-1 mailbox beside loose files", v1_beside_loose),
    ("2 mailbox archive beside loose files", archive_beside_loose),
    ("3 .mbox folder with an mbox file and Messages", mbox_and_messages),
    ("3 version-2 mailbox with two UUID folders", two_uuid_folders),
    ("3 version-1 folder holding an entry mbox", entry_mbox_skips),
    ("3 version-1 Messages beside Messages.mbox", messages_beside_messages_mbox),
    ("4 one mailbox folder as the source", one_mailbox),
    ("5 an index mailbox whose folder is a file", index_folder_is_a_file),
    ("5 an index mailbox whose URL leaves the library", index_url_out_of_library),
    ("5 two index mailboxes on one folder", index_two_mailboxes_one_folder),
    ("5 version-1 index mailbox files the index does not list", unlisted_message_files(1)),
    ("5 version-3 index mailbox files the index does not list", unlisted_message_files(3)),
    ("5 version-7 index mailbox files the index does not list", unlisted_message_files(7)),
    ("5 a file the index does not list in a folder two mailboxes share", unlisted_in_a_shared_folder),
    ("6 a library below the source", library_below),
    ("7 an index mailbox nested too deeply", index_mailbox_too_deep),
    ("7 an index-only mailbox nested too deeply", index_only_mailbox_too_deep),
    ("7 a version-2 folder below a UUID folder that cannot be listed", closed_below_uuid(False)),
    ("7 an index mailbox's folder below its UUID folder that cannot be listed", closed_below_uuid(True)),
    ("7 .eml files nested too deeply", nested_eml),
    ("7 mbox files nested too deeply", nested_mbox),
    ("8 --list counts no hidden message file, and names it", hidden_message_file),
    ("8 --list counts an mbox file in messages", mbox_counts),
    ("9 .eml folders whose names decode alike", cp1251_eml),
    ("9 mbox files whose names decode alike", cp1251_mbox),
]


def check_shapes(tool, root):
    for label, make in SHAPES:
        base = os.path.join(root, "shape-%d" % SHAPES.index((label, make)))
        os.makedirs(base)
        row = make(base)
        # A row with folders that cannot be listed runs as nobody (root lists everything).
        nobody = bool(row.get("closed"))
        if nobody:
            for dirpath, dirnames, filenames in os.walk(base):
                for name in dirnames + filenames:
                    os.chmod(os.path.join(dirpath, name), 0o755 if name in dirnames else 0o644)
            os.chmod(base, 0o777)
            for closed in row["closed"]:
                os.chmod(closed, 0)
        listed = run(tool, ["--source", row["source"], "--list"], as_nobody=nobody)
        check(listed.returncode == row["status"], "%s: --list exits %d, want %d: %s"
              % (label, listed.returncode, row["status"], listed.stderr[-400:]))
        listed_text = listed.stderr.decode("utf-8", "replace")
        lines = listed_lines(listed)
        for path, count in row.get("listed", {}).items():
            check(lines.get(path) == count, "%s: --list counts %s as %r, want %s" % (label, path, lines.get(path), count))
        for name in row["names"]:
            check(name in listed_text, "%s: --list does not name %r: %s" % (label, name, listed_text[-400:]))
        for text in row.get("absent", []):
            check(text not in listed.stdout.decode("utf-8", "replace") + listed_text,
                  "%s: --list shows %r: %s" % (label, text, listed.stdout[-400:]))
        for fmt in FORMATS:
            out = os.path.join(base, "out-" + fmt)
            proc = run(tool, ["--source", row["source"], "--format", fmt, "--out", out, "--quiet"], as_nobody=nobody)
            folder = output_folder(proc)
            if not check(folder is not None, "%s %s: no output folder: %s" % (label, fmt, proc.stderr[-300:])):
                continue
            want = row["status"]
            check(proc.returncode == want, "%s %s: exit %d, want %d: %s"
                  % (label, fmt, proc.returncode, want, proc.stderr[-300:]))
            got = count_output(folder, fmt, base)
            check(got == row["messages"], "%s %s: %d messages in the output, want %d"
                  % (label, fmt, got, row["messages"]))
            log = read_log(folder)
            for name in row["names"] + row.get("logged", []):
                check(name in log, "%s %s: the log does not name %r" % (label, fmt, name))
                check(log.count(name) == 1 or name not in row.get("logged", []),
                      "%s %s: the log names %r %d times" % (label, fmt, name, log.count(name)))
        for closed in row.get("closed", []):
            os.chmod(closed, 0o755)


def main():
    tool = os.path.abspath(sys.argv[1])
    with tempfile.TemporaryDirectory() as root:
        os.chmod(root, 0o755)
        check_census(tool, root)
        check_ordinary(tool, root)
        check_shapes(tool, root)
    return outcome("the census of a source")


if __name__ == "__main__":
    sys.exit(main())
