#!/usr/bin/python3
"""Copies every message of PST files into new PST files and compares what pffexport reads from
source and copy.

usage: pst_copy_e2e.py CORVANE_DEV [CORVANE_EXPORT]

Sources: the Outlook PSTs of ../shared/fixtures/pst (skipped with a message when absent), an
ANSI PST whose text is 8-bit (tools/generators/pst_seed.py --empty, filled by
`corvane-dev pst-ansi-sample`), and with CORVANE_EXPORT a PST exported from the generated
sample Apple Mail library. Each is copied with `corvane-dev pst-copy`, and with CORVANE_EXPORT
also with `corvane-export --source X.pst --format pst`.

Both files go through `pffexport -q -d -m items` (the ANSI sample, whose store lacks what
pffexport's items mode needs, in its debug mode); every folder of the source that holds messages
must be found in the copy at the same place below a common folder prefix, with as many messages,
paired in order (pffexport numbers messages after sub-folders, and the export leaves empty
folders out; pst-copy puts the source's mail root into the copy's, whatever their names, and
readpst, which shows only what lies below the mail root, finds as many messages in the copy as
in the source); embedded messages are compared inside their message. Compared:
  * ItemValues.txt (the message's properties) and RecipientsItemValues.txt (recipient rows),
    normalised on both sides:
      - entries are a map from property to (type, value bytes); a value printed without bytes
        equals an empty value;
      - named properties (ids 0x8000 and up) are keyed by their name (property set and name or
        number) read from each file's own name-to-id map (node 0x61, via `corvane-dev pst-dump
        --props 0x61`), since their ids differ between files;
      - 8-bit text (PT_STRING8, PT_MV_STRING8) is compared as the UTF-16 text it decodes to in
        code page 1252: the copy stores it as PT_UNICODE / PT_MV_UNICODE; a message's 8-bit plain
        and HTML bodies (0x1000, 0x1013) decode in the charset it declares (PR_INTERNET_CPID);
      - PT_SYSTIME values (single and multi-valued) are compared in whole seconds;
      - left out: the tags the copy leaves to the destination (0x0E080003 message size,
        0x6704000B, 0x6742000B, 0x67430014, 0x67F40014); properties of types that only mean
        something inside their own file (PT_OBJECT, PT_ERROR) and multi-valued types without a
        copy (PT_MV_CURRENCY, PT_MV_APPTIME, PT_MV_CLSID) in the source; properties that only
        the copy has and that a new message always gets (class, creation and modification
        time, flags, search key, has-attachment);
      - in recipient rows, columns only the copy has.
  * Attachments/ItemValues.txt (attachment-table rows) the same way, without the row id (a node
    id) and, for embedded messages, the attachment size (it counts the copy's own nodes).
  * Every other file pffexport writes for a message (bodies, headers, attachment data) byte
    for byte, except OutlookHeaders.txt, which prints the message size and sub-second times;
    pffexport reads an 8-bit body in the file's code page, so for a message that declares
    another charset the copy's Message.txt is compared with the body decoded in that one.
  * In the ANSI sample's copy, the subject is PT_UNICODE and reads "Grüße aus Köln – 10 € 1".
Exit 0 when all agree, 1 with one line per difference.
"""
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
from pst_ltp_compare import parse_item_values  # noqa: E402

FIXTURES = os.path.join(ROOT, "..", "shared", "fixtures", "pst")
from e2e_support import APPLEMAIL_GEN as GENERATOR, PST_SEED as SEED, fail, outcome  # noqa: E402
ENV = dict(os.environ, TZ="UTC", LC_ALL="C.UTF-8")

EXCLUDED = {0x0E080003, 0x6704000B, 0x6742000B, 0x67430014, 0x67F40014}
NOT_COPIED_TYPES = {0x000D, 0x000A, 0x1006, 0x1007, 0x1048}
NEW_MESSAGE_IDS = {0x001A, 0x3007, 0x3008, 0x0E07, 0x300B, 0x0E1B}
# What a copy of an item without a stored identity carries of the one its source's export
# makes up: a message's Message-ID, a calendar item's or card's global object ids.
CARRIED_IDS = {0x1035}
CARRIED_NAMED_IDS = {0x0003, 0x0023}
EPOCH = 116444736000000000
SECOND = 10000000
SKIP_FILES = {"OutlookHeaders.txt"}



def run(args, **kw):
    return subprocess.run(args, capture_output=True, env=ENV, timeout=900, **kw)


# ---- named-property maps ----------------------------------------------------------------

