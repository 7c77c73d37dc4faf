#!/usr/bin/python3
"""A message whose attachment (or attachment table) cannot be read is written without it and
named, in every output: copies of a `corvane-dev make-pst` file, patched with every CRC
recomputed, exported by corvane-export.

usage: pst_attachment_damage_e2e.py CORVANE_EXPORT CORVANE_DEV

The Inbox's "Status 3" carries the attachment figures.csv. Two copies:
- the attachment's data value names a heap allocation its block does not hold;
- the message's attachment table has a root that names such an allocation.
Each is exported to pst, eml and mbox: status 3, "Written with warnings: 1", no item failed, and
the log's warning, the report on the terminal and the engine's line give one reason that names
what is missing (the data of attachment "figures.csv", its attachments). The PST output is read
with pffexport and readpst -j 0: the three Inbox messages are there, "Status 3" with its body and
its recipient; with only the data lost the attachment keeps its name (the copy exported to eml
names it as an attachment without data).
Then values whose stored type lies (TYPE_LIES): each named in every output, no NUL written, the
PST copy read by readpst and by our own reader without a warning.
"""
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE]
from e2e_support import check, outcome  # noqa: E402
from pst_structure_e2e import Patched  # noqa: E402

TOOL = DEV = None
NO_ALLOCATION = 0x7FF << 5  # a heap id whose index no block of these files reaches


def run(cmd):
    return subprocess.run(cmd, capture_output=True, timeout=300)


def attachment_message(p):
    """The message with an attachment, and its subnode entries {nid: (data bid, sub bid)}."""
    for nid, (_data, sub, _parent) in sorted(p.nodes.items()):
        if nid & 0x1F != 4 or not sub:
            continue
        block = p.read_block(sub)
        if block[0] != 2:
            continue
        count = struct.unpack_from("<H", block, 2)[0]
        entries = {}
        for i in range(count):
            snid, data, ssub = struct.unpack_from("<QQQ", block, 8 + i * 24)
            entries[snid] = (data, ssub)
        if any(snid & 0x1F == 5 for snid in entries):
            props = run([DEV, "pst-dump", p.path, "--props", hex(nid)]).stdout.decode()
            if "Status 3".encode("utf-16-le").hex() in props:
                return nid, entries
    raise LookupError("no message with an attachment")


def damaged_copies(made):
    base = Patched(made)
    base.path = made
    _nid, entries = attachment_message(base)
    copies = []

    # The data value of the attachment (PidTagAttachDataBinary, 0x3701 0x0102) names a heap id
    # its block does not hold.
    p = Patched(made)
    bid = [data for snid, (data, _s) in entries.items() if snid & 0x1F == 5][0]
    block = bytearray(p.read_block(bid))
    at = block.find(b"\x01\x37\x02\x01")
    assert at > 0 and "figures.csv".encode("utf-16-le") in block
    struct.pack_into("<I", block, at + 4, NO_ALLOCATION)
    p.write_block(bid, bytes(block))
    copies.append(("attachment data", p, 'the data of attachment "figures.csv"', True))

    # The attachment table's heap names a root no allocation holds.
    p = Patched(made)
    bid = entries[0x671][0]
    block = bytearray(p.read_block(bid))
    struct.pack_into("<I", block, 4, NO_ALLOCATION)
    p.write_block(bid, bytes(block))
    copies.append(("attachment table", p, "its attachments", False))
    return copies


# Values whose stored type their property cannot have, every CRC recomputed: where the type
# lives, the property, its type and the lie's, and the words every output names it with. The
# value is never cut to the type's width nor read as another kind: kept and named, or left out
# and named.
TYPE_LIES = [
    ("subject typed PT_SYSTIME", "message", 0x0037, 0x001F, 0x0040, "stored as PT_SYSTIME"),
    ("body typed PT_LONG", "message", 0x1000, 0x001F, 0x0003, "stored as PT_LONG"),
    ("body typed PT_BOOLEAN", "message", 0x1000, 0x001F, 0x000B, "stored as PT_BOOLEAN"),
    ("body typed PT_MV_STRING8", "message", 0x1000, 0x001F, 0x101E, "stored as PT_MV_STRING8"),
    ("attachment data typed PT_SYSTIME", "attachment", 0x3701, 0x0102, 0x0040, "stored as PT_SYSTIME"),
    ("attachment data typed PT_LONG", "attachment", 0x3701, 0x0102, 0x0003, "stored as PT_LONG"),
    ("file name typed PT_STRING8", "attachment", 0x3707, 0x001F, 0x001E, "NUL"),
    ("recipient address typed PT_LONG", "recipients", 0x3003, 0x001F, 0x0003, "stored as PT_LONG"),
]


