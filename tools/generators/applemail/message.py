"""The message maker: MIME composition of our own messages, .emlx files and the .emlx variants.
"""
import base64
import io
import os
import plistlib
import zipfile
import zlib

from .common import *  # noqa: F401,F403


# ---------------------------------------------------------------------------------------------
# MIME composition (our own messages; LF line ends as Apple Mail stores them)


def tiny_png(width=4, height=3, seed=0):
    rows = b""
    for y in range(height):
        rows += b"\x00" + bytes(((x * 40 + y * 70 + seed * 13) & 0xFF) for x in range(width * 3))

    def chunk(kind, data):
        return (len(data).to_bytes(4, "big") + kind + data +
                (zlib.crc32(kind + data) & 0xFFFFFFFF).to_bytes(4, "big"))
    ihdr = width.to_bytes(4, "big") + height.to_bytes(4, "big") + b"\x08\x02\x00\x00\x00"
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(rows, 9)) +
            chunk(b"IEND", b""))


def tiny_pdf(title):
    body = ("%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n"
            "2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n"
            "3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 200 100]>>endobj\n"
            "% " + title + "\ntrailer<</Root 1 0 R>>\n%%EOF\n")
    return body.encode("ascii", "replace")


def tiny_zip(files):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in files:
            info = zipfile.ZipInfo(name, date_time=(2024, 1, 1, 0, 0, 0))
            info.external_attr = 0o644 << 16
            z.writestr(info, data)
    return buf.getvalue()


def b64_lines(data):
    s = base64.b64encode(data).decode("ascii")
    return "".join(s[i:i + 76] + "\n" for i in range(0, len(s), 76)).encode("ascii")


class Part:
    """One MIME part: headers (list of (name, value)), and a body or child parts."""

    def __init__(self, headers, body=b"", parts=None, boundary=None):
        self.headers = list(headers)
        self.body = body
        self.parts = parts
        self.boundary = boundary

    def render(self, top_headers=()):
        out = []
        for name, value in list(top_headers) + self.headers:
            out.append(("%s: %s\n" % (name, value)).encode("utf-8"))
        out.append(b"\n")
        if self.parts is None:
            out.append(self.body)
        else:
            out.append(b"This is a multi-part message in MIME format.\n")
            for p in self.parts:
                out.append(b"\n--" + self.boundary.encode() + b"\n")
                out.append(p.render())
            out.append(b"\n--" + self.boundary.encode() + b"--\n")
        return b"".join(out)


def text_part(text, subtype="plain"):
    data = text.encode("utf-8")
    if is_ascii(text):
        return Part([("Content-Type", "text/%s; charset=us-ascii" % subtype),
                     ("Content-Transfer-Encoding", "7bit")], data if data.endswith(b"\n") else data + b"\n")
    return Part([("Content-Type", "text/%s; charset=utf-8" % subtype),
                 ("Content-Transfer-Encoding", "base64")], b64_lines(data))


def attachment_part(data, ctype, filename, detached=False, extra_params=""):
    """An attachment; when detached its body stays out of the .emlx, as Apple Mail does it."""
    fname = filename if is_ascii(filename) else folded_words(filename).replace("\n ", " ")
    headers = [("Content-Type", '%s; name="%s"%s' % (ctype, fname, extra_params)),
               ("Content-Disposition", 'attachment; filename="%s"' % fname),
               ("Content-Transfer-Encoding", "base64")]
    encoded = b64_lines(data)
    if detached:
        headers.append(("X-Apple-Content-Length", str(len(encoded))))
        return Part(headers, b"\n"), encoded
    return Part(headers, encoded), encoded


def rfc822_part(inner_bytes, detached=False):
    headers = [("Content-Type", "message/rfc822"), ("Content-Disposition", "attachment")]
    if detached:
        headers.append(("X-Apple-Content-Length", str(len(inner_bytes))))
        return Part(headers, b"\n")
    return Part(headers, inner_bytes)


def multipart(subtype, parts, seed):
    return Part([("Content-Type", 'multipart/%s; boundary="cv-%s-%s"' % (subtype, subtype, seed))],
                parts=parts, boundary="cv-%s-%s" % (subtype, seed))


def top_headers(msgid, sender, to, subject, ts, extra=()):
    name, addr = sender
    frm = ("%s <%s>" % (folded_words(name) or header_word(name, True), addr)) if name else addr
    h = [("From", frm), ("To", to), ("Subject", (folded_words(subject) or header_word(subject, False)) if subject else ""),
         ("Date", rfc822_date(ts)), ("Message-Id", "<%s>" % msgid), ("MIME-Version", "1.0")]
    return h + list(extra)