def name_map(dev, pst):
    """{id: name key} of the file's named-property map, decoded from the raw properties of node
    0x61: the GUID stream (0x0002), the entry stream (0x0003) and the string stream (0x0004)."""
    out = run([dev, "pst-dump", pst, "--props", "0x61"])
    props = {}
    for line in out.stdout.decode().splitlines():
        m = re.match(r"prop tag=0x([0-9a-f]{8}) value=([0-9a-f]*)", line)
        if m:
            props[int(m.group(1), 16) >> 16] = bytes.fromhex(m.group(2))
    guids, entries, strings = props.get(0x0002, b""), props.get(0x0003, b""), props.get(0x0004, b"")
    names = {}
    for i in range(len(entries) // 8):
        value, guid_and_kind, index = struct.unpack_from("<IHH", entries, 8 * i)
        kind, gi = guid_and_kind & 1, guid_and_kind >> 1
        guid = {1: "PS_MAPI", 2: "PS_PUBLIC_STRINGS"}.get(gi) or guids[16 * (gi - 3):16 * (gi - 2)].hex()
        if kind:
            (n,) = struct.unpack_from("<I", strings, value)
            key = (guid, "name", strings[value + 4:value + 4 + n].decode("utf-16-le", "replace"))
        else:
            key = (guid, "id", value)
        names[0x8000 + index] = key
    return names


# ---- normalisation ----------------------------------------------------------------------

def mv_items(b):
    if len(b) < 4:
        return []
    (count,) = struct.unpack_from("<I", b)
    offs = [struct.unpack_from("<I", b, 4 + 4 * i)[0] for i in range(count)] + [len(b)]
    return [b[offs[i]:offs[i + 1]] for i in range(count)]


def mv_join(items):
    head = struct.pack("<I", len(items))
    pos = 4 + 4 * len(items)
    body = b""
    for it in items:
        head += struct.pack("<I", pos + len(body))
        body += it
    return head + body


def utf16(b8, codec="cp1252"):
    return b8.decode(codec, "replace").encode("utf-16-le")


# PR_INTERNET_CPID values the samples declare, as Python codecs.
CODECS = {1252: "cp1252", 28591: "latin-1", 65001: "utf-8", 20127: "ascii"}
BODY_IDS = (0x1000, 0x1013)


def declared_codec(entries):
    """The codec of the charset a message's entries declare, else None."""
    ptype, b = entries.get(0x3FDE, (None, None))
    if ptype != 0x0003 or not b or len(b) < 4:
        return None
    return CODECS.get(struct.unpack_from("<I", b)[0])


def whole_seconds(v):
    if v >= EPOCH:
        return (v - EPOCH) // SECOND * SECOND + EPOCH
    return EPOCH - (EPOCH - v) // SECOND * SECOND


def norm_value(ptype, b, codec="cp1252"):
    b = b or b""
    if ptype == 0x001E:
        return 0x001F, utf16(b, codec)
    if ptype == 0x101E:
        return 0x101F, mv_join([utf16(i) for i in mv_items(b)])
    if ptype == 0x0040 and len(b) == 8:
        return ptype, struct.pack("<Q", whole_seconds(struct.unpack("<Q", b)[0]))
    if ptype == 0x1040:
        return ptype, b"".join(struct.pack("<Q", whole_seconds(v)) for (v,) in struct.iter_unpack("<Q", b[:len(b) // 8 * 8]))
    return ptype, b


def norm_set(entries, names, drop=()):
    out = {}
    codec = declared_codec(entries) or "cp1252"
    for pid, (ptype, b) in entries.items():
        if (pid << 16 | ptype) in EXCLUDED or pid in drop or ptype in NOT_COPIED_TYPES:
            continue
        key = names.get(pid, ("unnamed", pid)) if pid >= 0x8000 else pid
        out[key] = norm_value(ptype, b, codec if pid in BODY_IDS else "cp1252")
    return out


def compare_sets(what, src, dst, dest_extra_ok):
    for k in sorted(set(src) | set(dst), key=str):
        if k not in dst:
            fail("%s: 0x%s missing in the copy" % (what, k if not isinstance(k, int) else "%04x" % k))
        elif k not in src:
            if not dest_extra_ok(k):
                fail("%s: %s only in the copy" % (what, k if not isinstance(k, int) else "0x%04x" % k))
        elif src[k] != dst[k]:
            fail("%s: %s differs: %r / %r" % (what, k if not isinstance(k, int) else "0x%04x" % k,
                                             (src[k][0], src[k][1][:40]), (dst[k][0], dst[k][1][:40])))


def compare_item_values(what, spath, dpath, snames, dnames, kind):
    sv, dv = parse_item_values(spath), parse_item_values(dpath)
    if len(sv) != len(dv):
        fail("%s: %d sets in the source, %d in the copy" % (what, len(sv), len(dv)))
        return
    for i, (s, d) in enumerate(zip(sv, dv)):
        drop = set()
        if kind == "attachments":
            drop = {0x67F2, 0x67F3}
            if s.get(0x3705, (0, b""))[1][:1] == b"\x05":
                drop.add(0x0E20)
        ns, nd = norm_set(s, snames, drop), norm_set(d, dnames, drop)
        if kind == "message":
            extra = lambda k: (k in NEW_MESSAGE_IDS or k in CARRIED_IDS or  # noqa: E731
                               (isinstance(k, tuple) and k[1] == "id" and k[2] in CARRIED_NAMED_IDS))
        elif kind == "attachments":
            # The attachment's own node holds every property; its table row mirrors those
            # that the copy's table has columns for.
            ns = {k: v for k, v in ns.items() if k in nd}
            extra = lambda k: True  # noqa: E731
        else:
            extra = lambda k: True  # noqa: E731  columns of the copy's own table template
        compare_sets("%s [%d]" % (what, i), ns, nd, extra)


# ---- walking pffexport's output ---------------------------------------------------------

def export(pst, target):
    """pffexport's folder for the file's items; a file whose store lacks what pffexport needs to
    find the root folder's items (the ANSI sample) is exported in its "debug" mode, which walks
    the folders from the nodes."""
    os.makedirs(os.path.dirname(target), exist_ok=True)
    for mode in ("items", "debug"):
        out = run(["pffexport", "-q", "-d", "-m", mode, "-t", target + "-" + mode, pst])
        if out.returncode != 0:
            fail("pffexport %s: exit %d %s" % (pst, out.returncode, out.stderr.decode()[-300:]))
            return target + "-" + mode + ".export"
        if os.path.isdir(target + "-" + mode + ".export"):
            return target + "-" + mode + ".export"
    return target + "-debug.export"


def readpst_messages(pst, out):
    """Messages readpst -e writes: it shows only what lies below the file's mail root."""
    os.makedirs(out)
    run(["readpst", "-e", "-b", "-j", "0", "-q", "-o", out, pst])
    return sum(1 for _, _, files in os.walk(out) for f in files if f.endswith(".eml"))


def message_dirs(root):
    """Relative paths of the top-level message folders (embedded ones are compared inside them)."""
    found = []
    for dirpath, dirnames, _ in os.walk(root):
        rel = os.path.relpath(dirpath, root)
        parts = rel.split(os.sep)
        if re.match(r"Message\d{5}$", parts[-1]) and "Attachments" not in parts:
            found.append(rel)
            dirnames[:] = []
    return sorted(found)


def by_folder(paths):
    """{folder path: its message paths in pffexport's order}."""
    out = {}
    for p in paths:
        out.setdefault(os.path.dirname(p), []).append(p)
    return {k: sorted(v) for k, v in out.items()}


def own_charset_body(item_values):
    """A message's 8-bit plain body as UTF-8, decoded in the charset it declares when that is
    not the file's code page 1252; None otherwise."""
    if not os.path.exists(item_values):
        return None
    sets = parse_item_values(item_values)
    codec = declared_codec(sets[0]) if sets else None
    ptype, b = sets[0].get(0x1000, (None, None)) if sets else (None, None)
    if ptype != 0x001E or codec in (None, "cp1252"):
        return None
    return (b or b"").decode(codec, "replace").encode("utf-8")


def compare_message(what, sdir, ddir, snames, dnames):
    sfiles = sorted(os.path.relpath(os.path.join(d, f), sdir) for d, _, fs in os.walk(sdir) for f in fs)
    dfiles = set(os.path.relpath(os.path.join(d, f), ddir) for d, _, fs in os.walk(ddir) for f in fs)
    for rel in sfiles:
        name = os.path.basename(rel)
        if name in SKIP_FILES:
            continue
        label = "%s/%s" % (what, rel)
        if rel not in dfiles:
            fail("%s: missing in the copy" % label)
            continue
        s, d = os.path.join(sdir, rel), os.path.join(ddir, rel)
        if name == "ItemValues.txt":
            kind = "attachments" if os.path.basename(os.path.dirname(rel)) == "Attachments" else "message"
            compare_item_values(label, s, d, snames, dnames, kind)
        elif name == "RecipientsItemValues.txt":
            compare_item_values(label, s, d, snames, dnames, "recipients")
        elif name == "Message.txt" and own_charset_body(os.path.join(sdir, "ItemValues.txt")) is not None:
            if open(d, "rb").read() != own_charset_body(os.path.join(sdir, "ItemValues.txt")):
                fail("%s: the copy's body is not the source's in its declared charset" % label)
        elif open(s, "rb").read() != open(d, "rb").read():
            fail("%s: content differs" % label)
    for rel in sorted(dfiles - set(sfiles)):
        fail("%s/%s: only in the copy" % (what, rel))


def compare(dev, label, src, dst, work):
    snames, dnames = name_map(dev, src), name_map(dev, dst)
    sroot = export(src, os.path.join(work, "src"))
    droot = export(dst, os.path.join(work, "dst"))
    smsgs, dmsgs = by_folder(message_dirs(sroot)), by_folder(message_dirs(droot))
    if not smsgs:
        fail("%s: pffexport found no messages in the source" % label)
        return 0
    # The copy may hold the source's folders below a folder of its own, and a source exported
    # in pffexport's debug mode starts with folders that the copy does not have: the longest
    # tail of a source folder's path that ends a folder path of the copy fixes both.
    cut = prefix = first = None
    for candidate in sorted(smsgs):
        first = candidate.split(os.sep)
        for k in range(len(first)):
            tail = os.sep.join(first[k:])
            for d in sorted(dmsgs):
                if tail and (d == tail or d.endswith(os.sep + tail)):
                    cut, prefix = k, d[:len(d) - len(tail)]
                    break
            if prefix is not None:
                break
        if prefix is not None:
            break
    if prefix is None and len({p.split(os.sep)[0] for p in dmsgs}) == 1:
        # pst-copy puts the source's mail root into the copy's, whose name may differ: the
        # source's messages that lie in its mail root itself are looked for in the copy's.
        droot_name = sorted(dmsgs)[0].split(os.sep)[0]
        sroots = {p.split(os.sep)[0] for p in smsgs}
        if len(sroots) == 1:
            sroot_name = sroots.pop()
            smsgs = {droot_name + k[len(sroot_name):]: v for k, v in smsgs.items()}
            cut, prefix, first = 0, "", [droot_name]
    if prefix is None:
        fail("%s: no source folder found in the copy (copy holds %s)" % (label, sorted(dmsgs)[:5]))
        return 0
    pairs, mapped = [], set()
    for folder, msgs in sorted(smsgs.items()):
        parts = folder.split(os.sep)
        if parts[:cut] != first[:cut]:
            # pffexport's debug mode also lists nodes that no folder holds.
            if not sroot.endswith("-debug.export"):
                fail("%s: %s lies outside the copied folders" % (label, folder))
            continue
        dfolder = prefix + os.sep.join(parts[cut:])
        mapped.add(dfolder)
        dlist = dmsgs.get(dfolder, [])
        if len(dlist) != len(msgs):
            fail("%s: folder %s holds %d messages, its copy %d" % (label, folder, len(msgs), len(dlist)))
        pairs += list(zip(msgs, dlist))
    for d in sorted(set(dmsgs) - mapped):
        fail("%s: %s only in the copy" % (label, d))
    # pffexport numbers a folder's messages after its sub-folders, which the copy may not have
    # made (empty ones): messages pair up by their order in the folder.
    for spath, dpath in pairs:
        compare_message("%s %s" % (label, spath), os.path.join(sroot, spath), os.path.join(droot, dpath),
                        snames, dnames)
    return sum(len(m) for m in smsgs.values())


# ---- copies -----------------------------------------------------------------------------

def dev_copy(dev, src, dst):
    out = run([dev, "pst-copy", src, dst])
    if out.returncode != 0:
        fail("pst-copy %s: exit %d %s %s" % (src, out.returncode, out.stdout.decode()[-400:], out.stderr.decode()[-400:]))
        return False
    return True


def export_copy(tool, src, work):
    """corvane-export --source SRC.pst --format pst; the written PST, or None on failure."""
    out_dir = os.path.join(work, "out")
    out = run([tool, "--source", src, "--format", "pst", "--out", out_dir, "--quiet", "--report"])
    text = out.stdout.decode("utf-8", "replace") + out.stderr.decode("utf-8", "replace")
    if out.returncode != 0:
        fail("corvane-export --source %s: exit %d %s" % (src, out.returncode, text[-400:]))
        return None
    for dirpath, _, files in os.walk(out_dir):
        for f in files:
            if f.endswith(".pst"):
                return os.path.join(dirpath, f)
    fail("corvane-export --source %s wrote no PST" % src)
    return None


def ansi_sample(dev, work):
    path = os.path.join(work, "ansi.pst")
    seed = run(["/usr/bin/python3", SEED, path, "--format", "ansi", "--empty"])
    fill = run([dev, "pst-ansi-sample", path]) if seed.returncode == 0 else seed
    if fill.returncode != 0:
        fail("ANSI sample: %s" % (fill.stdout + fill.stderr).decode()[-400:])
        return None
    return path


def exported_sample(tool, work):
    lib = os.path.join(work, "lib")
    subprocess.run(["/usr/bin/python3", GENERATOR, lib, "--only", "sample"], check=True, stdout=subprocess.DEVNULL)
    case = os.path.join(lib, "sample")
    args = [tool, "--source", os.path.join(case, "Library", "Mail"), "--format", "pst",
            "--out", os.path.join(work, "out"), "--quiet"]
    accounts = os.path.join(case, "Library", "Accounts")
    if os.path.isdir(accounts):
        args[3:3] = ["--accounts", accounts]
    out = run(args)
    for dirpath, _, files in os.walk(os.path.join(work, "out")):
        for f in files:
            if f.endswith(".pst"):
                return os.path.join(dirpath, f)
    fail("sample export wrote no PST: exit %d %s" % (out.returncode, out.stderr.decode()[-400:]))
    return None


def check_ansi_subject(dst, work):
    root = export(dst, os.path.join(work, "ansi-subject"))
    for rel in message_dirs(root):
        sets = parse_item_values(os.path.join(root, rel, "ItemValues.txt"))
        ptype, b = sets[0].get(0x0037, (None, None))
        if ptype != 0x001F:
            fail("ANSI copy %s: subject type %r, want PT_UNICODE" % (rel, ptype))
        elif (b or b"").decode("utf-16-le", "replace").startswith("Gr\u00fc\u00dfe aus K\u00f6ln \u2013 10 \u20ac "):
            return
    fail("ANSI copy: no subject reads \"Gr\u00fc\u00dfe aus K\u00f6ln \u2013 10 \u20ac ...\"")


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    dev = sys.argv[1]
    tool = sys.argv[2] if len(sys.argv) > 2 else None
    total = 0
    with tempfile.TemporaryDirectory() as work:
        sources = []
        if os.path.isdir(FIXTURES):
            sources += [(f, os.path.join(FIXTURES, f)) for f in sorted(os.listdir(FIXTURES)) if f.endswith(".pst")]
        else:
            print("note: %s is absent; the Outlook fixture PSTs are not copied" % FIXTURES)
        os.makedirs(os.path.join(work, "ansi-src"))
        ansi = ansi_sample(dev, os.path.join(work, "ansi-src"))
        if ansi:
            sources.append(("ANSI sample", ansi))
        if tool:
            os.makedirs(os.path.join(work, "exported"))
            exported = exported_sample(tool, os.path.join(work, "exported"))
            if exported:
                sources.append(("exported sample", exported))
        for i, (label, src) in enumerate(sources):
            case = os.path.join(work, "case%d" % i)
            os.makedirs(case)
            dst = os.path.join(case, "copy.pst")
            if dev_copy(dev, src, dst):
                total += compare(dev, label + " (pst-copy)", src, dst, os.path.join(case, "dev"))
                # The source's mail root goes into the copy's, whatever its name.
                if shutil.which("readpst"):
                    want = readpst_messages(src, os.path.join(case, "readpst-src"))
                    got = readpst_messages(dst, os.path.join(case, "readpst-dst"))
                    if got != want:
                        fail("%s (pst-copy): readpst finds %d messages in the copy, %d in the source" % (label, got, want))
                if label == "ANSI sample":
                    check_ansi_subject(dst, os.path.join(case, "dev"))
            if tool:
                os.makedirs(os.path.join(case, "export"))
                out = export_copy(tool, src, os.path.join(case, "export"))
                if out:
                    total += compare(dev, label + " (corvane-export)", src, out, os.path.join(case, "export"))
                    if label == "ANSI sample":
                        check_ansi_subject(out, os.path.join(case, "export"))
    print("%d messages compared" % total)
    return outcome("pst-copy")


if __name__ == "__main__":
    sys.exit(main())