def type_lie_copies(made):
    base = Patched(made)
    base.path = made
    nid, entries = attachment_message(base)
    for name, where, prop, stored, lie, words in TYPE_LIES:
        p = Patched(made)
        if where == "message":
            bid = p.nodes[nid][0]
        elif where == "attachment":
            bid = [data for snid, (data, _s) in entries.items() if snid & 0x1F == 5][0]
        else:
            bid = entries[0x692][0]
        block = bytearray(p.read_block(bid))
        # A property context's record is (id, type); a table's column its tag, type first.
        old = struct.pack("<HH", prop, stored) if where != "recipients" else struct.pack("<HH", stored, prop)
        new = struct.pack("<HH", prop, lie) if where != "recipients" else struct.pack("<HH", lie, prop)
        assert block.count(old) == 1, "%s: %d records" % (name, block.count(old))
        at = block.find(old)
        block[at:at + 4] = new
        p.write_block(bid, bytes(block))
        yield name, p, words


def check_type_lies(tmp, made):
    for name, patched, words in type_lie_copies(made):
        path = os.path.join(tmp, re.sub(r"\W+", "-", name) + ".pst")
        patched.save(path)
        for fmt in ("pst", "eml", "mbox"):
            label = "%s (%s)" % (name, fmt)
            r, folder, log, _errors = export(path, fmt, os.path.join(tmp, "out"))
            out = r.stdout.decode("utf-8", "replace")
            check(r.returncode == 3, "%s: exit %d, expected 3: %s" % (label, r.returncode, (log + out)[-400:]))
            check("Written with warnings: 1" in out and "Failed: 0" in out,
                  "%s: not one warned item and none failed: %s" % (label, out[-300:]))
            named = re.search(r"WARNING : ([^\r\n]*): Status 3", log)
            check(named is not None and words in named.group(1),
                  "%s: the lie is not named (%r): %r" % (label, words, log[-500:]))
            if fmt == "eml":
                text = b"".join(open(os.path.join(d, f), "rb").read() for d, _s, fs in os.walk(folder)
                                for f in fs if f.endswith(".eml"))
                check(b"\0" not in text and b"%00" not in text, "%s: NUL bytes written" % label)
            if fmt == "pst":
                copy = os.path.join(folder, "Apple Mail Export.pst")
                rp_out = os.path.join(tmp, "readpst")
                shutil.rmtree(rp_out, ignore_errors=True)
                os.makedirs(rp_out)
                rp = run(["readpst", "-j", "0", "-o", rp_out, copy])
                check(rp.returncode == 0 and re.search(r'"Inbox" - 3 items done', rp.stdout.decode()) is not None,
                      "%s: readpst does not read the copy's three items: %s" % (label, rp.stdout.decode()[-300:]))
                # Our own reader reads the copy clean: nothing of the lie is left in it.
                r, _f, log, _e = export(copy, "eml", os.path.join(tmp, "again"))
                check(r.returncode == 0, "%s: the copy to eml: exit %d: %s" % (label, r.returncode, log[-400:]))


EMBEDDED_EML = (b"From: a@example.org\r\nTo: b@example.org\r\nSubject: holds one\r\n"
                b"Date: Mon, 05 Mar 2012 14:03:09 +0100\r\nMIME-Version: 1.0\r\n"
                b"Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n--b1\r\nContent-Type: text/plain\r\n\r\n"
                b"outer\r\n--b1\r\nContent-Type: message/rfc822\r\n\r\nFrom: c@example.org\r\nSubject: inner\r\n"
                b"Date: Mon, 05 Mar 2012 14:03:09 +0100\r\nMIME-Version: 1.0\r\n"
                b"Content-Type: multipart/mixed; boundary=\"b2\"\r\n\r\n--b2\r\nContent-Type: text/plain\r\n\r\n"
                b"inner\r\n--b2\r\nContent-Type: message/rfc822\r\n\r\nFrom: d@example.org\r\nSubject: innermost\r\n\r\n"
                b"innermost\r\n--b2--\r\n--b1--\r\n")


