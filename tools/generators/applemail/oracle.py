"""What a correct reader finds in a written library: discovery, trees, counts and messages.
"""
import os
import plistlib
import re
import sqlite3
import urllib.parse

from .common import *  # noqa: F401,F403
from .message import *  # noqa: F401,F403
from .layout import *  # noqa: F401,F403


# ---------------------------------------------------------------------------------------------
# What a correct reader finds: discovery, trees and messages. These follow the rules the engine
# implements, including the mended faults (names and URLs never climb out of the library,
# accounts of the same name stay apart, unreadable Accounts*.sqlite names are skipped).

ENVELOPE_PLACES = [("V7/MailData/Envelope Index", 7), ("V6/MailData/Envelope Index", 6),
                   ("V5/MailData/Envelope Index", 5), ("V4/MailData/Envelope Index", 4),
                   ("V3/MailData/Envelope Index", 3), ("V2/MailData/Envelope Index", 2),
                   ("V2/Envelope Index", 2), ("MailData/Envelope Index", 2), ("Envelope Index", 1)]


def sqlite_opens(path):
    """Whether SQLite opens the file read-only (a directory does not; garbage does, lazily)."""
    if os.path.isdir(path):
        return False
    try:
        with open(path, "rb"):
            return True
    except OSError:
        return False


def sqlite_damaged(path):
    """Whether SQLite calls the file no database or corrupt when it reads its schema: such a
    library is read through its mailbox folders, as one without a database."""
    try:
        db = sqlite3.connect("file:%s?mode=ro" % urllib.parse.quote(path), uri=True)
    except sqlite3.Error:
        return False
    try:
        db.execute("SELECT count(*) FROM sqlite_master").fetchall()
        return False
    except sqlite3.DatabaseError as e:
        return "not a database" in str(e) or "malformed" in str(e)
    finally:
        db.close()


def expected_discovery(root):
    version, found = 0, None
    for place, v in ENVELOPE_PLACES:
        if os.path.lexists(os.path.join(root, place)):
            version, found = v, place
            break
    layout = None
    if found is None:
        result, path = 0, None
    elif sqlite_opens(os.path.join(root, found)) and sqlite_damaged(os.path.join(root, found)):
        result, path = 0, found
    else:
        result = 0 if sqlite_opens(os.path.join(root, found)) else 4
        path = found
        if version == 2 and not os.path.lexists(os.path.join(root, "V2/MailData/Accounts.plist")):
            path = ""
    if result != 0:
        store_type = 255
    elif version != 0 and path and not (found and sqlite_damaged(os.path.join(root, found))):
        store_type = 0
    else:
        layout = detect_layout(root)
        store_type = {0: 1, 1: 38, 2: 39, 3: 39}.get(layout, 38)
    return {"result": result, "version": version, "envelope_index": path, "store_type": store_type,
            "layout": layout}


def detect_layout(root):
    v2 = os.path.join(root, "V2")
    if os.path.lexists(v2) and os.path.lexists(os.path.join(v2, "Mailboxes")) and \
            os.path.lexists(os.path.join(v2, "MailData")):
        return 3
    return probe_layout(root)


def probe_layout(path):
    if not os.path.isdir(path) or os.path.islink(path):
        return 4
    entries = sorted(os.listdir(path))
    ext = os.path.splitext(path)[1].upper()
    if ext in (".MBOX", ".IMAPMBOX"):
        if os.path.lexists(os.path.join(path, "mbox")):
            return 0
    # An archive's mailbox decides only when no .emlx mailbox follows.
    archive = False
    for e in entries:
        if ext in (".MBOX", ".IMAPMBOX"):
            if e.upper() == "MESSAGES":
                return 1
            if is_uuid_name(e):
                return 2
        r = probe_layout(os.path.join(path, e))
        if r == 0:
            archive = True
        elif r != 4:
            return r
    return 0 if archive else 4


def choose_accounts_db(accounts_dir):
    """The accounts database with the highest number; unreadable numbers are skipped."""
    best, best_n = None, 0
    if not os.path.isdir(accounts_dir):
        return None
    for name in sorted(os.listdir(accounts_dir)):
        stem, ext = os.path.splitext(name)
        if ext.lower() != ".sqlite" or not name.lower().startswith("accounts"):
            continue
        n = 0
        if len(name) >= 16:
            part = name[8:-7]
            if not re.fullmatch(r"[0-9]+", part):
                continue
            n = int(part)
        if n > best_n:
            best, best_n = os.path.join(accounts_dir, name), n
    return best


