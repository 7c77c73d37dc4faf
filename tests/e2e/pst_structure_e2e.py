#!/usr/bin/python3
"""PST files whose structure lies while every checksum holds, through corvane-export.

usage: pst_structure_e2e.py CORVANE_EXPORT CORVANE_DEV

Copies of a `corvane-dev make-pst` file are patched and every patched page or block gets the
CRC of its new bytes, so nothing but the structure tells the damage:
- a loop: a folder's subfolder table made its parent's;
- a contents table that lists none of the folder's three messages, a top folder whose subfolder
  table lists none of its subfolders (both tables valid, the node tree holds all);
- a contents table whose row index lists two rows out of order (of mail, and of events);
- two sibling folders of one name (no damage at all);
- a message's attachment table emptied while the message is flagged as having attachments;
- a message's subnode block with its entry count lowered by one (its recipient table lost:
  written with a warning in every output);
- one byte of a B-tree page's level changed (the roots', a leaf's): read whole, named.
Each goes through --list, --folder and the eml, mbox and pst exports: no signal, no memory
growth (a 2 GiB address-space limit, for binaries built without AddressSanitizer), the status
expected, and every item of the undamaged file either written or named. Then a sweep: two nodes
of each kind with their NBT entries pointed at the data of a node of the next kind, and one
subnode block per kind with its count lowered, every CRC recomputed; each copy exported to eml
must end without a signal and with 0, 2, 3 or 66.
The named-property map's lies (made.pst's and a mime2pst file's, whose string name is entered
twice at two offsets) are found when the file is opened: --list names each once, as every
export's log does, with status 3. Two events that store no start (make-pst
--events-without-start) are named in every output and the PST copy, never given a rule.
A file cut 1 KiB short: --list names it and ends with 3. Last, identities: the make-pst file
and a PST of ../shared/fixtures (when present), each to PST and on to eml, give the UIDs and
Message-IDs of their own eml exports, and share none. Embedded messages: one that holds itself
(through two attachments) is opened once per path; a fan-out 16 and 24 levels deep, each level
held twice, ends at the nodes met again or at the item's bound of opens, the item written with
what fits and warned, the plain message beside it written.
"""
import os
import re
import resource
import shutil
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE]
from e2e_support import ansi_sample, check, outcome  # noqa: E402
import pst_check  # noqa: E402
import pst_ndb_builder  # noqa: E402

TOOL = DEV = None
LIMIT = 2 << 30  # bytes of address space: a walk that grows is stopped, not the machine
FAN_OUT_LIMIT = 1 << 30  # the fan-out's item is bounded well below


def limited(limit=LIMIT):
    return lambda: resource.setrlimit(resource.RLIMIT_AS, (limit, limit))


def run(cmd, limit=False):
    # AddressSanitizer reserves far more address space than it uses: the limit is for the
    # binaries of a build without it.
    asan = "asan" in cmd[0]
    bound = FAN_OUT_LIMIT if limit == "fan-out" else LIMIT
    return subprocess.run(cmd, capture_output=True, timeout=300, preexec_fn=limited(bound) if limit and not asan else None)


class Patched:
    """A Unicode PST in memory; changes keep every CRC valid."""

    PAGE = 512

    def __init__(self, path):
        self.d = bytearray(open(path, "rb").read())
        self.c = pst_check.Checker(bytes(self.d)).run()
        assert self.c.lay.unicode, "make-pst writes Unicode files"
        self.crypt = self.c.stats["bCryptMethod"]
        self.nodes = {nid: (data, sub, parent) for nid, data, sub, parent in self.c.nbt}

    def save(self, path):
        open(path, "wb").write(bytes(self.d))

    def _nbt_entry(self, nid):
        for ib in self.c.leaf_pages["NBT"]:
            count = self.d[ib + 488]
            for i in range(count):
                at = ib + i * 32
                if struct.unpack_from("<Q", self.d, at)[0] & 0xFFFFFFFF == nid:
                    return ib, at
        raise LookupError(hex(nid))

    def set_node(self, nid, data=None, sub=None, parent=None):
        page, at = self._nbt_entry(nid)
        if data is not None:
            struct.pack_into("<Q", self.d, at + 8, data)
        if sub is not None:
            struct.pack_into("<Q", self.d, at + 16, sub)
        if parent is not None:
            struct.pack_into("<I", self.d, at + 24, parent)
        struct.pack_into("<I", self.d, page + 500, pst_ndb_builder.crc_pst(bytes(self.d[page:page + 496])))

    def set_level(self, ib, level):
        """The cLevel byte of the B-tree page at ib (a Unicode page), its CRC recomputed."""
        self.d[ib + 491] = level
        struct.pack_into("<I", self.d, ib + 500, pst_ndb_builder.crc_pst(bytes(self.d[ib:ib + 496])))

    def block(self, bid):
        ib, cb, _ref = self.c.bbt[bid & ~1]
        return ib, cb

    def read_block(self, bid):
        ib, cb = self.block(bid)
        raw = bytes(self.d[ib:ib + cb])
        return raw.translate(pst_ndb_builder.I) if self.crypt == 1 and not bid & 2 else raw

    def sub_entries(self, bid):
        """The (nid, data bid, subnode bid) entries of a level-0 subnode block."""
        data = self.read_block(bid)
        assert data[0] == 2 and data[1] == 0, "a level-0 subnode block"
        return [struct.unpack_from("<QQQ", data, 8 + 24 * i) for i in range(struct.unpack_from("<H", data, 2)[0])]

    def set_sub_entry(self, bid, nid, data_bid, sub_bid):
        """Points the entry of nid in a level-0 subnode block at other blocks."""
        data = bytearray(self.read_block(bid))
        for i, (n, _d, _s) in enumerate(self.sub_entries(bid)):
            if n & 0xFFFFFFFF == nid:
                struct.pack_into("<QQ", data, 8 + 24 * i + 8, data_bid, sub_bid)
                self.write_block(bid, bytes(data))
                return
        raise LookupError(hex(nid))

    def write_block(self, bid, data):
        ib, cb = self.block(bid)
        assert len(data) == cb
        stored = data.translate(pst_ndb_builder.R) if self.crypt == 1 and not bid & 2 else data
        self.d[ib:ib + cb] = stored
        trailer = ib + pst_check.align(cb + 16, 64) - 16
        struct.pack_into("<I", self.d, trailer + 4, pst_ndb_builder.crc_pst(bytes(stored)))


