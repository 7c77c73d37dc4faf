#!/usr/bin/env python3
"""Writes the three import guides as small PDF files (one page of text each), in our own words.
   make_guides.py OUTDIR"""
import os
import sys

GUIDES = {
    "Outlook Import Guide Email Only.pdf": (
        "Importing the archive package into Outlook for Mac",
        [
            "1. Copy the file \"Apple Mail Export.rge\" from the output folder to the Mac",
            "   where Outlook for Mac or Entourage is installed.",
            "2. In Outlook for Mac choose File > Import.",
            "3. Choose to import an archive file (.rge) and click Continue.",
            "4. Select the \"Apple Mail Export.rge\" file and click Import.",
            "5. The imported folders appear under \"On My Computer\" with their structure.",
        ],
    ),
    "Apple Import Guide Email Only.pdf": (
        "Importing the mailboxes into Apple Mail",
        [
            "1. Open Apple Mail and choose File > Import Mailboxes.",
            "2. Choose \"Apple Mail\" as the source and click Continue.",
            "3. Select the output folder \"Apple Mail Export\" and click Choose.",
            "4. Tick the mailboxes to import and click Continue.",
            "5. The mailboxes appear in a new \"Import\" folder under \"On My Mac\".",
        ],
    ),
    "Thunderbird Import Guide Email Only.pdf": (
        "Importing the EML files into Thunderbird or Postbox",
        [
            "1. Install an add-on that imports EML files, such as ImportExportTools NG.",
            "2. In Thunderbird make a local folder for the mail: right-click",
            "   \"Local Folders\" and choose New Folder.",
            "3. Right-click the new folder and choose ImportExportTools NG >",
            "   Import all messages from a directory > also from its subdirectories.",
            "4. Select the output folder \"Apple Mail Export\" and click Select Folder.",
            "5. The messages appear in folders named as in Apple Mail.",
        ],
    ),
}


def escape(text):
    return text.replace("\\", "\\\\").replace("(", "\\(").replace(")", "\\)")


def pdf(title, lines):
    ops = ["BT", "/F1 18 Tf", "72 740 Td", "(%s) Tj" % escape(title), "/F1 12 Tf", "0 -36 Td", "16 TL"]
    for line in lines:
        ops.append("(%s) '" % escape(line))
    ops.append("ET")
    stream = "\n".join(ops).encode("latin-1")
    objects = [
        b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
        b"/Resources << /Font << /F1 5 0 R >> >> >>",
        b"<< /Length %d >>\nstream\n" % len(stream) + stream + b"\nendstream",
        b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
    ]
    out = bytearray(b"%PDF-1.4\n")
    offsets = []
    for number, body in enumerate(objects, 1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % number + body + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    for offset in offsets:
        out += b"%010d 00000 n \n" % offset
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)
    return bytes(out)


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_guides.py OUTDIR")
    os.makedirs(sys.argv[1], exist_ok=True)
    for name, (title, lines) in GUIDES.items():
        with open(os.path.join(sys.argv[1], name), "wb") as f:
            f.write(pdf(title, lines))


if __name__ == "__main__":
    main()
