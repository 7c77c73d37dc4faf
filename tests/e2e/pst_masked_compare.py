#!/usr/bin/python3
"""Compares two PST files that should be the same but for the values our writer takes from the
random source and the clock: every message's search key (PR_SEARCH_KEY) and its creation and
last modification times (PR_CREATION_TIME, PR_LAST_MODIFICATION_TIME), and the store's record
key (PR_RECORD_KEY) with the store's entry ids that hold it.

usage: pst_masked_compare.py [--dev CORVANE_DEV] [--props-only] A.pst B.pst

Two levels, both must hold (with --props-only, only the first: for files whose content should
match while their blocks and pages lie elsewhere, e.g. from writers that place blocks apart):
- properties and table rows: `corvane-dev pst-dump --props/--rows` of every property context
  and table (folders, messages, attachments, embedded messages, the store, their tables) print
  the same, once the values of those tags are masked;
- bytes: the files have the same size, the same node and block B-trees and the same bytes,
  except inside data blocks at places that hold one of those values (found by value in the
  decoded block) and the CRCs of such blocks.
Exit 0 when equal, 1 with the differences (at most 20 of each kind), 2 when a file cannot be read.
CORVANE_DEV defaults to the environment variable of that name, else the checkout's build.
"""
import os
import re
import struct
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE]
import e2e_support  # noqa: E402,F401  (the generators' folder on the path)
import pst_check  # noqa: E402
import pst_ndb_builder  # noqa: E402  (the block encodings)

PR_SEARCH_KEY = 0x300B0102
PR_CREATION_TIME = 0x30070040
PR_LAST_MODIFICATION_TIME = 0x30080040
PR_RECORD_KEY = 0x0FF90102
# The store's entry ids of the top folder, the deleted items and the search root.
STORE_ENTRY_IDS = {0x35E00102, 0x35E30102, 0x35E70102}
MASKED = {PR_SEARCH_KEY, PR_CREATION_TIME, PR_LAST_MODIFICATION_TIME, PR_RECORD_KEY} | STORE_ENTRY_IDS
SHOWN = 20

# Node types with a property context, and with a table context.
PC_TYPES = {0x02, 0x03, 0x04, 0x05, 0x08}
PC_NIDS = {0x21, 0x61}   # the message store, the name-to-id map
TC_TYPES = {0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0x11, 0x12}
LINE = re.compile(r"(prop|cell) tag=0x([0-9a-f]{8}) value=([0-9a-f]*)$")


def default_dev():
    if os.environ.get("CORVANE_DEV"):
        return os.environ["CORVANE_DEV"]
    root = os.path.dirname(os.path.dirname(HERE))
    for build in ("release", "asan"):
        path = os.path.join(root, "build", build, "tools", "corvane-dev")
        if os.path.exists(path):
            return path
    return "corvane-dev"


def decode(data, crypt, bid):
    if crypt == 1:
        return data.translate(pst_ndb_builder.I)
    if crypt == 2:
        return pst_ndb_builder.cyclic(data, bid)  # the cyclic coding is its own inverse
    return data


class File:
    def __init__(self, path):
        self.path = path
        with open(path, "rb") as f:
            self.d = f.read()
        self.c = pst_check.Checker(self.d).run()
        self.crypt = self.c.stats["bCryptMethod"]

    def subnodes(self, bid, depth=0):
        """(nid, bidSub) of every entry of a subnode tree, in order."""
        h = self.c.block_header(bid) if bid else None
        if h is None or depth > 8:
            return []
        btype, level, count, raw = h
        lay, out = self.c.lay, []
        if btype != 2:
            return out
        for i in range(count):
            if level == 0:
                nid, _data, sub = lay.sl_entry.unpack_from(raw, lay.sl_header + i * lay.sl_entry.size)
                out.append((nid & 0xFFFFFFFF, sub))
            else:
                _nid, child = lay.si_entry.unpack_from(raw, lay.sl_header + i * lay.si_entry.size)
                out += self.subnodes(child, depth + 1)
        return out

    def queries(self):
        """(--props|--rows, node path) of every property context and table, in a stable order."""
        out = []

        def visit(path, nid, sub, depth):
            kind = nid & 0x1F
            if kind in PC_TYPES or nid in PC_NIDS:
                out.append(("--props", path))
            elif kind in TC_TYPES:
                out.append(("--rows", path))
            if depth < 12:
                for child, child_sub in self.subnodes(sub):
                    visit("%s/0x%x" % (path, child), child, child_sub, depth + 1)

        for nid, _data, sub, _parent in sorted(self.c.nbt):
            visit("0x%x" % nid, nid, sub, 0)
        return out


def dump(dev, path, queries):
    """pst-dump's lines for the queries; a query it cannot answer gives one 'unreadable' line."""
    if not queries:
        return []
    args = [dev, "pst-dump", path]
    for q in queries:
        args += list(q)
    r = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if r.returncode == 0:
        return r.stdout.decode().splitlines()
    if len(queries) == 1:
        return ["%s %s unreadable" % queries[0]]
    half = len(queries) // 2
    return dump(dev, path, queries[:half]) + dump(dev, path, queries[half:])