def folder_nid(dev, pst, name):
    for line in run([dev, "pst-dump", "--no-data", pst]).stdout.decode().splitlines():
        m = re.match(r"nbt nid=(0x[0-9a-f]+) ", line)
        if not m or int(m.group(1), 16) & 0x1F != 2:
            continue
        props = run([dev, "pst-dump", pst, "--props", m.group(1)]).stdout.decode()
        v = re.search(r"tag=0x3001001f value=([0-9a-f]*)", props)
        if v and bytes.fromhex(v.group(1)).decode("utf-16-le") == name:
            return int(m.group(1), 16)
    raise LookupError(name)


def table(folder, kind):
    return (folder & ~0x1F) | kind


def written(fmt, folder):
    """Items in an output: eml/vcf/ics/txt files, mbox entries, or the PST's items by --list."""
    logs = ("Detailed Log Report.txt", "Engine Errors.txt")
    if fmt == "eml":
        return sum(1 for _d, _s, fs in os.walk(folder) for f in fs
                   if f.endswith((".eml", ".vcf", ".ics", ".txt")) and f not in logs)
    if fmt == "mbox":
        n = 0
        for d, _s, fs in os.walk(folder):
            for f in fs:
                if f.endswith((".vcf", ".ics", ".txt")) and f not in logs:
                    n += 1
                elif f.endswith(".mbox"):
                    n += sum(1 for line in open(os.path.join(d, f), "rb") if line.startswith(b"From "))
        return n
    n = 0
    for d, _s, fs in os.walk(folder):
        for f in fs:
            if f.endswith(".pst"):
                out = run([TOOL, "--source", os.path.join(d, f), "--list"]).stdout.decode()
                n += sum(max(0, int(line.rsplit("\t", 1)[1])) for line in out.splitlines() if "\t" in line)
    return n


def export(pst, fmt, out, extra=(), limit=True):
    shutil.rmtree(out, ignore_errors=True)
    r = run([TOOL, "--source", pst, "--format", fmt, "--out", out, "--report"] + list(extra), limit=limit)
    folder = os.path.join(out, "Apple Mail Export")
    log = ""
    path = os.path.join(folder, "Detailed Log Report.txt")
    if os.path.exists(path):
        log = open(path, "rb").read().decode("utf-8", "replace")
    return r, folder, log + r.stdout.decode("utf-8", "replace") + r.stderr.decode("utf-8", "replace")


def check_case(name, pst, tmp, expect, baseline):
    """expect: list status, list lines, the warning texts, the export status by format."""
    r = run([TOOL, "--source", pst, "--list"], limit=True)
    text = r.stdout.decode("utf-8", "replace")
    err = r.stderr.decode("utf-8", "replace")
    check(r.returncode == expect["list"], "%s --list: exit %d, expected %d: %s" % (name, r.returncode, expect["list"],
                                                                                  err[-300:]))
    lines = [line.split("\t")[0] for line in text.splitlines()]
    check(sorted(lines) == sorted(expect["folders"]), "%s --list: %r" % (name, lines))
    for word in expect.get("list_names", expect["names"]):
        check(word in err, "%s --list: %r not named on standard error: %r" % (name, word, err[-300:]))
    # The listing reads the source as the export does: each folder's warning is the export's.
    listed_warnings = set(re.findall(r"^corvane-export: (/.*?/) was read with a warning: (.*)$", err, re.M))
    listed = {line.split("\t")[0]: int(line.split("\t")[1]) for line in text.splitlines() if "\t" in line}
    for path, count in expect.get("counts", {}).items():
        check(listed.get(path) == count, "%s --list: %s counts %r, the export writes %d" % (
            name, path, listed.get(path), count))
    for fmt in ("eml", "mbox", "pst"):
        label = "%s (%s)" % (name, fmt)
        r, folder, log = export(pst, fmt, os.path.join(tmp, "out"))
        if not check(r.returncode >= 0, "%s: ended by signal %d" % (label, -r.returncode)):
            continue
        warned = set(re.findall(r"^WARNING : Read with a warning: (/.*?/): (.*?)\r?$", log, re.M))
        check(warned == listed_warnings, "%s: the folders' warnings differ from --list's: %r against %r" % (
            label, sorted(warned - listed_warnings), sorted(listed_warnings - warned)))
        if fmt == "pst" and r.returncode in (0, 3):
            # Every item listed is in the copy (a journal entry or a note is a PST item too).
            copy = os.path.join(folder, "Apple Mail Export.pst")
            out = run([TOOL, "--source", copy, "--list"]).stdout.decode("utf-8", "replace")
            copied = {line.split("\t")[0]: int(line.split("\t")[1]) for line in out.splitlines() if "\t" in line}
            check(sum(n for n in copied.values() if n > 0) == sum(n for n in listed.values() if n > 0),
                  "%s: the copy's folders hold %r, --list said %r" % (label, copied, listed))
        want = expect["status"].get(fmt, expect["status"]["*"])
        check(r.returncode == want, "%s: exit %d, expected %d: %s" % (label, r.returncode, want, log[-400:]))
        for word in expect["names"] if fmt != "pst" or "pst_names" not in expect else expect["pst_names"]:
            check(word in log, "%s: %r not named in the log or summary" % (label, word))
        n = written(fmt, folder)
        least = baseline[fmt] - expect.get("lost", {}).get(fmt, 0)
        check(n >= least, "%s: %d items written, expected %d" % (label, n, least))
        check(n <= baseline[fmt], "%s: %d items written, more than the %d of the undamaged file" % (
            label, n, baseline[fmt]))
    # --folder takes a folder by the path --list printed, once.
    chosen = expect.get("folder")
    if chosen:
        r, folder, log = export(pst, "eml", os.path.join(tmp, "out"), ["--folder", chosen])
        check(r.returncode in (0, 3), "%s --folder %s: exit %d: %s" % (name, chosen, r.returncode, log[-300:]))
        n = written("eml", folder)
        check(n == expect["folder_items"], "%s --folder %s: %d items, expected %d" % (
            name, chosen, n, expect["folder_items"]))


FOLDERS = ["/Calendar/", "/Contacts/", "/Deleted Items/", "/Inbox/", "/Journal/", "/Notes/", "/Tasks/"]