def load_plist(path):
    try:
        with open(path, "rb") as f:
            d = plistlib.load(f)
        return d if isinstance(d, dict) else {}
    except (OSError, plistlib.InvalidFileException, ValueError):
        return {}


class Folder:
    def __init__(self, name, path, parent, number):
        self.name, self.path, self.parent, self.number = name, path, parent, number
        self.children = []
        self.type = 9 if parent is None else 7
        self.count = -1
        self.missing = False  # no directory: the index alone knows it
        self.full_path = "/" if parent is None else parent.full_path + name + "/"

    def uid(self):
        """The Envelope Index folder id: the mailbox ROWID, else a chain of name checksums."""
        if self.number >= 1:
            return str(self.number)
        if self.parent is None:
            return "{ROOT_UID}"
        name = os.path.basename(self.path) if self.number == -2 else self.name
        return self.parent.uid() + "." + str(crc32(name))

    def source_id(self):
        if self.number > 0:
            return str(self.number)
        if self.parent is None:
            return "{ROOT_SOURCE_ID}"
        return "placeholder." + str(crc32(os.path.splitext(os.path.basename(self.path))[0]))

    def walk(self):
        yield self
        for c in self.children:
            yield from c.walk()


def split_components(p):
    comps = ["/"] if p.startswith("/") else []
    comps += [c for c in p.split("/") if c and c != "."]
    return comps


def safe_components(comps):
    return all(c not in ("..", "/") and "\x00" not in c for c in comps)