def compose(msgid, sender, subject, ts, body, to="Alex Martin <alex.martin@example.com>", extra=()):
    """A whole message: top-level headers over the body part."""
    return body.render(top_headers(msgid, sender, to, subject, ts, extra))


def plain_message(msgid, sender, subject, ts, text=None):
    return compose(msgid, sender, subject, ts,
                   text_part(text or "Hello,\n\nthis is message %s.\n\nRegards\n" % msgid))


# ---------------------------------------------------------------------------------------------
# .emlx files

def plist_trailer(flags, date_received):
    d = {"date-received": date_received, "date-last-viewed": 0, "flags": flags,
         "remote-id": str(date_received % 100000)}
    return plistlib.dumps(d, fmt=plistlib.FMT_XML, sort_keys=True)


def flags_value(read):
    return (1 << 33) | (1 << 7) | (1 if read else 0)


def emlx_bytes(mime, read=False, date_received=BASE_TIME, count_line=None, trailer=None):
    head = count_line if count_line is not None else ("%d\n" % len(mime)).encode("ascii")
    tail = trailer if trailer is not None else plist_trailer(flags_value(read), date_received)
    return head + mime + tail


# The .emlx variants: each writes one message file (and its detached parts) into a Messages
# folder and returns what a reader must find. {stem}.{part}.emlxpart lies beside the message,
# the Attachments folder beside the Messages folder.

def _variant_meta(**kw):
    meta = {"read": False, "incomplete": False, "parsed": True, "blank": False, "detached": [],
            "zip_members": None, "bait": None}
    meta.update(kw)
    return meta