def masked(lines):
    """The lines with the masked values replaced, and the set of those values."""
    out, values = [], set()
    for line in lines:
        m = LINE.match(line)
        if m and int(m.group(2), 16) in MASKED:
            values.add(bytes.fromhex(m.group(3)))
            line = "%s tag=0x%s value=<masked>" % (m.group(1), m.group(2))
        out.append(line)
    return out, values


def covered(data, values):
    """One flag per byte of data: True where it lies inside an occurrence of one of the values."""
    flags = bytearray(len(data))
    for v in values:
        if not v:
            continue
        start = data.find(v)
        while start >= 0:
            flags[start:start + len(v)] = b"\1" * len(v)
            start = data.find(v, start + 1)
    return flags


def compare(dev, path_a, path_b, stats=None, props_only=False):
    """The differences as text lines; empty when the files are equal once masked. STATS (a dict)
    gets what was compared. PROPS_ONLY leaves out the byte level (sizes, B-trees, bytes)."""
    a, b = File(path_a), File(path_b)
    stats = {} if stats is None else stats
    problems = []
    if not props_only:
        if len(a.d) != len(b.d):
            problems.append("size: %d bytes against %d" % (len(a.d), len(b.d)))
        if sorted(a.c.nbt) != sorted(b.c.nbt):
            problems.append("the node B-trees differ")
        if a.c.bbt != b.c.bbt:
            problems.append("the block B-trees differ")

    # Properties and rows, masked.
    queries = a.queries()
    lines_a, values_a = masked(dump(dev, path_a, queries))
    lines_b, values_b = masked(dump(dev, path_b, b.queries()))
    where, diffs = "", []
    for i in range(max(len(lines_a), len(lines_b))):
        la = lines_a[i] if i < len(lines_a) else "(end)"
        lb = lines_b[i] if i < len(lines_b) else "(end)"
        if la.startswith(("props ", "rows ")):
            where = la
        elif la.startswith("row "):
            where = where.split(", ")[0] + ", " + la
        if la != lb:
            diffs.append("%s: %s | %s" % (where, la, lb))
    problems += ["properties: " + d for d in diffs[:SHOWN]]
    if len(diffs) > SHOWN:
        problems.append("properties: %d more differences" % (len(diffs) - SHOWN))
    stats["queries"] = len(queries)
    stats["masked"] = sum(1 for line in lines_a if line.endswith("value=<masked>"))
    if problems or props_only:
        return problems

    # Bytes: a data block may differ only where both files hold a masked value, and in its CRC.
    explained = bytearray(len(a.d))
    lay = a.c.lay
    for bid, (ib, cb, _ref) in a.c.bbt.items():
        raw_a, raw_b = a.d[ib:ib + cb], b.d[ib:ib + cb]
        if raw_a == raw_b or bid & 2:
            continue
        da, db = decode(raw_a, a.crypt, bid), decode(raw_b, b.crypt, bid)
        in_a, in_b = covered(da, values_a), covered(db, values_b)
        differing = [i for i in range(cb) if da[i] != db[i]]
        if all(in_a[i] and in_b[i] for i in differing):
            stats["blocks"] = stats.get("blocks", 0) + 1
            for i in differing:
                explained[ib + i] = 1
            trailer = ib + pst_check.align(cb + lay.block_trailer_size, 64) - lay.block_trailer_size
            crc_at = trailer + (4 if lay.unicode else 8)
            explained[crc_at:crc_at + 4] = b"\1\1\1\1"
    owners = sorted((ib, ib + cb, "block 0x%x" % bid) for bid, (ib, cb, _r) in a.c.bbt.items())
    count = 0
    for start in range(0, len(a.d), 4096):
        if a.d[start:start + 4096] == b.d[start:start + 4096]:
            continue
        for i in range(start, min(start + 4096, len(a.d))):
            if a.d[i] != b.d[i] and not explained[i]:
                count += 1
                if count <= SHOWN:
                    owner = next((w for s, e, w in owners if s <= i < e + 64), "header or page")
                    problems.append("bytes: offset 0x%x (%s): 0x%02x against 0x%02x" % (i, owner, a.d[i], b.d[i]))
    if count > SHOWN:
        problems.append("bytes: %d more differing bytes" % (count - SHOWN))
    return problems


def main(argv):
    args = argv[1:]
    dev = default_dev()
    props_only = False
    while args and args[0] in ("--dev", "--props-only"):
        if args[0] == "--props-only":
            props_only, args = True, args[1:]
        elif len(args) >= 2:
            dev, args = args[1], args[2:]
        else:
            break
    if len(args) != 2 or args[0].startswith("-"):
        print(__doc__.strip(), file=sys.stderr)
        return 2
    stats = {}
    try:
        problems = compare(dev, args[0], args[1], stats, props_only)
    except (OSError, pst_check.Unsupported, struct.error) as e:
        print("pst_masked_compare: %s" % e, file=sys.stderr)
        return 2
    for p in problems:
        print(p)
    if problems:
        return 1
    if props_only:
        print("equal at the level of properties and rows: %s and %s: %d property contexts and tables, %d masked "
              "values (search keys, creation and modification times, record keys)" % (
                  args[0], args[1], stats["queries"], stats["masked"]))
        return 0
    print("equal: %s and %s: %d property contexts and tables, %d masked values (search keys, creation and "
          "modification times, record keys), %d data blocks that differ only there" % (
              args[0], args[1], stats["queries"], stats["masked"], stats.get("blocks", 0)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