class TreeModel:
    """The folder tree an Envelope Index library loads into."""

    def __init__(self, root, version, db_path, accounts_dir):
        self.root, self.version, self.db_path = root, version, db_path
        self.accounts_dir = accounts_dir
        self.account_keys = {}
        self.account_names = {}
        self.other_v2_folders = {}
        self.load_error = None

    def exists(self, relpath):
        return os.path.lexists(os.path.join(self.root, relpath))

    def gather_accounts(self):
        v = self.version
        if v == 2:
            plist_path = os.path.join(self.root, "V2/MailData/Accounts.plist")
            if not os.path.exists(plist_path):
                self.load_error = "V2/MailData/Accounts.plist missing"
                return
            kinds = {"LocalAccount": lambda a: ("local://", "On My Mac"),
                     "RSSAccount": lambda a: ("feed://", "RSS Feeds"),
                     "AosImapAccount": lambda a: ("imap://" + a["Username"] + C["kMailProviderV2HostSuffix"], None),
                     "IMAPAccount": lambda a: ("imap://" + a["Username"] + "@" + a["Hostname"], None),
                     "POPAccount": lambda a: ("pop://" + a["Username"] + "@" + a["Hostname"], None)}
            for acct in load_plist(plist_path).get("MailAccounts", []):
                a = {k: str(acct.get(k, "")) for k in ("AccountType", "Username", "Hostname", "AccountPath",
                                                         "CanonicalEmailAddress")}
                folder = a["AccountPath"].rstrip("/").split("/")[-1] if a["AccountPath"] else ""
                if a["AccountType"] not in kinds:
                    if a["Username"] and folder:
                        user = a["Username"] + ("@" + a["Hostname"] if a["Hostname"] else "")
                        self.other_v2_folders[user] = folder
                    continue
                key, name = kinds[a["AccountType"]](a)
                if name is None:
                    name = a["CanonicalEmailAddress"] or a["Username"]
                self.account_keys[key] = folder
                self.account_names["V2/" + folder] = name
            return
        if v == 3:
            toc = load_plist(os.path.join(self.root, "V3/MailData/BackupTOC.plist"))
            self.read_backup_toc(toc)
        if v >= 3:
            dbp = choose_accounts_db(self.accounts_dir)
            if dbp is None:
                return
            db = sqlite3.connect("file:%s?mode=ro" % urllib.parse.quote(dbp), uri=True)
            try:
                rows = db.execute("SELECT ZIDENTIFIER,ZACCOUNTDESCRIPTION,ZUSERNAME,Z_PK FROM ZACCOUNT WHERE "
                                  "ZOWNINGBUNDLEID=? OR ZOWNINGBUNDLEID=?",
                                  (C["kInternetAccountsBundleId"], C["kAppleMailBundleId"])).fetchall()
                for ident, desc, user, pk in rows:
                    name = user if user else (desc or "")
                    self.account_names["V%d/%s" % (v, ident or "")] = name
                    self.add_children(db, pk, name, set())
            except sqlite3.DatabaseError:
                pass
            db.close()

    def add_children(self, db, pk, name, seen):
        if pk in seen:
            return
        seen.add(pk)
        for ident, cpk in db.execute("SELECT ZIDENTIFIER,Z_PK FROM ZACCOUNT WHERE ZPARENTACCOUNT=?", (pk,)).fetchall():
            self.account_names["V%d/%s" % (self.version, ident or "")] = name
            self.add_children(db, cpk, name, seen)

    def read_backup_toc(self, d):
        for entry in d.get("mailboxes", []) if isinstance(d, dict) else []:
            if not isinstance(entry, dict):
                continue
            if int(entry.get("type", 0)) == 8:
                acct = str(entry.get("account-id", ""))
                if "path" in entry and acct not in self.account_keys:
                    comps = [c for c in str(entry["path"]).split("/") if c and c != "."]
                    if len(comps) >= 2:
                        self.account_keys[acct] = comps[1]
            else:
                self.read_backup_toc(entry)

    def rewrite(self, url):
        """Answers (path, extension, version folder) for a decoded mailbox URL, or None to skip."""
        v, ext = self.version, "mbox"
        vfolder = "" if v <= 1 else "V%d" % v
        if v <= 1:
            if url.startswith("imap://"):
                rest = url[len("imap://"):]
                slash = rest.find("/")
                acct = rest[:slash] if slash > 0 else ""
                ext = "imapmbox"
                if acct and any(acct.endswith(d) for d in PROVIDER_DOMAINS):
                    url = "AosIMAP-" + acct.split("@")[0] + rest[slash:]
                else:
                    url = "IMAP-" + rest
            elif url.startswith("feed://"):
                url, ext = "RSS" + url[len("feed://"):], "rssmbox"
            elif url.startswith("local://"):
                url = "Mailboxes" + url[len("local://"):]
            elif url.startswith("ews://"):
                url = "EWS-" + url[len("ews://"):]
            elif url.startswith("pop://"):
                url = "POP-" + url[len("pop://"):]
            return url, ext, vfolder
        sep = url.find("://")
        if sep < 0:
            return None
        slash = url.find("/", sep + 3)
        if slash < 0:
            return None
        if v == 2:
            key = url[:slash]
            if key not in self.account_keys:
                return self.unnamed_v2_folder(url[:sep], url[sep + 3:slash]) + url[slash:], ext, vfolder
            return self.account_keys[key] + url[slash:], ext, vfolder
        scheme, acct = url[:sep], url[sep + 3:slash]
        folder = acct
        if v == 3 and acct in self.account_keys:
            folder = self.account_keys[acct]
        if scheme.lower() == "local":
            if v == 3:
                if folder == "":
                    folder = "Mailboxes"
                if not self.exists(vfolder + "/" + folder) and self.exists("V2/" + folder):
                    vfolder = "V2"
            self.account_names[(vfolder + "/" if vfolder else "") + folder] = "On My Mac"
        if folder.startswith("/"):
            folder = folder[1:]
        return folder + url[slash:], ext, vfolder

    def unnamed_v2_folder(self, scheme, account):
        """A version-2 account Accounts.plist does not name: the folder Apple Mail names after it when
        there, else an entry of another type with that user, else the account's identifier."""
        scheme = scheme.lower()
        named = {"local": "Mailboxes", "feed": "RSS", "pop": "POP-" + account, "ews": "EWS-" + account}.get(scheme, "")
        if scheme == "imap":
            suffix = C["kMailProviderV2HostSuffix"]
            named = "AosIMAP-" + account[:-len(suffix)] if account.endswith(suffix) else "IMAP-" + account
        if named and "/" not in named and named not in ("..", ".") and os.path.isdir(os.path.join(self.root, "V2", named)) \
                and not os.path.islink(os.path.join(self.root, "V2", named)):
            return named
        if account in self.other_v2_folders:
            return self.other_v2_folders[account]
        return account or named or scheme

    def build(self, counts):
        self.gather_accounts()
        if self.load_error:
            return None
        self.root_folder = Folder("{LIBRARY}", "", None, -1)
        db = sqlite3.connect("file:%s?mode=ro" % urllib.parse.quote(self.db_path), uri=True)
        mailboxes = db.execute("select ROWID, url from mailboxes order by ROWID").fetchall()
        db.close()
        for rowid, url in mailboxes:
            if not url:
                continue
            decoded = urllib.parse.unquote(url)
            if "\x00" in decoded:
                self.refuse(rowid, counts)
                continue
            r = self.rewrite(decoded)
            if r is None:
                continue
            path, ext, vfolder = r
            comps = split_components(path)
            if not comps:
                continue
            if not safe_components(comps):
                self.refuse(rowid, counts)
                continue
            self.place(self.root_folder, comps, 0, rowid, ext, vfolder, counts)
        self.prune_missing(self.root_folder, counts)
        return self.root_folder

    def refuse(self, rowid, counts):
        """A mailbox whose URL leaves the library: named at the top as a folder not read (no
        mailbox of its own to walk) when the index lists messages in it."""
        if counts.get(rowid, 0) > 0:
            self.root_folder.children.append(Folder("Mailbox %d" % rowid, "", self.root_folder, -1))

    def prune_missing(self, folder, counts):
        """Folders without a directory stay only where they lead to messages the index lists."""
        for c in list(folder.children):
            self.prune_missing(c, counts)
            if c.missing and not c.children and not (c.number >= 1 and counts.get(c.number, 0) > 0):
                folder.children.remove(c)

    def find_renamed(self, parent_path, name):
        base = os.path.join(self.root, parent_path)
        try:
            entries = sorted(os.listdir(base))
        except OSError:
            return None
        for e in entries:
            info = os.path.join(base, e, "Info.plist")
            if os.path.isdir(os.path.join(base, e)) and os.path.isfile(info):
                if load_plist(info).get("MailboxName") == name:
                    return (parent_path + "/" if parent_path else "") + e
        return None

    def place(self, parent, comps, i, rowid, ext, vfolder, counts):
        while True:
            name = comps[i]
            cand = parent.path
            if vfolder:
                cand = (cand + "/" if cand else "") + vfolder
            full = (cand + "/" if cand else "") + name
            number, display = -1, name
            if full in self.account_names:
                number, display = -2, self.account_names[full]
            d = full
            if i > 0 and not self.exists(d):
                d = d + "." + ext
            missing = False
            if not self.exists(d):
                renamed = None if i == 0 or parent.missing else self.find_renamed(parent.path, name)
                if renamed is None:
                    # Nothing in its place: the index alone knows the folder.
                    missing = True
                else:
                    d = renamed
            child = next((c for c in parent.children if c.path == d), None)
            # Two mailboxes whose URLs lead to one folder each keep a folder of their own.
            if child is not None and i == len(comps) - 1 and child.number >= 1 and child.number != rowid:
                child = None
            if child is None:
                child = Folder(display, d, parent, number)
                child.missing = missing
                parent.children.append(child)
            if i == len(comps) - 1:
                child.number = rowid
                child.type = 4
                child.count = counts.get(rowid, 0)
            i += 1
            if i >= len(comps):
                return
            parent, vfolder = child, ""