def cases(tmp, made):
    base = Patched(made)
    top = folder_nid(DEV, made, "Top of Personal Folders")
    inbox = folder_nid(DEV, made, "Inbox")
    deleted = folder_nid(DEV, made, "Deleted Items")
    notes = folder_nid(DEV, made, "Notes")
    out = []
    # The general formats count journal entries as not converted (status 3 whatever else).
    general = {"*": 3, "pst": 3}

    # One byte of a B-tree page's level: the roots' (1 made 2) and a leaf's below a level-1
    # parent (0 made 1). Each page is read at a level below its parent's, the mismatch named,
    # and nothing is lost.
    levels = [("NBT root level 2", base.c.nbt_root[1], 2), ("BBT root level 2", base.c.bbt_root[1], 2),
              ("NBT leaf level 1", base.c.leaf_pages["NBT"][3], 1), ("BBT leaf level 1", base.c.leaf_pages["BBT"][2], 1)]
    for name, ib, level in levels:
        p = Patched(made)
        p.set_level(ib, level)
        out.append((name, p, {"list": 3, "folders": FOLDERS, "names": ["damaged blocks or pages"],
                              "list_names": ["named in the engine errors"], "status": general}))

    p = Patched(made)
    p.set_node(table(inbox, 0xD), data=base.nodes[table(top, 0xD)][0])
    out.append(("loop", p, {"list": 3, "folders": FOLDERS, "names": ["a loop, not entered again"],
                            "status": general, "folder": "/Inbox/", "folder_items": 3}))

    p = Patched(made)
    p.set_node(table(inbox, 0xE), data=base.nodes[table(deleted, 0xE)][0])
    out.append(("contents table without rows", p, {
        "list": 3, "folders": FOLDERS, "names": ["were read through the node database"],
        "status": general, "folder": "/Inbox/", "folder_items": 3}))

    p = Patched(made)
    p.set_node(table(top, 0xD), data=base.nodes[table(deleted, 0xD)][0])
    out.append(("hierarchy table without rows", p, {
        "list": 3, "folders": FOLDERS, "names": ["found through the node database"], "status": general}))

    # "Notes" renamed "Tasks" in its own properties and in its row of the top's table.
    p = Patched(made)
    for bid in (base.nodes[notes][0], base.nodes[table(top, 0xD)][0]):
        data = p.read_block(bid)
        assert "Notes".encode("utf-16-le") in data
        p.write_block(bid, data.replace("Notes".encode("utf-16-le"), "Tasks".encode("utf-16-le")))
    twins = [f for f in FOLDERS if f != "/Notes/"] + ["/Tasks (2)/"]
    out.append(("two folders named Tasks", p, {"list": 0, "folders": twins, "names": [], "status": {"*": 3, "pst": 0},
                                               "folder": "/Tasks (2)/", "folder_items": 2}))

    # Three folders whose node-tree parents form a loop among themselves, listed by no
    # hierarchy table: not reachable, so named with what they hold.
    p = Patched(made)
    p.set_node(table(top, 0xD), data=base.nodes[table(deleted, 0xD)][0])
    looped = [folder_nid(DEV, made, name) for name in ("Notes", "Tasks", "Journal")]
    for i, nid in enumerate(looped):
        p.set_node(nid, parent=looped[(i + 1) % 3])
    held = sum(1 for _n, (_d, _s, parent) in base.nodes.items() if parent in looped and _n & 0x1F == 4)
    out.append(("orphaned folders in a loop", p, {
        "list": 3, "folders": ["/Calendar/", "/Contacts/", "/Deleted Items/", "/Inbox/"],
        "names": ["holds 3 folders", "with %d messages: not read" % held],
        "status": {"*": 3, "pst": 3}, "lost": {"eml": held, "mbox": held, "pst": held}}))

    # Contents tables against the node tree: each message written once, from one folder, and
    # what the table lists that is no message of its folder named.
    inbox_messages = sorted(nid for nid, (_d, _s, parent) in base.nodes.items() if parent == inbox and nid & 0x1F == 4)
    p = Patched(made)
    p.set_node(table(inbox, 0xE), data=base.nodes[table(notes, 0xE)][0])
    out.append(("contents table of another folder", p, {
        "list": 3, "folders": FOLDERS,
        "names": ["which the node database puts in another folder", "were read through the node database"],
        "status": general, "folder": "/Inbox/", "folder_items": 3}))

    p = Patched(made)
    bid = base.nodes[table(inbox, 0xE)][0]
    data = p.read_block(bid)
    key = struct.pack("<I", inbox_messages[0])
    assert key in data
    p.write_block(bid, data.replace(key, struct.pack("<I", notes)))
    out.append(("contents table row naming a folder", p, {
        "list": 3, "folders": FOLDERS,
        "names": ["which is no message: left out", "were read through the node database"],
        "status": general, "folder": "/Inbox/", "folder_items": 3}))

    p = Patched(made)
    p.set_node(inbox_messages[0], parent=notes)
    out.append(("message whose node parent is another folder", p, {
        "list": 3, "folders": FOLDERS, "counts": {"/Inbox/": 2, "/Notes/": 3},
        "names": ["which the node database puts in another folder", "were read through the node database"],
        "status": general, "folder": "/Inbox/", "folder_items": 2}))

    # A contents table whose row index (its B-tree on the heap, row id to row) lists two rows
    # out of order: the table cannot be read, and the node database holds the folder's messages.
    # In the Inbox (mail) and the Calendar (events, written as iCalendar files).
    calendar = folder_nid(DEV, made, "Calendar")
    for name, nid, items in (("Inbox", inbox, 3), ("Calendar", calendar, 10)):
        p = Patched(made)
        swap_row_index(p, base, nid)
        out.append(("contents table index out of order (%s)" % name, p, {
            "list": 3, "folders": FOLDERS,
            "names": ["its contents table could not be read (BTree-on-heap keys out of order); the %d messages the "
                      "node database holds for it were read through the node database" % items],
            "status": general, "folder": "/%s/" % name, "folder_items": items}))

    # The first message of the Inbox (To names one recipient) with the empty recipient table of
    # a note: To is lost, and every output says so.
    note = min(nid for nid, (_d, _s, parent) in base.nodes.items() if parent == notes and nid & 0x1F == 4)
    empty = [(d, s) for n, d, s in base.sub_entries(base.nodes[note][1]) if n & 0xFFFFFFFF == 0x692]
    assert empty, "a note has a recipient table"
    p = Patched(made)
    p.set_sub_entry(base.nodes[inbox_messages[0]][1], 0x692, *empty[0])
    out.append(("empty recipient table", p, {
        "list": 0, "folders": FOLDERS, "list_names": [],
        "names": ["its To recipients (the message names them and its recipient table holds none)"],
        "status": general}))

    # The Inbox's message with an attachment: its attachment table's rows taken away (the
    # table's row matrix none), the message still flagged as having attachments.
    p = Patched(made)
    held = [(db, nid) for nid in inbox_messages for n, db, _s in base.sub_entries(base.nodes[nid][1])
            if n & 0xFFFFFFFF == 0x671]
    assert held, "an Inbox message has an attachment table"
    empty_attachment_rows(p, held[0][0])
    out.append(("empty attachment table", p, {
        "list": 0, "folders": FOLDERS, "list_names": [],
        "names": ["Written without its attachments (it is flagged as having attachments and its attachment table "
                  "is empty)"],
        "status": general, "folder": "/Inbox/", "folder_items": 3}))

    # The first message of the Inbox: its subnode block's count lowered by one.
    p = Patched(made)
    first = inbox_messages[0]
    sub = base.nodes[first][1]
    data = bytearray(p.read_block(sub))
    assert data[0] == 2 and data[2] >= 1
    data[2] -= 1
    p.write_block(sub, bytes(data))
    out.append(("subnode count lowered", p, {
        "list": 0, "folders": FOLDERS, "names": ["Written with warnings: 1"], "list_names": [],
        "pst_names": ["Written with warnings: 1", "the recipient table could not be read"], "status": general}))
    return out