def method_lie_copies(path):
    """Copies of a PST where an attachment that holds an embedded message (at the top, and
    inside the embedded message) stores its method (PR_ATTACH_METHOD, 0x3705) as PT_FLOAT."""
    base = Patched(path)
    holders = []  # (depth, attachment data bid)

    def walk(sub, depth):
        for nid, data, asub in base.sub_entries(sub):
            if nid & 0x1F != 5 or not asub:
                continue
            if base.read_block(data).count(struct.pack("<HHI", 0x3705, 0x0003, 5)) == 1:
                holders.append((depth, data))
            for n, _d, msub in base.sub_entries(asub):
                if n & 0x1F == 4 and msub:
                    walk(msub, depth + 1)

    for nid, (_d, sub, _p) in sorted(base.nodes.items()):
        if nid & 0x1F == 4 and sub:
            walk(sub, 0)
    for depth, bid in holders[:2]:
        p = Patched(path)
        block = bytearray(p.read_block(bid))
        at = block.find(struct.pack("<HHI", 0x3705, 0x0003, 5))
        struct.pack_into("<H", block, at + 2, 0x0004)
        p.write_block(bid, bytes(block))
        yield "method of an attachment %d levels deep typed PT_FLOAT" % depth, p


def check_method_lies(tmp, sources):
    """An embedded message's lying attachment method: named alike in EML, MBOX and PST output,
    the copy read clean by our reader and by readpst."""
    rows = 0
    for source in sources:
        for name, patched in method_lie_copies(source):
            rows += 1
            path = os.path.join(tmp, "method.pst")
            patched.save(path)
            label0 = "%s of %s" % (name, os.path.basename(source))
            for fmt in ("pst", "eml", "mbox"):
                label = "%s (%s)" % (label0, fmt)
                r, folder, log, _e = export(path, fmt, os.path.join(tmp, "mout"), folder=None)
                check(r.returncode == 3, "%s: exit %d, expected 3: %s" % (label, r.returncode, log[-400:]))
                check("0x37050004" in log and "stored as PT_FLOAT" in log,
                      "%s: the lying method is not named: %s" % (label, log[-500:]))
                if fmt == "pst":
                    copy = os.path.join(folder, "Apple Mail Export.pst")
                    again, _f, alog, _e = export(copy, "eml", os.path.join(tmp, "again"), folder=None)
                    check(again.returncode in (0, 3) and "stored as PT_FLOAT" not in alog,
                          "%s: the copy to eml: exit %d: %s" % (label, again.returncode, alog[-400:]))
                    rp_out = os.path.join(tmp, "readpst")
                    shutil.rmtree(rp_out, ignore_errors=True)
                    os.makedirs(rp_out)
                    rp = run(["readpst", "-j", "0", "-o", rp_out, copy])
                    check(rp.returncode == 0, "%s: readpst refuses the copy" % label)
    check(rows >= 2, "only %d rows of lying methods made" % rows)


def export(pst, fmt, out, folder="/Inbox/"):
    shutil.rmtree(out, ignore_errors=True)
    r = run([TOOL, "--source", pst, "--format", fmt, "--out", out, "--report"] + (["--folder", folder] if folder else []))
    folder = os.path.join(out, "Apple Mail Export")
    log = errors = ""
    if os.path.exists(os.path.join(folder, "Detailed Log Report.txt")):
        log = open(os.path.join(folder, "Detailed Log Report.txt"), "rb").read().decode("utf-8", "replace")
    if os.path.exists(os.path.join(folder, "Engine Errors.txt")):
        errors = open(os.path.join(folder, "Engine Errors.txt"), "rb").read().decode("utf-8", "replace")
    return r, folder, log, errors


