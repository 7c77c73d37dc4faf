#!/usr/bin/python3
"""Damaged PST files as a source of corvane-export: damage fails the smallest unit, never the run.

usage: pst_damage_e2e.py CORVANE_EXPORT CORVANE_DEV

Damaged copies of a `corvane-dev make-pst` file (3 messages in Inbox, calendar, tasks, notes,
contacts, journal) and of the Outlook PSTs of ../shared/fixtures/pst (when present) are
exported to eml and to pst. The table: truncations at several offsets, and one chosen node
damaged per case (the start of its data block overwritten; nodes found with `corvane-dev
pst-dump`): a folder's own node, a folder's hierarchy table, a contents table, one message's
recipient table, one attachment. Each run must end without a signal; a file that no longer
opens ends with 66 and a message naming it; otherwise the damaged folder or item is named in
the log and summary, the exit status is the expected one, and every message outside the
damaged node is written (counted in the EML files, and in the PST output with pffexport).
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
FIXTURE_PSTS = os.path.join(REPO, "..", "shared", "fixtures", "pst")
DEV = None

sys.path[:0] = [HERE]
from e2e_support import check, failures, outcome  # noqa: E402


def run(cmd):
    return subprocess.run(cmd, capture_output=True, timeout=300)


class Layout:
    """Nodes and blocks of a PST, as corvane-dev pst-dump prints them."""

    def __init__(self, dev, pst):
        self.dev, self.pst = dev, pst
        text = run([dev, "pst-dump", "--no-data", pst]).stdout.decode()
        self.nodes = {}   # nid -> (data bid, parent)
        self.blocks = {}  # bid -> (offset, size)
        self.unicode = True
        self.bbt_root = None  # offset of the block B-tree's root page
        for line in text.splitlines():
            f = dict(kv.split("=", 1) for kv in line.split()[1:] if "=" in kv)
            if line.startswith("header "):
                self.unicode = f.get("format") != "ANSI"
            elif line.startswith("bbt_root "):
                self.bbt_root = int(f["ib"], 16)
            elif line.startswith("nbt "):
                self.nodes[int(f["nid"], 16)] = (int(f["data"], 16), int(f["parent"], 16))
            elif line.startswith("bbt "):
                self.blocks[int(f["bid"], 16) & ~1] = (int(f["ib"], 16), int(f["cb"]))

    def folder(self, name):
        for nid in self.nodes:
            if nid & 0x1F != 2:
                continue
            props = run([self.dev, "pst-dump", self.pst, "--props", hex(nid)]).stdout.decode()
            m = re.search(r"tag=0x3001001f value=([0-9a-f]*)", props)
            if m and bytes.fromhex(m.group(1)).decode("utf-16-le") == name:
                return nid
        raise LookupError(name)

    def messages(self, folder):
        return sorted(nid for nid, (_, parent) in self.nodes.items() if nid & 0x1F == 4 and parent == folder)

    def subnodes(self, nid):
        text = run([self.dev, "pst-dump", "--no-data", self.pst, hex(nid)]).stdout.decode()
        return {int(m.group(1), 16): int(m.group(2), 16)
                for m in re.finditer(r"^subnode path=\S+ nid=(0x[0-9a-f]+) data=(0x[0-9a-f]+)", text, re.M)}

    def block_of(self, nid):
        return self.blocks[self.nodes[nid][0] & ~1]

    def page_crc_offset(self, page):
        """The stored CRC (dwCRC) in a 512-byte B-tree page's trailer."""
        return page + (500 if self.unicode else 508)


def damaged_copy(src, dst, offset=None, size=None, truncate=None, zero=None, flip=None):
    """offset/size: the start of a block's data overwritten; zero: (offset, length) set to 0;
    flip: one byte inverted (a stored CRC, so the data stays as it was)."""
    data = bytearray(open(src, "rb").read())
    if truncate is not None:
        data = data[:truncate]
    if offset is not None:
        # The start of the block's data: heap or table headers, which every reader needs.
        data[offset:offset + min(size, 16)] = b"\xff" * min(size, 16)
    if zero is not None:
        data[zero[0]:zero[0] + zero[1]] = bytes(zero[1])
    if flip is not None:
        data[flip] ^= 0xFF
    open(dst, "wb").write(bytes(data))