def empty_attachment_rows(p, bid):
    """Sets the row matrix of the table whose heap is block bid to none: a valid, empty table."""
    data = bytearray(p.read_block(bid))
    assert data[2] == 0xEC and data[3] == 0x7C, "a table context's heap"
    map_at = struct.unpack_from("<H", data, 0)[0]
    root = struct.unpack_from("<I", data, 4)[0]
    info = struct.unpack_from("<H", data, map_at + 4 + 2 * ((root >> 5) - 1))[0]
    struct.pack_into("<I", data, info + 14, 0)
    p.write_block(bid, bytes(data))


def swap_row_index(p, base, folder):
    """Swaps the first two records (row id, row) of the row index of the folder's contents table,
    found in its block by the ids of the messages the node tree puts in the folder."""
    ids = sorted(nid for nid, (_d, _s, parent) in base.nodes.items() if parent == folder and nid & 0x1F == 4)
    bid = base.nodes[table(folder, 0xE)][0]
    data = base.read_block(bid)
    records = b"".join(struct.pack("<II", nid, row) for row, nid in enumerate(ids))
    at = data.find(records)
    assert at >= 0 and data.count(records) == 1, "the row index lies in the table's block"
    p.write_block(bid, data[:at] + records[8:16] + records[:8] + data[at + 16:])


def map_value(made, tag):
    """The bytes of a property of the named-property map (node 0x61), by pst-dump."""
    out = run([DEV, "pst-dump", made, "--props", "0x61"]).stdout.decode()
    return bytes.fromhex(re.search(r"tag=0x%08x value=([0-9a-f]*)" % tag, out).group(1))