def write_variant(msgdir, number, variant, case_dir, ts=BASE_TIME):
    """Writes message {number} of the given variant; answers (file name, expectations)."""
    stem = str(number)
    msgid = "variant-%s-%d@corvane.test" % (variant, number)
    sender = ("Vera Variant", "vera@example.org")
    subject = "Variant %s" % variant
    attach_dir = os.path.join(os.path.dirname(msgdir), "Attachments", stem)
    name = stem + ".emlx"

    def simple():
        return plain_message(msgid, sender, subject, ts)

    if variant in ("read", "unread"):
        data = emlx_bytes(simple(), read=(variant == "read"), date_received=ts)
        meta = _variant_meta(read=(variant == "read"))
    elif variant == "no_plist":
        data = emlx_bytes(simple(), trailer=b"")
        meta = _variant_meta()
    elif variant == "bad_plist":
        # Not XML at all: there is no flags key, so the message reads as unread.
        data = emlx_bytes(simple(), trailer=b"\x00\xffNOT A PLIST {flags = 1;}\n")
        meta = _variant_meta()
    elif variant in ("count_blanks_crlf", "count_cr", "count_lf"):
        mime = simple()
        line = {"count_blanks_crlf": " %d \r\n", "count_cr": "%d\r", "count_lf": "%d\n"}[variant]
        data = emlx_bytes(mime, read=True, count_line=(line % len(mime)).encode("ascii"))
        meta = _variant_meta(read=True)
    elif variant == "blank":
        data = b"0\n" + plist_trailer(flags_value(True), ts)
        meta = _variant_meta(read=True, incomplete=True, parsed=False, blank=True)
    elif variant == "not_a_number":
        # No message file: no byte count, so not one Apple Mail has yet to download either.
        data = b"abc\n" + simple()
        meta = _variant_meta(incomplete=False, parsed=False, blank=True)
    elif variant == "count_past_end":
        # The count claims 500 bytes more than the file holds and there is no trailer.
        mime = simple()
        data = ("%d\n" % (len(mime) + 500)).encode("ascii") + mime
        meta = _variant_meta(incomplete=True)
    elif variant == "emlxpart":
        pdf = tiny_pdf("detached report %d" % number)
        att, encoded = attachment_part(pdf, "application/pdf", "report.pdf", detached=True)
        body = multipart("mixed", [text_part("The report is attached.\n"), att], stem)
        data = emlx_bytes(compose(msgid, sender, subject, ts, body), read=True)
        write_file(os.path.join(msgdir, "%s.2.emlxpart" % stem), encoded)
        meta = _variant_meta(read=True, detached=[{"part": "2", "kind": "emlxpart", "filename": "report.pdf",
                                                   "sha256": sha256(pdf), "size": len(pdf)}])
    elif variant == "attachments":
        name = stem + ".partial.emlx"
        png = tiny_png(seed=number)
        img, _ = attachment_part(png, "image/png", "photo.png", detached=True)
        folder_files = {"a.txt": b"first file of the folder\n", "b.jpg": b"\xff\xd8\xff\xe0 not really a jpeg\n",
                        ".DS_Store": b"\x00\x00\x00\x01Bud1", "sub/c.txt": b"a file in a sub-folder\n"}
        packed = tiny_zip(sorted(folder_files.items()))  # only sizes the header; the folder is the content
        zipped, _ = attachment_part(packed, "application/zip", "Photos.zip", detached=True,
                                    extra_params="; x-mac-auto-archive=YES")
        inner = plain_message("inner-%d@corvane.test" % number, ("Ina Inner", "ina@example.net"),
                              "Forwarded inside", ts - 3600)
        fwd = rfc822_part(inner, detached=True)
        body = multipart("mixed", [text_part("Three detached parts.\n"), img, zipped, fwd], stem)
        data = emlx_bytes(compose(msgid, sender, subject, ts, body), read=False)
        write_file(os.path.join(attach_dir, "2", "photo.png"), png)
        for fn, content in folder_files.items():
            write_file(os.path.join(attach_dir, "3", "Photos", fn), content)
        write_file(os.path.join(attach_dir, "4", "forwarded.eml"), inner)
        meta = _variant_meta(detached=[
            {"part": "2", "kind": "file", "filename": "photo.png", "sha256": sha256(png), "size": len(png)},
            {"part": "3", "kind": "zip", "filename": "Photos.zip"},
            {"part": "4", "kind": "rfc822", "sha256": sha256(inner), "size": len(inner),
             "subject": "Forwarded inside"}],
            zip_members=["Photos/a.txt", "Photos/b.jpg", "Photos/sub/c.txt"])
    elif variant == "missing_part":
        name = stem + ".partial.emlx"
        att, _ = attachment_part(bytes(1500), "application/octet-stream", "lost.bin", detached=True)
        body = multipart("mixed", [text_part("The attachment was never downloaded.\n"), att], stem)
        data = emlx_bytes(compose(msgid, sender, subject, ts, body), read=True)
        meta = _variant_meta(read=True, incomplete=True,
                             detached=[{"part": "2", "kind": "missing", "filename": "lost.bin"}])
    elif variant == "traversal":
        # Names that try to climb out of the attachment folder and out of the temporary folder.
        # The attachment folders exist (holding only .DS_Store), so an unchecked name would reach
        # the bait: Attachments/{stem}/{part}/../../../.. is the folder above the Messages' parent.
        name = stem + ".partial.emlx"
        zipped, _ = attachment_part(bytes(900), "application/zip", "../../../../escape.zip", detached=True,
                                    extra_params="; x-mac-auto-archive=yes")
        plain, _ = attachment_part(bytes(300), "application/zip", "../../../../bait.zip", detached=True,
                                   extra_params="; x-mac-auto-archive=no")
        body = multipart("mixed", [text_part("Hostile attachment names.\n"), zipped, plain], stem)
        data = emlx_bytes(compose(msgid, sender, subject, ts, body), read=False)
        for part in ("2", "3"):
            write_file(os.path.join(attach_dir, part, ".DS_Store"), b"\x00\x00\x00\x01Bud1")
        climb = os.path.normpath(os.path.join(attach_dir, "2", "../../../.."))
        baits = [os.path.join(climb, "escape", "secret.txt"), os.path.join(climb, "bait.zip")]
        write_file(baits[0], b"BAIT-SECRET must never be packed\n")
        write_file(baits[1], b"BAIT-SECRET must never be read\n")
        meta = _variant_meta(incomplete=True, bait="BAIT-SECRET",
                             detached=[{"part": "2", "kind": "missing", "filename": "../../../../escape.zip"},
                                       {"part": "3", "kind": "missing", "filename": "../../../../bait.zip"}])
        meta["bait_files"] = [rel(b, case_dir) for b in baits]
        meta["must_not_create"] = "escape.zip outside the temporary folder"
    else:
        raise ValueError(variant)
    write_file(os.path.join(msgdir, name), data)
    meta.update({"variant": variant, "file": name, "message_id": "" if meta["blank"] else msgid,
                 "subject": "" if meta["blank"] else subject})
    meta["flags"] = (4 if meta["incomplete"] else 0) | (8 if meta["read"] else 0)
    meta["size"] = 1 if meta["parsed"] else 0
    return name, meta


VARIANTS = ["read", "unread", "no_plist", "bad_plist", "count_blanks_crlf", "count_cr", "count_lf",
            "blank", "not_a_number", "count_past_end", "emlxpart", "attachments", "missing_part",
            "traversal"]