def block_crc_offset(lay, block):
    """Where the stored CRC of a block lies: in its trailer, after the data aligned to 64."""
    ib, cb = block
    if lay.unicode:
        return ib + ((cb + 16 + 63) // 64) * 64 - 16 + 4
    return ib + ((cb + 12 + 63) // 64) * 64 - 12 + 8


def eml_count(folder):
    return sum(1 for d, _, fs in os.walk(folder) for f in fs if f.endswith(".eml"))


def pff_messages(pst, tmp):
    """Messages (items of class IPM.Note) in a PST by pffexport; None when it cannot read it."""
    target = os.path.join(tmp, "pff")
    shutil.rmtree(target + ".export", ignore_errors=True)
    r = run(["pffexport", "-q", "-t", target, pst])
    if r.returncode != 0:
        return None
    return sum(1 for d, dirs, _ in os.walk(target + ".export") for x in dirs if re.fullmatch(r"Message\d+", x))


def export(tool, pst, fmt, out):
    shutil.rmtree(out, ignore_errors=True)
    r = run([tool, "--source", pst, "--format", fmt, "--out", out, "--report"])
    log = ""
    path = os.path.join(out, "Apple Mail Export", "Detailed Log Report.txt")
    if os.path.exists(path):
        log = open(path, "rb").read().decode("utf-8", "replace")
    return r, os.path.join(out, "Apple Mail Export"), log


def check_case(tool, name, pst, tmp, expect):
    """expect: exit status (66: refused), names (texts the summary or log must hold), and the
    least messages written to eml and pst."""
    for fmt in ("eml", "pst"):
        label = "%s (%s)" % (name, fmt)
        r, folder, log = export(tool, pst, fmt, os.path.join(tmp, "out"))
        out = r.stdout.decode("utf-8", "replace") + r.stderr.decode("utf-8", "replace")
        m = re.search(r"^Engine errors: (.*)$", out, re.M)
        if m and os.path.exists(m.group(1)):
            log += open(m.group(1), "rb").read().decode("utf-8", "replace")
        if not check(r.returncode >= 0, "%s: ended by signal %d" % (label, -r.returncode)):
            continue
        status = expect.get("pst_status", expect["status"]) if fmt == "pst" else expect["status"]
        statuses = status if isinstance(status, tuple) else (status,)
        check(r.returncode in statuses, "%s: exit %d, expected %r: %s" % (label, r.returncode, statuses, out[-400:]))
        if r.returncode == 66:
            check(os.path.basename(pst) in out and "not" in out, "%s: no clear message: %r" % (label, out[-300:]))
            continue
        for text in expect.get("pst_names" if fmt == "pst" else "names", expect.get("names", ())):
            check(text in out or text in log, "%s: %r not named in the summary or log" % (label, text))
        least = expect.get("messages", 0) if fmt == "eml" else expect.get("pst_messages", expect.get("messages", 0))
        if fmt == "eml":
            n = eml_count(folder)
        else:
            made = [os.path.join(d, f) for d, _, fs in os.walk(folder) for f in fs if f.endswith(".pst")]
            n = sum(pff_messages(p, tmp) or 0 for p in made)
        check(n >= least, "%s: %d messages written, expected at least %d" % (label, n, least))


def made_cases(dev, tmp):
    pst = os.path.join(tmp, "made.pst")
    if not check(run([dev, "make-pst", pst]).returncode == 0, "make-pst failed"):
        return []
    lay = Layout(dev, pst)
    size = os.path.getsize(pst)
    cases = []
    for cut in (0, 300, 20000, size // 2, size - 1024):
        cases.append(("made.pst cut at %d" % cut, dict(truncate=cut),
                      {"status": (66,) if cut < 600 else (2, 3, 66)}))
    top = lay.folder("Top of Personal Folders")
    inbox, calendar = lay.folder("Inbox"), lay.folder("Calendar")
    first, _, with_attachment = lay.messages(inbox)
    cases.append(("made.pst Deleted Items node", dict(block=lay.block_of(lay.folder("Deleted Items"))),
                  {"status": 2, "names": ["Folders not read: 1"], "messages": 3}))
    # The whole table unreadable: the folders below the top are found through the node
    # database, and every item is written.
    cases.append(("made.pst top folder's hierarchy table", dict(block=lay.block_of(top - 2 + 0xD)),
                  {"status": 3, "names": ["hierarchy table is damaged", "found through the node database",
                                          "Read with warnings: 1"],
                   "messages": 3}))
    # Rows of the table zeroed (their ids read as 0): the same, row by row.
    hierarchy = lay.block_of(top - 2 + 0xD)
    cases.append(("made.pst top folder's hierarchy rows", dict(zero=(hierarchy[0] + hierarchy[1] - 160, 160)),
                  {"status": 3, "names": ["hierarchy table is damaged", "found through the node database"],
                   "messages": 3}))
    # The named-property map unreadable: events, tasks and contacts lose their named
    # properties, each is written with a warning and the map's damage is named once.
    name_map = lay.block_of(0x61)
    cases.append(("made.pst name-to-id map", dict(zero=(name_map[0], name_map[1])),
                  {"status": 3, "pst_status": (2, 3), "names": ["named-property map cannot be read",
                                                                "Written with warnings"],
                   "pst_names": [], "messages": 3}))
    # A stored CRC of the block B-tree's root page: the data is used as read, the file warned.
    cases.append(("made.pst block B-tree page CRC", dict(flip=lay.page_crc_offset(lay.bbt_root)),
                  {"status": 3, "names": ["B-tree page", "wrong CRC", "Read with warnings"], "messages": 3}))
    # A stored CRC of the Calendar's contents table: the folder is read whole, with a warning.
    cases.append(("made.pst Calendar contents table CRC",
                  dict(flip=block_crc_offset(lay, lay.block_of(calendar - 2 + 0xE))),
                  {"status": 3, "names": ["/Calendar/", "damaged blocks or pages", "Read with warnings: 1"],
                   "messages": 3}))
    # The attachment table of the message with an attachment: the message is written without
    # its attachments, and says so, in every format.
    table = lay.subnodes(with_attachment)[0x671]
    cases.append(("made.pst one attachment table", dict(block=lay.blocks[table & ~1]),
                  {"status": 3, "names": ["attachment table", "Written with warnings: 1"], "messages": 3}))
    # Cut short of the end its header records: said once, and the run is not a success.
    cases.append(("made.pst 1 KiB short", dict(truncate=size - 1024),
                  {"status": (2, 3), "names": ["1024 bytes shorter than its header says"]}))
    # The Calendar's contents table unreadable: its events are read through the node database,
    # and the folder is named as read with a warning.
    cases.append(("made.pst Calendar contents table", dict(block=lay.block_of(calendar - 2 + 0xE)),
                  {"status": 3, "names": ["Read with warnings: 1", "/Calendar/: its contents table could not be read",
                                          "the 10 messages the node database holds for it were read"],
                   "messages": 3}))
    recipients = lay.subnodes(first)[0x692]
    # Every format writes the message without its recipients, with a warning (to PST too,
    # naming the table).
    cases.append(("made.pst one recipient table", dict(block=lay.blocks[recipients & ~1]),
                  {"status": 3, "names": ["Written with warnings: 1"],
                   "pst_names": ["Written with warnings: 1", "the recipient table could not be read"], "messages": 3}))
    # One attachment: the message is written without it, naming it (by its row of the table),
    # in every format.
    attachment = [bid for nid, bid in lay.subnodes(with_attachment).items() if nid & 0x1F == 5][0]
    cases.append(("made.pst one attachment", dict(block=lay.blocks[attachment & ~1]),
                  {"status": 3, "names": ["Written with warnings: 1", 'attachment "figures.csv"'], "messages": 3}))
    out = []
    for i, (name, how, expect) in enumerate(cases):
        path = os.path.join(tmp, "made-%d.pst" % i)
        block = how.get("block")
        damaged_copy(pst, path, offset=block[0] if block else None, size=block[1] if block else None,
                     truncate=how.get("truncate"), zero=how.get("zero"), flip=how.get("flip"))
        out.append((name, path, expect))
    return out


def fixture_cases(tmp):
    if not os.path.isdir(FIXTURE_PSTS):
        print("note: ../shared/fixtures/pst is missing; only the make-pst file is damaged")
        return []
    out = []
    for name in sorted(n for n in os.listdir(FIXTURE_PSTS) if n.endswith(".pst")):
        src = os.path.join(FIXTURE_PSTS, name)
        path = os.path.join(tmp, "half-" + name)
        damaged_copy(src, path, truncate=os.path.getsize(src) // 2)
        out.append(("%s cut in half" % name, path, {"status": (2, 3, 66)}))
        lay = Layout(DEV, src)
        if 0x61 in lay.nodes:
            path = os.path.join(tmp, "nameid-" + name)
            damaged_copy(src, path, zero=lay.block_of(0x61))
            out.append(("%s name-to-id map" % name, path, {"status": (0, 3), "pst_status": (2, 3)}))
        path = os.path.join(tmp, "bbt-crc-" + name)
        damaged_copy(src, path, flip=lay.page_crc_offset(lay.bbt_root))
        out.append(("%s block B-tree page CRC" % name, path,
                    {"status": 3, "names": ["B-tree page", "wrong CRC"], "messages": 1}))
    # A page of each file's attachment tables zeroed: the message is written without what it
    # could not read, and says so.
    for name, page in (("attachAndInline.pst", 0x5800), ("200recipients.pst", 0x38000)):
        src = os.path.join(FIXTURE_PSTS, name)
        if not os.path.exists(src) or os.path.getsize(src) < page + 512:
            continue
        path = os.path.join(tmp, "page-%x-%s" % (page, name))
        damaged_copy(src, path, zero=(page, 512))
        # To PST too, with the warning.
        out.append(("%s page 0x%x zeroed" % (name, page), path,
                    {"status": 3, "names": ["Written with warnings: 1"], "messages": 1}))
    src = os.path.join(FIXTURE_PSTS, "200recipients.pst")
    if os.path.exists(src):
        # The hierarchy table of its empty Deleted Items folder: the message beside it stays.
        data = bytearray(open(src, "rb").read())
        data[0x4C90] = 0x51
        path = os.path.join(tmp, "deleted-items-200recipients.pst")
        open(path, "wb").write(bytes(data))
        out.append(("200recipients.pst Deleted Items hierarchy", path,
                    {"status": 3, "names": ["Read with warnings: 1", "found through the node database"],
                     "messages": 1}))
    return out


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        return 64
    global DEV
    tool, dev = sys.argv[1], sys.argv[2]
    DEV = dev
    if not shutil.which("pffexport"):
        print("SKIP: pffexport is not installed")
        return 77
    with tempfile.TemporaryDirectory() as tmp:
        empty = os.path.join(tmp, "x.pst")
        open(empty, "wb").close()
        cases = [("empty x.pst", empty, {"status": 66})]
        cases += made_cases(dev, tmp) + fixture_cases(tmp)
        for name, path, expect in cases:
            before = len(failures)
            check_case(tool, name, path, tmp, expect)
            print("%s: %s" % (name, "ok" if len(failures) == before else "FAILED"))
    return outcome()


if __name__ == "__main__":
    sys.exit(main())
