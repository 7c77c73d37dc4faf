"""The library layout writer: Envelope Index databases, message folders and the accounts database.
"""
import os
import plistlib
import sqlite3
import urllib.parse

from .common import *  # noqa: F401,F403
from .message import *  # noqa: F401,F403


# ---------------------------------------------------------------------------------------------
# Envelope Index libraries

ENVELOPE_SCHEMA = """
CREATE TABLE properties (ROWID INTEGER PRIMARY KEY, key TEXT UNIQUE, value);
CREATE TABLE mailboxes (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, url TEXT UNIQUE,
    total_count INTEGER NOT NULL DEFAULT 0, unread_count INTEGER NOT NULL DEFAULT 0,
    deleted_count INTEGER NOT NULL DEFAULT 0, source INTEGER);
CREATE TABLE addresses (ROWID INTEGER PRIMARY KEY, address TEXT, comment TEXT);
CREATE TABLE subjects (ROWID INTEGER PRIMARY KEY, subject TEXT);
CREATE TABLE messages (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, message_id TEXT,
    document_id TEXT, in_reply_to INTEGER, remote_id INTEGER, sender INTEGER,
    subject_prefix TEXT, subject INTEGER, date_sent INTEGER, date_received INTEGER,
    date_created INTEGER, date_last_viewed INTEGER, mailbox INTEGER, remote_mailbox INTEGER,
    flags INTEGER NOT NULL DEFAULT 0, read INTEGER NOT NULL DEFAULT 0,
    flagged INTEGER NOT NULL DEFAULT 0, size INTEGER NOT NULL DEFAULT 0,
    color TEXT, encoding INTEGER, type INTEGER NOT NULL DEFAULT 0);
CREATE TABLE labels (message_id INTEGER NOT NULL, mailbox_id INTEGER NOT NULL,
    PRIMARY KEY (message_id, mailbox_id));
CREATE INDEX messages_mailbox_index ON messages(mailbox, ROWID);
CREATE INDEX labels_mailbox_index ON labels(mailbox_id, message_id);
"""

DEFAULT_DB_UUID = "3F2504E0-4F89-41D3-9A0C-0305E82C3301"


def new_sqlite(path, schema):
    makedirs(os.path.dirname(path))
    if os.path.exists(path):
        os.remove(path)
    db = sqlite3.connect(path)
    db.execute("PRAGMA journal_mode=DELETE")
    db.executescript(schema)
    return db