def mailbox_counts(db_path):
    db = sqlite3.connect("file:%s?mode=ro" % urllib.parse.quote(db_path), uri=True)
    sources = dict(db.execute("SELECT ROWID, IFNULL(source, 0) FROM mailboxes").fetchall())
    counts = {}
    for rowid, source in sources.items():
        if source > 0:
            counts[rowid] = db.execute("SELECT COUNT(*) FROM labels WHERE mailbox_id=?", (rowid,)).fetchone()[0]
        else:
            counts[rowid] = db.execute("SELECT COUNT(*) FROM messages WHERE mailbox=?", (rowid,)).fetchone()[0]
    db.close()
    return counts, sources


def tree_json(folder, db_style):
    d = {"name": folder.name, "rel_path": folder.path, "full_path": folder.full_path,
         "full_path_uid": folder_uid_of_full_path(folder.full_path), "type": folder.type, "count": folder.count}
    if db_style:
        d["mailbox_rowid"] = folder.number
        d["uid"] = folder.uid()
        d["source_id"] = folder.source_id()
    d["children"] = [tree_json(c, db_style) for c in sorted(folder.children, key=lambda c: (c.name, c.path))]
    return d


def expected_db_messages(lib, tree_root):
    """Per mailbox folder: the messages a full walk yields, with their files and placeholders."""
    folders = {f.number: f for f in tree_root.walk() if f.number >= 1}
    db = sqlite3.connect("file:%s?mode=ro" % urllib.parse.quote(lib.path(lib.db_rel)), uri=True)
    out = {}
    for rowid, folder in sorted(folders.items()):
        source = db.execute("SELECT IFNULL(source, 0) FROM mailboxes WHERE ROWID=?", (rowid,)).fetchone()[0]
        if source > 0:
            numbers = [r[0] for r in db.execute("SELECT message_id FROM labels WHERE mailbox_id=? ORDER BY message_id",
                                                (rowid,))]
            files_folder = folders.get(source, folder)
        else:
            numbers = [r[0] for r in db.execute("SELECT ROWID FROM messages WHERE mailbox=? ORDER BY ROWID", (rowid,))]
            files_folder = folder
        msgs = []
        for n in numbers:
            info = lib.messages.get(n)
            if info is None:
                continue
            msgs.append(expected_message(lib, files_folder, info))
        out[str(rowid)] = {"full_path": folder.full_path, "source": source, "messages": msgs}
    db.close()
    return out