def check_pst_output(label, pst, tmp, name_kept):
    target = os.path.join(tmp, "pff")
    shutil.rmtree(target + ".export", ignore_errors=True)
    r = run(["pffexport", "-q", "-t", target, pst])
    check(r.returncode == 0, "%s: pffexport exit %d: %s" % (label, r.returncode, r.stderr.decode()[-300:]))
    inbox = os.path.join(target + ".export", "Top of Personal Folders", "Inbox")
    messages = sorted(os.listdir(inbox)) if os.path.isdir(inbox) else []
    check(len(messages) == 3, "%s: pffexport finds %d messages in the Inbox, expected 3" % (label, len(messages)))
    bodies = {}
    for m in messages:
        path = os.path.join(inbox, m, "Message.txt")
        bodies[m] = open(path, "rb").read().decode("utf-8", "replace") if os.path.exists(path) else ""
    third = [m for m, body in bodies.items() if "status number 3." in body]
    check(len(third) == 1, "%s: pffexport finds no body of the damaged message" % label)
    if third:
        recipients = os.path.join(inbox, third[0], "Recipients.txt")
        text = open(recipients, "rb").read().decode("utf-8", "replace") if os.path.exists(recipients) else ""
        check("anna@example.de" in text, "%s: the damaged message lost its recipient: %r" % (label, text[-200:]))
    mbox = os.path.join(tmp, "readpst")
    shutil.rmtree(mbox, ignore_errors=True)
    os.makedirs(mbox)
    r = run(["readpst", "-j", "0", "-o", mbox, pst])
    out = r.stdout.decode("utf-8", "replace")
    check(r.returncode == 0 and re.search(r'"Inbox" - 3 items done', out) is not None,
          "%s: readpst does not read three Inbox items: %s" % (label, out[-300:]))
    # Read again by our own reader: the attachment keeps its name when only its data was lost.
    r, _folder, log, _errors = export(pst, "eml", os.path.join(tmp, "again"))
    check(r.returncode == 3, "%s: the copy to eml: exit %d" % (label, r.returncode))
    named = 'Written without the data of attachment "figures.csv" (it has none): Status 3' in log
    check(named == name_kept, "%s: the copy %s the attachment by its name: %r" % (
        label, "lacks" if name_kept else "still holds", log[-300:]))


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
        for name, patched, missing, name_kept in damaged_copies(made):
            path = os.path.join(tmp, re.sub(r"\W+", "-", name) + ".pst")
            patched.save(path)
            for fmt in ("pst", "eml", "mbox"):
                label = "%s (%s)" % (name, fmt)
                r, folder, log, errors = export(path, fmt, os.path.join(tmp, "out"))
                out = r.stdout.decode("utf-8", "replace")
                check(r.returncode == 3, "%s: exit %d, expected 3: %s" % (label, r.returncode, (log + out)[-400:]))
                check("Written with warnings: 1" in out and "Failed: 0" in out,
                      "%s: not one warned item and none failed: %s" % (label, out[-300:]))
                named = re.search(r"WARNING : (Written without [^\r\n]*): Status 3", log)
                reason = named.group(1) if named else ""
                check(named is not None and missing in reason,
                      "%s: the log does not name %s: %r" % (label, missing, log[-400:]))
                check("WARNING : %s: Status 3" % reason in out,
                      "%s: the terminal's report gives another reason than the log's %r" % (label, reason))
                check(reason in errors, "%s: the engine's line gives another reason than the log's %r: %r" % (
                    label, reason, errors[-300:]))
                if fmt == "pst":
                    check_pst_output(label, os.path.join(folder, "Apple Mail Export.pst"), tmp,
                                     name_kept)
        check_type_lies(tmp, made)
        embedded = os.path.join(tmp, "embedded.pst")
        eml = os.path.join(tmp, "embedded.eml")
        open(eml, "wb").write(EMBEDDED_EML)
        if check(run([DEV, "mime2pst", embedded, eml]).returncode == 0, "mime2pst failed"):
            check_method_lies(tmp, [embedded])
    return outcome()


if __name__ == "__main__":
    sys.exit(main())