def map_cases(made):
    """The named-property map lying about the end of appointments (PidLidAppointmentEndWhole,
    0x820E, beside its start 0x820D): its bucket record pointed at the start's entry or past the
    entries, another entry made a second copy of it, its entry given a property-set index past
    the list. Each event is written, never with its start as its end, and warned."""
    base = Patched(made)
    entries = map_value(made, 0x00030102)
    block = base.nodes[0x61][0]
    data = base.read_block(block)
    at = data.find(entries)
    assert at >= 0 and data.count(entries) == 1, "the entry stream lies in the map's block"
    end = next(i for i in range(len(entries) // 8) if entries[8 * i:8 * i + 4] == b"\x0e\x82\x00\x00")
    start = next(i for i in range(len(entries) // 8) if entries[8 * i:8 * i + 4] == b"\x0d\x82\x00\x00")
    record = entries[8 * end:8 * end + 8]
    buckets = [i for i in range(len(data) - 7) if data[i:i + 8] == record and not at <= i < at + len(entries)]
    assert len(buckets) == 1, "one bucket record of the end"
    guid_n = record[4:6]
    out = []
    start_record = entries[8 * start:8 * start + 8]
    for name, where, new in (
            # The end's entry made a second copy of the start's name: no event's start can be
            # bound to its value.
            ("map: the start's name entered twice", at + 8 * end, start_record[:6] + struct.pack("<H", end)),
            ("map: two names on one id", buckets[0], record[:6] + struct.pack("<H", start)),
            ("map: bucket index past the entries", buckets[0], record[:6] + struct.pack("<H", 0x7FF0)),
            ("map: a name entered twice", at + 8 * (end + 1), record[:6] + struct.pack("<H", end + 1)),
            ("map: property-set index past its list", at + 8 * end, record[:4] + struct.pack("<H", 200 << 1) + record[6:])):
        p = Patched(made)
        patched = bytearray(data)
        patched[where:where + 8] = new
        p.write_block(block, bytes(patched))
        out.append((name, p))
    assert guid_n
    return out


def string_map_case(tmp):
    """A mime2pst file whose map holds two string names ("Keywords" and "content-type"), the
    second rewritten where it is stored (its length and text) as the first, and its entry given
    the first one's property set: one string name entered twice at two offsets, which no item
    needs to ask for to be found. Its Patched copy, or None."""
    eml = os.path.join(tmp, "keywords.eml")
    with open(eml, "wb") as f:
        f.write(b"From: a@example.org\r\nTo: b@example.org\r\nSubject: tagged\r\nKeywords: one, two\r\n"
                b"Date: Mon, 05 Mar 2012 14:03:09 +0100\r\nContent-Type: text/plain\r\n\r\ntagged\r\n")
    made = os.path.join(tmp, "keywords.pst")
    if os.path.exists(made):
        os.remove(made)
    if not check(run([DEV, "mime2pst", made, eml]).returncode == 0, "mime2pst of a message with keywords"):
        return None
    entries, strings = map_value(made, 0x00030102), map_value(made, 0x00040102)
    names = {}
    at = 0
    while at + 4 <= len(strings):
        n = struct.unpack_from("<I", strings, at)[0]
        names[strings[at + 4:at + 4 + n].decode("utf-16-le")] = at
        at = (at + 4 + n + 3) // 4 * 4
    if not check("Keywords" in names and "content-type" in names, "the map's string names: %r" % names):
        return None
    records = [entries[i:i + 8] for i in range(0, len(entries), 8)]
    def entry_of(name):
        return next(i for i, r in enumerate(records) if r[4] & 1 and struct.unpack_from("<I", r)[0] == names[name])
    first, second = records[entry_of("Keywords")], entry_of("content-type")
    p = Patched(made)
    block = p.nodes[0x61][0]
    data = bytearray(p.read_block(block))
    for old, new in ((entries, entries[:8 * second + 4] + first[4:6] + entries[8 * second + 6:]),
                     (strings, strings[:names["content-type"]] + struct.pack("<I", 16) + "Keywords".encode("utf-16-le") +
                      strings[names["content-type"] + 20:])):
        at = bytes(data).find(old)
        assert at >= 0 and bytes(data).count(old) == 1 and len(new) == len(old)
        data[at:at + len(old)] = new
    p.write_block(block, bytes(data))
    return p


def check_events(label, folder):
    """No event has its start as its end, or a rule without a start (RFC 5545 3.6.1); the
    number of events written without a start."""
    timeless = 0
    for d, _s, fs in os.walk(folder):
        for f in fs:
            if not f.endswith(".ics"):
                continue
            text = open(os.path.join(d, f), "rb").read().decode("utf-8", "replace").replace("\r\n ", "")
            for event in text.split("BEGIN:VEVENT")[1:]:
                event = event.split("END:VEVENT")[0]
                starts = re.findall(r"^DTSTART[^:]*:(.*)$", event, re.M)
                ends = re.findall(r"^DTEND[^:]*:(.*)$", event, re.M)
                check(not (starts and ends and starts[0].strip() == ends[0].strip()),
                      "%s: %s has its start as its end" % (label, f))
                check(starts or not re.search(r"^(RRULE|RDATE|EXDATE)", event, re.M),
                      "%s: %s repeats without a start" % (label, f))
                timeless += not starts
    return timeless


def map_lines(text, listing):
    """The named-property map's lines of a listing (its standard error) or of an export's log."""
    pattern = (r"^corvane-export: .*? was read with a warning: (the named-property map .*?)\r?$" if listing
               else r"^WARNING : Read with a warning: .*?: (the named-property map .*?)\r?$")
    return re.findall(pattern, text, re.M)


def detailed_log(folder):
    path = os.path.join(folder, "Detailed Log Report.txt")
    return open(path, "rb").read().decode("utf-8", "replace") if os.path.exists(path) else ""


def check_map_case(name, pst, tmp, baseline):
    start_lost = "start" in name
    # Every lie of the map is found when the file is opened: --list names each as the export
    # does, once, with the export's status.
    r = run([TOOL, "--source", pst, "--list"])
    listed = map_lines(r.stderr.decode("utf-8", "replace"), True)
    check(r.returncode == 3 and listed and len(listed) == len(set(listed)),
          "%s --list: exit %d, the map's lines %r" % (name, r.returncode, listed))
    for fmt in ("eml", "mbox", "pst"):
        label = "%s (%s)" % (name, fmt)
        r, folder, log = export(pst, fmt, os.path.join(tmp, "out"))
        if not check(r.returncode >= 0, "%s: ended by signal %d" % (label, -r.returncode)):
            continue
        check(r.returncode == 3, "%s: exit %d, expected 3: %s" % (label, r.returncode, log[-400:]))
        logged = map_lines(detailed_log(folder), False)
        check(sorted(logged) == sorted(listed), "%s: the log names the map as %r, --list as %r" % (label, logged, listed))
        if fmt == "pst":
            # The copy's map is its own, written whole: it carries none of the source's lies.
            r = run([TOOL, "--source", os.path.join(folder, "Apple Mail Export.pst"), "--list"])
            check(r.returncode == 0 and not map_lines(r.stderr.decode("utf-8", "replace"), True),
                  "%s: --list of the copy: exit %d: %s" % (label, r.returncode, r.stderr.decode()[-300:]))
        n = written(fmt, folder)
        check(n == baseline[fmt], "%s: %d items written, expected %d" % (label, n, baseline[fmt]))
        timeless = check_events(label, folder)
        if start_lost:
            # Every event is named with what it lost, in every output, PST's copy too.
            detailed = open(os.path.join(folder, "Detailed Log Report.txt"), "rb").read().decode("utf-8", "replace")
            named = len(re.findall(r"WARNING : Written without its start \(its start could not be read: [^\r\n]*"
                                   r"named-property map", detailed))
            check(named > 0, "%s: no event named as without its start: %s" % (label, log[-600:]))
            check(fmt == "pst" or timeless == named, "%s: %d events without a start, %d named" % (label, timeless, named))
            if fmt == "pst":
                # And back: the copy's events have no start; none repeats without one, each such is named.
                copy = os.path.join(folder, "Apple Mail Export.pst")
                r, again, log = export(copy, "eml", os.path.join(tmp, "again"))
                check(r.returncode == 3, "%s, the copy to eml: exit %d: %s" % (label, r.returncode, log[-300:]))
                check_events(label + " and back", again)


def check_events_without_start(tmp, made):
    """No lie at all: make-pst --events-without-start adds two events that store no start
    ("Unscheduled", which repeats daily, and "Open start", an end only). Beside the undamaged
    Calendar (status 0, nothing named), each output of that Calendar names both as written
    without their start, with status 3, and writes no rule without a start (RFC 5545 3.6.1);
    the PST copy carries them and, exported in turn, says the same. --list has nothing to name."""
    timeless = os.path.join(tmp, "timeless.pst")
    if os.path.exists(timeless):
        os.remove(timeless)
    if not check(run([DEV, "make-pst", "--events-without-start", timeless]).returncode == 0, "make-pst"):
        return
    without = r"WARNING : Written without its start \(the source holds none\)"
    for name, source, status, named in (("the Calendar", made, 0, 0), ("events without a start", timeless, 3, 2)):
        r = run([TOOL, "--source", source, "--list"])
        check(r.returncode == 0 and "/Calendar/\t%d" % (10 + named) in r.stdout.decode(),
              "%s --list: exit %d %r" % (name, r.returncode, r.stdout.decode()[-300:]))
        for fmt in ("eml", "mbox", "pst"):
            label = "%s (%s)" % (name, fmt)
            r, folder, log = export(source, fmt, os.path.join(tmp, "out"), ["--folder", "/Calendar/"])
            check(r.returncode == status, "%s: exit %d, expected %d: %s" % (label, r.returncode, status, log[-400:]))
            n = len(re.findall(without, detailed_log(folder)))
            check(n == named, "%s: %d events named as without their start, expected %d" % (label, n, named))
            if fmt != "pst":
                check(check_events(label, folder) == named, "%s: events without a start differ from those named" % label)
                continue
            r, again, log = export(os.path.join(folder, "Apple Mail Export.pst"), "eml", os.path.join(tmp, "again"))
            check(r.returncode == status, "%s and back: exit %d, expected %d: %s" % (
                label, r.returncode, status, log[-400:]))
            n = len(re.findall(without, detailed_log(again)))
            check(n == named == check_events(label + " and back", again),
                  "%s and back: %d events named as without their start, expected %d" % (label, n, named))


SEEDS = os.path.join(os.path.dirname(HERE), "fuzz", "corpus", "pst_source")
# Rows of the table run on the fuzz corpus's seed of the same shape as well.
SEED_ROWS = ("contents table without rows", "contents table of another folder",
             "message whose node parent is another folder", "empty recipient table")


def restored_seed(name, tmp):
    """A seed of the fuzz corpus as it was made: the seeds are cut after their last non-zero
    byte, and the zeros up to the end their header records are put back."""
    data = open(os.path.join(SEEDS, name), "rb").read()
    eof = struct.unpack_from("<Q", data, 184)[0]
    path = os.path.join(tmp, "seed-" + name)
    open(path, "wb").write(data + b"\0" * max(0, eof - len(data)))
    return path


def check_seed_rows(tmp):
    """Rows of the lying-copies table patched from the fuzz corpus's seed made by make-pst:
    --list against every export, and the named-property map's rows (the start's name twice)."""
    seed = restored_seed("made.pst", tmp)
    baseline = {fmt: written(fmt, export(seed, fmt, os.path.join(tmp, "base"))[1]) for fmt in ("eml", "mbox", "pst")}
    rows = 0
    for name, patched, expect in cases(tmp, seed):
        if name not in SEED_ROWS:
            continue
        rows += 1
        path = os.path.join(tmp, "seed-" + re.sub(r"\W+", "-", name) + ".pst")
        patched.save(path)
        check_case("seed: " + name, path, tmp, expect, baseline)
    for name, patched in map_cases(seed):
        rows += 1
        path = os.path.join(tmp, "seed-" + re.sub(r"\W+", "-", name) + ".pst")
        patched.save(path)
        check_map_case("seed: " + name, path, tmp, baseline)
    check(rows == len(SEED_ROWS) + 5, "the seed gave %d rows" % rows)


def check_map_checksum(made, tmp, baseline):
    """The map's block with a wrong CRC, its data whole: the run names the map, no item is
    blamed for it (every item's output is the same)."""
    p = Patched(made)
    ib, cb = p.block(p.nodes[0x61][0])
    trailer = ib + pst_check.align(cb + 16, 64) - 16
    struct.pack_into("<I", p.d, trailer + 4, struct.unpack_from("<I", p.d, trailer + 4)[0] ^ 1)
    path = os.path.join(tmp, "map-checksum.pst")
    p.save(path)
    for fmt in ("eml", "mbox", "pst"):
        label = "map checksum (%s)" % fmt
        r, folder, log = export(path, fmt, os.path.join(tmp, "out"))
        if not check(r.returncode >= 0, "%s: ended by signal %d" % (label, -r.returncode)):
            continue
        check(r.returncode == 3, "%s: exit %d, expected 3: %s" % (label, r.returncode, log[-400:]))
        check("the named-property map was read with damaged blocks" in log, "%s: the map is not named: %s" % (
            label, log[-600:]))
        check("Written with warnings: 0" in log, "%s: an item is blamed: %s" % (label, log[-400:]))
        check(written(fmt, folder) == baseline[fmt], "%s: %d items written" % (label, written(fmt, folder)))


def sweep(tmp, made):
    """Every node pointed at another kind's data, every subnode block's count lowered; CRCs hold."""
    base = Patched(made)
    copies = []
    nids = sorted(base.nodes)
    kinds = {}
    for nid in nids:
        kinds.setdefault(nid & 0x1F, []).append(nid)
    # Two nodes of each kind, each with the data of the first node of the next kind.
    order = sorted(kinds)
    for i, kind in enumerate(order):
        other = kinds[order[(i + 1) % len(order)]][0]
        for nid in kinds[kind][:2]:
            if not base.nodes[nid][0]:
                continue
            p = Patched(made)
            p.set_node(nid, data=base.nodes[other][0])
            copies.append(("node 0x%x with the data of 0x%x" % (nid, other), p))
    # The first node of each kind that has subnodes, one subnode less.
    for kind in order:
        for nid in kinds[kind]:
            sub = base.nodes[nid][1]
            if not sub:
                continue
            p = Patched(made)
            data = bytearray(p.read_block(sub))
            if data[0] != 2 or data[2] == 0:
                continue
            data[2] -= 1
            p.write_block(sub, bytes(data))
            copies.append(("node 0x%x with one subnode less" % nid, p))
            break
    for name, p in copies:
        path = os.path.join(tmp, "sweep.pst")
        p.save(path)
        r, _folder, log = export(path, "eml", os.path.join(tmp, "out"))
        check(r.returncode in (0, 2, 3, 66), "sweep, %s: exit %d: %s" % (name, r.returncode, log[-300:]))
    print("sweep: %d copies" % len(copies))


def check_embedded_loop(tmp):
    """A message with two embedded messages, each pointed (in its attachment's subnode block)
    at the blocks of the message that holds it: every attachment leads back to the top, two
    ways at each level. Each export opens it once per path and ends; the item is written once,
    warned, its attachments named."""
    eml = os.path.join(tmp, "two.eml")
    with open(eml, "wb") as f:
        f.write(b"From: a@example.org\r\nTo: b@example.org\r\nSubject: holds two\r\n"
                b"Date: Mon, 05 Mar 2012 14:03:09 +0100\r\nMIME-Version: 1.0\r\n"
                b"Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n--b1\r\nContent-Type: text/plain\r\n\r\n"
                b"outer\r\n")
        for n in (b"one", b"two"):
            f.write(b"--b1\r\nContent-Type: message/rfc822\r\n\r\nFrom: c@example.org\r\nSubject: inner " + n +
                    b"\r\nDate: Mon, 05 Mar 2012 14:03:09 +0100\r\n\r\n" + n + b"\r\n")
        f.write(b"--b1--\r\n")
    made = os.path.join(tmp, "two.pst")
    r = run([DEV, "mime2pst", made, eml])
    if not check(r.returncode == 0, "mime2pst: %s" % r.stdout.decode()):
        return
    top = int(re.search(r"nid=(0x[0-9a-f]+)", r.stdout.decode()).group(1), 16)
    p = Patched(made)
    data, sub, _parent = p.nodes[top]
    attachments = [(n & 0xFFFFFFFF, s) for n, _d, s in p.sub_entries(sub) if n & 0x1F == 5 and s]
    check(len(attachments) == 2, "the message has %d attachments with subnodes, expected 2" % len(attachments))
    for _nid, asub in attachments:
        for n, _d, _s in p.sub_entries(asub):
            if n & 0x1F == 4:
                p.set_sub_entry(asub, n & 0xFFFFFFFF, data, sub)
    path = os.path.join(tmp, "loop.pst")
    p.save(path)
    r = run([TOOL, "--source", path, "--list"], limit=True)
    check(r.returncode == 0 and "/Imported/\t1" in r.stdout.decode(), "loop --list: exit %d %r" % (
        r.returncode, r.stdout.decode()[-200:]))
    for fmt in ("eml", "mbox", "pst"):
        r, folder, log = export(path, fmt, os.path.join(tmp, "out"))
        if not check(r.returncode >= 0, "loop (%s): ended by signal %d" % (fmt, -r.returncode)):
            continue
        check(r.returncode == 3, "loop (%s): exit %d, expected 3: %s" % (fmt, r.returncode, log[-400:]))
        check("Written with warnings: 1" in log, "loop (%s): the item is not warned: %s" % (fmt, log[-400:]))
        check(log.count("a message that holds it") >= 2, "loop (%s): the attachments are not named: %s" % (
            fmt, log[-600:]))
        check(written(fmt, folder) == 1, "loop (%s): %d items written" % (fmt, written(fmt, folder)))
        if fmt == "eml":
            text = "".join(open(os.path.join(d, f), "rb").read().decode("utf-8", "replace")
                           for d, _s, fs in os.walk(folder) for f in fs if f.endswith(".eml"))
            check(text.count("Attached message not included: ") == 2,
                  "loop (eml): the message names its two attachments: %r" % text[-600:])


def fan_out_message(levels, level=0):
    """A message whose first attachment holds the next level's message and its second a leaf,
    `levels` deep."""
    head = b"From: c@example.org\r\nSubject: level %d\r\nDate: Mon, 05 Mar 2012 14:03:09 +0100\r\n" % level
    if level == levels:
        return head + b"\r\nbody\r\n"
    b = b"b%d" % level
    return (head + b"MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"" + b + b"\"\r\n\r\n"
            b"--" + b + b"\r\nContent-Type: text/plain\r\n\r\ntext\r\n"
            b"--" + b + b"\r\nContent-Type: message/rfc822\r\n\r\n" + fan_out_message(levels, level + 1) + b"\r\n"
            b"--" + b + b"\r\nContent-Type: message/rfc822\r\n\r\nFrom: d@example.org\r\nSubject: leaf\r\n\r\n"
            b"leaf\r\n--" + b + b"--\r\n")


WIDE = 1100  # distinct attached messages in one item, past its bound of 1000 opens


def wide_message():
    parts = b"".join(b"--w\r\nContent-Type: message/rfc822\r\n\r\nFrom: d@example.org\r\nSubject: part %d\r\n\r\n"
                     b"part %d\r\n" % (i, i) for i in range(WIDE))
    return (b"From: c@example.org\r\nSubject: holds many\r\nDate: Mon, 05 Mar 2012 14:03:09 +0100\r\n"
            b"MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"w\"\r\n\r\n" + parts + b"--w--\r\n")


def fan_out(tmp, levels, same):
    """A plain message, then one whose each level's two attachments (patched in their subnode
    blocks) lead to the next level's message: 2^levels opens to write it whole. `same`: the
    second attachment is pointed at the next level's message node itself (a node met twice);
    else at its leaf's own data with the next level's subnodes, so every node met is distinct."""
    plain = os.path.join(tmp, "plain.eml")
    with open(plain, "wb") as f:
        f.write(b"From: a@example.org\r\nSubject: plain\r\nDate: Mon, 05 Mar 2012 14:03:09 +0100\r\n\r\nplain\r\n")
    fan = os.path.join(tmp, "fan.eml")
    with open(fan, "wb") as f:
        f.write(fan_out_message(levels) if levels else wide_message())
    made = os.path.join(tmp, "fan-made-%d.pst" % levels)
    if os.path.exists(made):
        os.remove(made)
    r = run([DEV, "mime2pst", made, plain, fan])
    tops = [int(n, 16) for n in re.findall(r"nid=(0x[0-9a-f]+) result=0", r.stdout.decode())]
    if not check(r.returncode == 0 and len(tops) == 2, "mime2pst: %s" % r.stdout.decode()[-300:]):
        return None
    if not levels:
        return made
    p = Patched(made)
    sub = p.nodes[tops[1]][1]
    patched = 0
    while sub:
        inner = [(asub, n & 0xFFFFFFFF, d, s) for a, _d, asub in p.sub_entries(sub) if a & 0x1F == 5 and asub
                 for n, d, s in p.sub_entries(asub) if n & 0x1F == 4]
        if len(inner) != 2:
            break
        deeper = [x for x in inner if x[3] and any(n & 0x1F == 5 for n, _d, _s in p.sub_entries(x[3]))]
        nxt = deeper[0] if deeper else inner[0]
        other = next(x for x in inner if x is not nxt)
        p.set_sub_entry(other[0], other[1], nxt[2] if same else other[2], nxt[3])
        patched += 1
        sub = nxt[3] if deeper else 0
    if not check(patched == levels, "fan-out: %d levels patched of %d" % (patched, levels)):
        return None
    path = os.path.join(tmp, "fan-out-%d-%s.pst" % (levels, "same" if same else "distinct"))
    p.save(path)
    return path


def check_embedded_fan_out(tmp):
    """The fan-out at 16 and 24 levels, both kinds, and a message holding more distinct messages
    than an item's bound of opens, in every format, under the address-space limit (builds
    without AddressSanitizer, which cannot run under it): the run ends by itself with status 3,
    the plain message written and the other written with a warning that names what was left
    out: the nodes met again, or the messages past the item's bound. The bound is one of opens,
    not of time: the log gives the count at which the work stopped, which shows the bound in a
    build with AddressSanitizer too."""
    rows = [(levels, same) for levels in (16, 24) for same in (True, False)] + [(0, False)]
    for levels, same in rows:
        path = fan_out(tmp, levels, same)
        if not path:
            continue
        name = ("fan-out %d (%s)" % (levels, "a node met twice" if same else "leaf data over the next level")
                if levels else "%d distinct attached messages" % WIDE)
        r = run([TOOL, "--source", path, "--list"], limit="fan-out")
        check(r.returncode == 0 and "/Imported/\t2" in r.stdout.decode(), "%s --list: exit %d %r" % (
            name, r.returncode, r.stdout.decode()[-200:]))
        for fmt in ("eml", "mbox", "pst"):
            label = "%s (%s)" % (name, fmt)
            r, folder, log = export(path, fmt, os.path.join(tmp, "fan-" + fmt), limit="fan-out")
            if not check(r.returncode >= 0, "%s: ended by signal %d: %s" % (label, -r.returncode, log[-400:])):
                continue
            check(r.returncode == 3, "%s: exit %d, expected 3: %s" % (label, r.returncode, log[-400:]))
            check("Written with warnings: 1" in log and "Failed: 0" in log,
                  "%s: the item is not warned alone: %s" % (label, log[-400:]))
            if levels:
                check("Written without the message of attachment" in log and
                      "the same embedded message was met before within this item" in log,
                      "%s: the message met again is not named: %s" % (label, log[-600:]))
            else:
                bound = re.findall(r"reached the bound of 1000 messages or 256 MiB \((\d+) opened", log)
                check(bound and all(int(n) == 1000 for n in bound),
                      "%s: the work did not stop at the bound of opens: %r %s" % (label, bound[:3], log[-600:]))
            check(written(fmt, folder) == 2, "%s: %d items written, expected both" % (
                label, written(fmt, folder)))
            if fmt == "pst" and shutil.which("readpst"):
                # The copy holds what fits, and a real reader reads it.
                rp_out = os.path.join(tmp, "fan-readpst")
                shutil.rmtree(rp_out, ignore_errors=True)
                os.makedirs(rp_out)
                rp = subprocess.run(["readpst", "-j", "0", "-e", "-o", rp_out,
                                     os.path.join(folder, "Apple Mail Export.pst")], capture_output=True, timeout=300)
                check(rp.returncode == 0, "%s: readpst refuses the copy: %s" % (label, rp.stderr.decode()[-300:]))


def embedded_sample(tmp):
    """An ANSI PST whose second message holds a message; none has a Message-ID or a stored
    header block, so each export makes their Message-IDs up."""
    path = os.path.join(tmp, "ansi.pst")
    failure = ansi_sample(DEV, path)
    check(failure is None, "the ANSI sample: %s" % (failure or "")[-300:])
    return path


def identities(folder):
    ids = set()
    for d, _s, fs in os.walk(folder):
        for f in fs:
            if not f.endswith((".eml", ".vcf", ".ics")):
                continue
            for line in open(os.path.join(d, f), "rb").read().decode("utf-8", "replace").splitlines():
                if line.startswith("Message-ID: "):
                    ids.add(line[12:].strip())
                elif line.startswith("UID:"):
                    ids.add(line[4:].strip())
    return ids


FIXTURE_PSTS = os.path.join(os.path.dirname(os.path.dirname(HERE)), "..", "shared", "fixtures", "pst")


def check_identities(tmp, made):
    """Each source to eml, and to PST and that to eml: the same identities; two sources none in
    common (before, every written PST had one record key, and items of two copies at the same
    node ids shared their made-up UIDs)."""
    sources = {"made.pst": made}
    # A message holding a message whose identity is made up from the chain of messages (a file
    # of one embedded message without a Message-ID of its own).
    sources["embedded.pst"] = embedded_sample(tmp)
    for name in ("attachAndInline.pst", "msgInMsg.pst"):
        other = os.path.join(FIXTURE_PSTS, name)
        if os.path.exists(other):
            sources[name] = other
        else:
            print("note: %s is missing; its identities are not compared" % other)
    ids = {}
    for name, source in sources.items():
        tag = re.sub(r"\W+", "-", name)
        r, folder, log = export(source, "eml", os.path.join(tmp, "eml-" + tag))
        check(r.returncode in (0, 3), "%s to eml: exit %d: %s" % (name, r.returncode, log[-300:]))
        ids[name] = identities(folder)
        check(len(ids[name]) > 0, "%s: no identities" % name)
        r, folder, log = export(source, "pst", os.path.join(tmp, "pst-" + tag))
        check(r.returncode in (0, 3), "%s to pst: exit %d: %s" % (name, r.returncode, log[-300:]))
        r, again, log = export(os.path.join(folder, "Apple Mail Export.pst"), "eml", os.path.join(tmp, "again-" + tag))
        check(r.returncode in (0, 3), "%s's copy to eml: exit %d: %s" % (name, r.returncode, log[-300:]))
        copied = identities(again)
        check(copied == ids[name], "%s: the copy's identities differ: %r against %r" % (
            name, sorted(copied - ids[name]), sorted(ids[name] - copied)))
        ids[name + " copy"] = copied
    names = sorted(n for n in ids if not n.endswith(" copy"))
    for i, a in enumerate(names):
        for b in names[i + 1:]:
            shared = ids[a] & ids[b]
            check(not shared, "%s and %s share identities: %r" % (a, b, sorted(shared)))


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        return 64
    global TOOL, DEV
    TOOL, DEV = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory() as tmp:
        made = os.path.join(tmp, "made.pst")
        if not check(run([DEV, "make-pst", made]).returncode == 0, "make-pst failed"):
            return outcome()
        baseline = {fmt: written(fmt, export(made, fmt, os.path.join(tmp, "base"))[1]) for fmt in ("eml", "mbox", "pst")}
        for name, patched, expect in cases(tmp, made):
            path = os.path.join(tmp, re.sub(r"\W+", "-", name) + ".pst")
            patched.save(path)
            check(pst_check.Checker(bytes(patched.d)).run() is not None, name)
            check_case(name, path, tmp, expect, baseline)
        for name, patched in map_cases(made):
            path = os.path.join(tmp, re.sub(r"\W+", "-", name) + ".pst")
            patched.save(path)
            check_map_case(name, path, tmp, baseline)
        patched = string_map_case(tmp)
        if patched:
            path = os.path.join(tmp, "map-string-twice.pst")
            patched.save(path)
            check_map_case("map: a string name entered twice at two offsets", path, tmp, {"eml": 1, "mbox": 1, "pst": 1})
        check_map_checksum(made, tmp, baseline)
        check_events_without_start(tmp, made)
        check_seed_rows(tmp)
        # A file cut short of the end its header records: --list says so, as the export does.
        cut = os.path.join(tmp, "cut.pst")
        data = open(made, "rb").read()
        open(cut, "wb").write(data[:len(data) - 1024])
        r = run([TOOL, "--source", cut, "--list"], limit=True)
        err = r.stderr.decode("utf-8", "replace")
        check(r.returncode == 3 and "1024 bytes shorter than its header says" in err,
              "--list of a cut file: exit %d: %r" % (r.returncode, err[-300:]))
        sweep(tmp, made)
        check_identities(tmp, made)
        check_embedded_loop(tmp)
        check_embedded_fan_out(tmp)
    return outcome()


if __name__ == "__main__":
    sys.exit(main())