class DBLibrary:
    """Builds one library with an Envelope Index and records what went into it."""

    def __init__(self, case_dir, version, db_rel=None, db_uuid=DEFAULT_DB_UUID, properties=True):
        self.case_dir = case_dir
        self.root = os.path.join(case_dir, "Library", "Mail")
        self.accounts_dir = os.path.join(case_dir, "Library", "Accounts")
        self.version = version
        self.vdir = "V%d" % version if version >= 2 else ""
        if db_rel is None:
            db_rel = "Envelope Index" if version == 1 else "%s/MailData/Envelope Index" % self.vdir
        self.db_rel = db_rel
        self.db_uuid = db_uuid
        self.with_properties = properties
        self.mailboxes = []   # (rowid, url, source)
        self.addresses = {}   # (address, comment) -> rowid
        self.subjects = {}    # subject -> rowid
        self.messages = {}    # rowid -> dict
        self.labels = []      # (message rowid, label mailbox rowid)
        self.mailbox_dirs = {}  # rowid -> library-relative directory the generator wrote
        self.next_message = 1
        makedirs(self.root)

    def path(self, relpath):
        return os.path.join(self.root, relpath)

    def add_mailbox(self, url, dir_rel=None, source=0, info_name=None):
        rowid = len(self.mailboxes) + 1
        self.mailboxes.append((rowid, url, source))
        if dir_rel is not None:
            makedirs(self.path(dir_rel))
            self.mailbox_dirs[rowid] = dir_rel
            if info_name is not None:
                with open(os.path.join(self.path(dir_rel), "Info.plist"), "wb") as f:
                    plistlib.dump({"MailboxName": info_name}, f, fmt=plistlib.FMT_XML, sort_keys=True)
        return rowid

    def address(self, comment, addr):
        if comment is None and addr is None:
            return None
        key = (addr, comment)
        if key not in self.addresses:
            self.addresses[key] = len(self.addresses) + 1
        return self.addresses[key]

    def subject(self, s):
        if s is None:
            return None
        if s not in self.subjects:
            self.subjects[s] = len(self.subjects) + 1
        return self.subjects[s]

    def message_dir(self, mailbox_rowid, number):
        d = self.path(self.mailbox_dirs[mailbox_rowid])
        if self.version >= 2:
            d = os.path.join(d, self.db_uuid, "Data")
            digits = msg_digits_dir(number)
            if digits:
                d = os.path.join(d, digits)
        return os.path.join(d, "Messages")

    def add_message(self, mailbox, *, rowid=None, mime=None, message_id=None, sender=("Sam Sender", "sam@example.com"),
                    subject="Hello", date_sent=None, date_received=None, file="emlx", read=False,
                    variant=None, sender_row=True):
        """One messages row and, unless file is "missing", its message file.

        file: "emlx", "partial" (only a .partial.emlx), "missing" (no file), or "variant"
        (written by write_variant with the given variant name)."""
        if rowid is None:
            rowid = self.next_message
        self.next_message = max(self.next_message, rowid + 1)
        date_sent = BASE_TIME + rowid * 60 if date_sent is None else date_sent
        date_received = date_sent + 120 if date_received is None else date_received
        if message_id is None:
            message_id = "m%d.%d@corvane.test" % (mailbox, rowid)
        comment, addr = sender if sender else (None, None)
        info = {"rowid": rowid, "mailbox": mailbox, "message_id": message_id,
                "sender_rowid": self.address(comment, addr) if sender_row else None,
                "subject_rowid": self.subject(subject), "comment": comment if sender_row else None,
                "address": addr if sender_row else None, "subject": subject,
                "date_sent": date_sent, "date_received": date_received, "file": file, "read": read,
                "variant_meta": None}
        msgdir = self.message_dir(mailbox, rowid) if file != "missing" else None
        if file == "variant":
            _, meta = write_variant(msgdir, rowid, variant, self.case_dir, date_sent)
            info["variant_meta"] = meta
            info["read"] = meta["read"]
        elif file in ("emlx", "partial"):
            if mime is None:
                mime = plain_message(message_id or "no-id-%d@corvane.test" % rowid,
                                     (comment, addr or "unknown@example.com"), subject or "", date_sent)
            name = "%d.emlx" % rowid if file == "emlx" else "%d.partial.emlx" % rowid
            write_file(os.path.join(msgdir, name), emlx_bytes(mime, read=read, date_received=date_received))
        self.messages[rowid] = info
        return rowid

    def add_label(self, label_mailbox, message_rowid):
        self.labels.append((message_rowid, label_mailbox))

    def write_db(self):
        db = new_sqlite(self.path(self.db_rel), ENVELOPE_SCHEMA)
        if self.with_properties:
            db.executemany("INSERT INTO properties (key, value) VALUES (?, ?)",
                           [("version", 9), ("minor_version", 2),
                            ("UUID", urllib.parse.quote(self.db_uuid, safe="-"))])
        else:
            db.execute("DROP TABLE properties")
        db.executemany("INSERT INTO mailboxes (ROWID, url, source) VALUES (?, ?, ?)", self.mailboxes)
        db.executemany("INSERT INTO addresses (ROWID, address, comment) VALUES (?, ?, ?)",
                       [(r, a, c) for (a, c), r in sorted(self.addresses.items(), key=lambda kv: kv[1])])
        db.executemany("INSERT INTO subjects (ROWID, subject) VALUES (?, ?)",
                       [(r, s) for s, r in sorted(self.subjects.items(), key=lambda kv: kv[1])])
        rows = []
        for rowid in sorted(self.messages):
            m = self.messages[rowid]
            rows.append((rowid, m["message_id"], m["sender_rowid"], m["subject_rowid"], m["date_sent"],
                         m["date_received"], m["mailbox"], 1 if m["read"] else 0))
        db.executemany("INSERT INTO messages (ROWID, message_id, sender, subject, date_sent, date_received,"
                       " mailbox, read) VALUES (?, ?, ?, ?, ?, ?, ?, ?)", rows)
        db.executemany("INSERT INTO labels (message_id, mailbox_id) VALUES (?, ?)", sorted(self.labels))
        db.execute("UPDATE mailboxes SET total_count = (SELECT COUNT(*) FROM messages WHERE mailbox = mailboxes.ROWID)")
        db.commit()
        db.close()


def write_accounts_db(path, rows):
    """The system accounts database: ZACCOUNT rows (Z_PK, ZIDENTIFIER, ZACCOUNTDESCRIPTION,
    ZUSERNAME, ZOWNINGBUNDLEID, ZPARENTACCOUNT)."""
    db = new_sqlite(path, """
        CREATE TABLE ZACCOUNT (Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, Z_OPT INTEGER,
            ZACTIVE INTEGER, ZAUTHENTICATED INTEGER, ZPARENTACCOUNT INTEGER, ZACCOUNTTYPE INTEGER,
            ZDATE TIMESTAMP, ZACCOUNTDESCRIPTION VARCHAR, ZIDENTIFIER VARCHAR,
            ZOWNINGBUNDLEID VARCHAR, ZUSERNAME VARCHAR);
        CREATE TABLE Z_PRIMARYKEY (Z_ENT INTEGER PRIMARY KEY, Z_NAME VARCHAR, Z_SUPER INTEGER, Z_MAX INTEGER);
    """)
    db.executemany("INSERT INTO ZACCOUNT (Z_PK, Z_ENT, Z_OPT, ZACTIVE, ZIDENTIFIER, ZACCOUNTDESCRIPTION,"
                   " ZUSERNAME, ZOWNINGBUNDLEID, ZPARENTACCOUNT) VALUES (?, 2, 1, 1, ?, ?, ?, ?, ?)", rows)
    db.execute("INSERT INTO Z_PRIMARYKEY VALUES (2, 'Account', 0, ?)", (len(rows),))
    db.commit()
    db.close()