def expected_message(lib, folder, info):
    n = info["rowid"]
    base = folder.path
    if lib.version > 1:
        digits = msg_digits_dir(n)
        base = base + "/" + lib.db_uuid + "/Data" + ("/" + digits if digits else "")
    base += "/Messages/%d" % n
    emlx, partial = base + ".emlx", base + ".partial.emlx"
    if os.path.lexists(lib.path(emlx)):
        path, exists = emlx, True
    else:
        path, exists = partial, os.path.lexists(lib.path(partial))
    inside = os.path.realpath(lib.path(path)).startswith(os.path.realpath(lib.root) + os.sep)
    exists = exists and inside
    meta = info["variant_meta"]
    parsed = exists and (meta is None or meta["parsed"])
    e = {"rowid": n, "message_id": info["message_id"],
         "file_id": file_id_for(info["message_id"], info["comment"], info["address"],
                                info["subject"], info["date_sent"], info["date_received"]),
         "emlx": path, "file_exists": exists, "placeholder": not parsed,
         "subject": info["subject"], "date_sent": info["date_sent"], "date_received": info["date_received"]}
    e["file_kind"] = meta["variant"] if meta else info["file"]
    if meta and meta["detached"]:
        e["detached"] = meta["detached"]
    if parsed:
        e["flags"] = meta["flags"] if meta else (8 if info["read"] else 0)
        if meta:
            e["variant"] = meta["variant"]
    else:
        e["flags"] = 4
        comment, address = info["comment"], info["address"]
        if any(ch in (comment or "") + (address or "") for ch in "\r\n"):
            # Line breaks in the sender never reach the headers; how they are neutralised is the
            # engine's choice, so only the rules are given.
            e["placeholder_bytes"] = None
            e["placeholder_rules"] = {"no_header_line_starting": ["Bcc:"], "line_count": 3}
        else:
            e["placeholder_bytes"] = placeholder_bytes(comment, address, info["subject"],
                                                       info["date_sent"]).decode("utf-8")
    return e


def describe_db_library(lib, description, open_result=0, extra=None):
    disc = expected_discovery(lib.root)
    exp = {"case": os.path.basename(lib.case_dir), "description": description,
           "library": "Library/Mail", "accounts_dir": "Library/Accounts", "discovery": disc,
           "open": open_result, "database": {"uuid": lib.db_uuid, "path": lib.db_rel}}
    if open_result == 0:
        counts, _ = mailbox_counts(lib.path(lib.db_rel))
        model = TreeModel(lib.root, lib.version, lib.path(lib.db_rel), lib.accounts_dir)
        root = model.build(counts)
        if root is None:
            exp["open"] = 2
        else:
            exp["tree"] = tree_json(root, True)
            exp["mailboxes"] = expected_db_messages(lib, root)
            exp["account_names"] = dict(sorted(model.account_names.items()))
            exp["database"]["tables"] = table_counts(lib.path(lib.db_rel))
    if extra:
        exp.update(extra)
    return exp


def table_counts(db_path):
    db = sqlite3.connect("file:%s?mode=ro" % urllib.parse.quote(db_path), uri=True)
    out = {t: db.execute("SELECT COUNT(*) FROM %s" % t).fetchone()[0]
           for t in ("mailboxes", "messages", "labels", "addresses", "subjects")}
    db.close()
    return out
