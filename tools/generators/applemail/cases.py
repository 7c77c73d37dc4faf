"""The libraries the product's scripts use: the sample library of the main job and the benchmark library.
"""
import base64
import os
import random

from .common import *  # noqa: F401,F403
from .message import *  # noqa: F401,F403
from .layout import *  # noqa: F401,F403
from .oracle import *  # noqa: F401,F403


# ---------------------------------------------------------------------------------------------
# The sample library of the main job, and the benchmark library

SAMPLE_PEOPLE = [("Alex Martin", "alex.martin@example.com"), ("Jürgen Groß", "juergen.gross@example.de"),
                 ("Zoë Öberg", "zoe@example.se"), ("山田 太郎", "taro.yamada@example.jp"),
                 ("Анна Иванова", "anna@example.ru"), ("Chloé Dubois", "chloe@example.fr"),
                 ("Priya Nair", "priya@example.in"), ("Sam O'Neil", "sam.oneil@example.ie"),
                 ("", "noreply@shop.example"), ("María José Peña", "mjose@example.es")]
SAMPLE_SUBJECTS = ["Quarterly report", "Lunch on Friday?", "Grüße aus München", "Réunion de projet",
                   "会議の議事録", "Отчёт за неделю", "Your order has shipped 📦", "Invoice 2024-%03d",
                   "Re: Specs for Apollo", "Fwd: Holiday photos", "Meeting notes — action items",
                   "Ñandú sightings", "Budget draft v%d", "Welcome aboard!"]


def sample_message(rng, msgid, ts, index):
    sender = SAMPLE_PEOPLE[rng.randrange(len(SAMPLE_PEOPLE))]
    subject = SAMPLE_SUBJECTS[rng.randrange(len(SAMPLE_SUBJECTS))]
    if "%" in subject:
        subject = subject % index
    kind = rng.choice(["plain", "plain", "html", "html", "attach", "multi_attach", "embedded"])
    text = "Hello,\n\n%s (message %d).\n\nBest,\n%s\n" % (subject, index, sender[0] or "The shop")
    if kind == "plain":
        body = text_part(text)
    elif kind == "html":
        html = "<html><body><p>%s</p><p><b>Message %d</b></p></body></html>" % (subject, index)
        body = multipart("alternative", [text_part(text), text_part(html, "html")], index)
    elif kind == "attach":
        kinds = [(tiny_pdf("report %d" % index), "application/pdf", "report-%d.pdf" % index),
                 (tiny_png(seed=index), "image/png", "chart-%d.png" % index),
                 (("name,amount\nA,%d\nB,%d\n" % (index, index * 2)).encode(), "text/csv", "data-%d.csv" % index),
                 (("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Corvane//Sample//EN\r\nBEGIN:VEVENT\r\n"
                   "UID:sample-%d@corvane.test\r\nDTSTAMP:20240101T100000Z\r\nDTSTART:20240110T090000Z\r\n"
                   "SUMMARY:Meeting %d\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n" % (index, index)).encode(),
                  "text/calendar", "invite-%d.ics" % index),
                 (("Notizen für %d\n" % index).encode("utf-8"), "text/plain", "Übersicht-%d.txt" % index)]
        data, ctype, fname = kinds[rng.randrange(len(kinds))]
        att, _ = attachment_part(data, ctype, fname)
        body = multipart("mixed", [text_part(text), att], index)
    elif kind == "multi_attach":
        a1, _ = attachment_part(tiny_png(seed=index), "image/png", "photo-%d.png" % index)
        a2, _ = attachment_part(tiny_zip([("readme.txt", b"zipped %d\n" % index)]), "application/zip",
                                "bundle-%d.zip" % index)
        body = multipart("mixed", [multipart("alternative", [text_part(text), text_part(
            "<html><body>%s</body></html>" % subject, "html")], "a%d" % index), a1, a2], index)
    else:
        inner = plain_message("inner-%s" % msgid, SAMPLE_PEOPLE[(index + 3) % len(SAMPLE_PEOPLE)],
                              "Original: " + subject, ts - 86400)
        body = multipart("mixed", [text_part("Forwarding the message below.\n"), rfc822_part(inner)], index)
    return compose(msgid, sender, subject, ts, body), sender, subject


def case_sample(case_dir):
    rng = random.Random(20240101)
    lib = DBLibrary(case_dir, 7)
    ib = C["kInternetAccountsBundleId"]
    write_accounts_db(os.path.join(lib.accounts_dir, "Accounts4.sqlite"), [
        (1, UUID_A, "Work", "alex.martin@example.com", ib, None),
        (2, UUID_B, "iCloud", "alex.martin@icloud.com", ib, None)])
    W, I = "V7/" + UUID_A, "V7/" + UUID_B
    plan = [("imap://%s/INBOX" % UUID_A, W + "/INBOX.mbox", 120),
            ("imap://%s/Sent%%20Messages" % UUID_A, W + "/Sent Messages.mbox", 30),
            ("imap://%s/Projects" % UUID_A, W + "/Projects.mbox", 8),
            ("imap://%s/Projects/Apollo" % UUID_A, W + "/Projects.mbox/Apollo.mbox", 20),
            ("imap://%s/Projects/Apollo/Specs" % UUID_A, W + "/Projects.mbox/Apollo.mbox/Specs.mbox", 12),
            ("imap://%s/INBOX" % UUID_B, I + "/INBOX.mbox", 50),
            ("imap://%s/Drafts" % UUID_B, I + "/Drafts.mbox", 4),
            ("imap://%s/Re%%C3%%A7us" % UUID_B, I + "/Reçus.mbox", 16),
            ("local://Mailboxes/Family", "V7/Mailboxes/Family.mbox", 14),
            ("local://Mailboxes/Travel/2023", "V7/Mailboxes/Travel/2023.mbox", 10),
            ("local://Mailboxes/Travel/2024", "V7/Mailboxes/Travel/2024.mbox", 10)]
    ts = BASE_TIME - 200 * 86400
    index = 0
    for url, d, n in plan:
        mb = lib.add_mailbox(url, d)
        for _ in range(n):
            index += 1
            ts += rng.randrange(3600, 86400)
            msgid = "sample.%04d@corvane.test" % index
            mime, sender, subject = sample_message(rng, msgid, ts, index)
            lib.add_message(mb, mime=mime, message_id=msgid, sender=sender, subject=subject, date_sent=ts,
                            read=rng.random() < 0.7)
    # The special messages: a detached attachment (Attachments folder), one kept in an
    # .emlxpart file, a partial message whose part never came, and one without any file.
    inbox = 1
    for v in ("attachments", "emlxpart", "missing_part"):
        index += 1
        lib.add_message(inbox, rowid=lib.next_message, subject="Variant %s" % v, file="variant", variant=v,
                        date_sent=ts + index)
    lib.add_message(inbox, subject="Still on the server", file="missing", sender=SAMPLE_PEOPLE[2],
                    message_id="sample.missing@corvane.test", date_sent=ts + 99)
    lib.write_db()
    return describe_db_library(lib, "the sample library: version 7, two accounts and local mailboxes, nested "
                                    "mailboxes, a few hundred messages of our own composition")


def scale_attachment(rowid):
    """The attachment of a mixed benchmark message, or None: every eighth message carries one
    of incompressible bytes (a photo or a PDF), mostly tens of kilobytes and at most 3 MB, so
    10,000 messages make about 150 MB, as a real library of that many messages does."""
    if rowid % 8:
        return None
    rng = random.Random(rowid)
    size = min(3 << 20, int(4096 * 768 ** (rng.random() ** 6.5)))
    kind = ("image/jpeg", "IMG_%04d.jpg") if rowid % 16 else ("application/pdf", "Statement %d.pdf")
    return rng.randbytes(size), kind[0], kind[1] % rowid


# Texts of the real-world shapes, each in a charset of its own (subject, sender name, body).
SHAPE_CHARSETS = [
    ("iso-8859-1", "Q", "Réunion: café à 10h", "Chloé Dubois", "Bonjour à tous, la réunion est déplacée. Merci!"),
    ("windows-1252", "Q", "Grüße – Übersicht für März", "Jürgen Groß", "Anbei die Übersicht für März – schöne Grüße."),
    ("iso-8859-2", "B", "Zażółć gęślą jaźń", "Łukasz Żółtowski", "Proszę o potwierdzenie spotkania w środę."),
    ("koi8-r", "B", "Отчёт за неделю и планы", "Анна Иванова", "Добрый день! Отчёт за неделю во вложении."),
    ("shift_jis", "B", "会議の議事録について", "山田 太郎", "お疲れ様です。会議の議事録を送ります。"),
    ("big5", "B", "會議記錄與行動項目", "陳大文", "各位好，附上本週的會議記錄。"),
    ("euc-kr", "B", "주간 보고서 검토 요청", "김민수", "안녕하세요. 주간 보고서를 검토해 주세요."),
    ("gb2312", "B", "关于下周的项目会议", "王小明", "大家好，下周的项目会议改到周三。"),
]


def charset_words(text, charset, enc, size=12):
    """TEXT as several encoded words of CHARSET (Q or B), folded over lines as mailers do."""
    raw = text.encode(charset)
    words, i = [], 0
    while i < len(raw):
        # Whole characters per word: cut where the prefix still decodes.
        j = min(len(raw), i + size)
        while j < len(raw):
            try:
                raw[i:j].decode(charset)
                break
            except UnicodeDecodeError:
                j += 1
        chunk = raw[i:j]
        if enc == "B":
            words.append("=?%s?B?%s?=" % (charset, base64.b64encode(chunk).decode("ascii")))
        else:
            q = "".join(chr(b) if (0x30 <= b < 0x7F and chr(b) not in "=?_") else ("_" if b == 0x20 else "=%02X" % b)
                        for b in chunk)
            words.append("=?%s?Q?%s?=" % (charset, q))
        i = j
    return "\n ".join(words)


def qp_body(data):
    """Quoted-printable lines of DATA (bytes), at most 76 characters each."""
    out, line = [], ""
    for b in data:
        if b == 0x0A:
            out.append(line + "\n")
            line = ""
            continue
        piece = chr(b) if (32 <= b < 127 and b != 0x3D) else "=%02X" % b
        if len(line) + len(piece) > 75:
            out.append(line + "=\n")
            line = ""
        line += piece
    out.append(line + "\n")
    return "".join(out).encode("ascii")


def charset_part(text, charset, subtype="plain", cte="quoted-printable"):
    data = text.encode(charset)
    body = qp_body(data) if cte == "quoted-printable" else b64_lines(data)
    return Part([("Content-Type", "text/%s; charset=%s" % (subtype, charset)),
                 ("Content-Transfer-Encoding", cte)], body)


def inline_image_part(data, cid, name):
    return Part([("Content-Type", 'image/png; name="%s"' % name), ("Content-Disposition", 'inline; filename="%s"' % name),
                 ("Content-ID", "<%s>" % cid), ("Content-Transfer-Encoding", "base64")], b64_lines(data))


def filler_text(rng, size):
    words = ["the", "figures", "quarter", "meeting", "report", "draft", "please", "review", "attached", "budget",
             "schedule", "Friday", "team", "project", "update", "notes", "customer", "invoice", "shipping"]
    out, n = [], 0
    while n < size:
        line = " ".join(rng.choice(words) for _ in range(12)) + ".\n"
        out.append(line)
        n += len(line)
    return "".join(out)


SHAPES = ["plain", "html_inline", "alternative", "attachments", "charset", "signed", "pkcs7", "report", "forward"]


def shapes_message(rowid, msgid, sender, subject, ts, large=True):
    """One message of the real-world shapes benchmark library: the shape follows the row id, and
    the first message of each shape, and one of each in every 4,095 after, takes its large form (over 1 MB)."""
    rng = random.Random(rowid)
    shape = SHAPES[(rowid - 1) % len(SHAPES)]
    big = large and (rowid - 1) // len(SHAPES) % 455 == 0
    sub = (rowid // len(SHAPES)) % len(SHAPE_CHARSETS)
    cs, enc, cs_subject, cs_name, cs_text = SHAPE_CHARSETS[sub]
    text = "Hello,\n\n%s (message %d).\n\n%s\nBest,\n%s\n" % (subject, rowid, filler_text(rng, rng.randrange(200, 3000)),
                                                              sender[0] or "The shop")
    extra = []
    if shape == "plain":
        if big:
            text += filler_text(rng, 1200 * 1024)
        body = Part([("Content-Type", "text/plain; charset=utf-8; format=flowed"),
                     ("Content-Transfer-Encoding", "quoted-printable")], qp_body(text.encode("utf-8")))
    elif shape == "html_inline":
        img = rng.randbytes(1100 * 1024 if big else rng.randrange(2000, 20000))
        logo = tiny_png(16, 8, seed=rowid)
        html = ("<html><head><meta charset=\"utf-8\"><style>p{font-family:Arial}</style></head><body>"
                "<p><img src=\"cid:logo.%d@corvane.test\" alt=\"logo\"></p><h1>%s</h1>%s"
                "<p><img src=\"cid:photo.%d@corvane.test\"></p></body></html>" % (
                    rowid, subject, "".join("<p>%s</p>" % l for l in text.splitlines() if l), rowid))
        alt = multipart("alternative", [text_part(text), text_part(html, "html")], "a%d" % rowid)
        body = Part([("Content-Type", 'multipart/related; type="multipart/alternative"; boundary="cv-rel-%d"' % rowid)],
                    parts=[alt, inline_image_part(logo, "logo.%d@corvane.test" % rowid, "logo.png"),
                           inline_image_part(img, "photo.%d@corvane.test" % rowid, "photo-%d.png" % rowid)],
                    boundary="cv-rel-%d" % rowid)
    elif shape == "alternative":
        if big:
            text += filler_text(rng, 600 * 1024)
        html = "<html><body>%s</body></html>" % "".join("<p>%s</p>" % l for l in text.splitlines() if l)
        body = multipart("alternative", [text_part(text), text_part(html, "html")], rowid)
    elif shape == "attachments":
        parts = [text_part(text)]
        count = 3 if big else rng.randrange(1, 3)
        for k in range(count):
            size = 1100 * 1024 if big and k == 0 else min(3 << 20, int(2048 * 256 ** (rng.random() ** 6)))
            kind = [("application/pdf", "Statement %d-%d.pdf"), ("image/jpeg", "IMG_%04d_%d.jpg"),
                    ("application/vnd.openxmlformats-officedocument.wordprocessingml.document", "Rapport %d-%d.docx"),
                    ("application/octet-stream", "Übersicht %d-%d.bin")][(rowid + k) % 4]
            att, _ = attachment_part(rng.randbytes(size), kind[0], kind[1] % (rowid, k))
            parts.append(att)
        body = multipart("mixed", parts, rowid)
    elif shape == "charset":
        sender = (cs_name, sender[1])
        long_text = (cs_text + "\n") * (60000 if big else rng.randrange(3, 40))
        html = "<html><body>%s</body></html>" % "".join("<p>%s</p>" % l for l in long_text.splitlines()[:200])
        body = multipart("alternative", [charset_part(long_text, cs, cte="quoted-printable" if enc == "Q" else "base64"),
                                         charset_part(html, cs, "html", "base64")], rowid)
        # Subject and sender name in that charset, folded over several encoded words.
        frm = "%s <%s>" % (charset_words(cs_name, cs, enc), sender[1])
        subj = charset_words(cs_subject + " %d" % rowid, cs, enc)
        hdrs = [("From", frm), ("To", "Alex Martin <alex.martin@example.com>"), ("Subject", subj),
                ("Date", rfc822_date(ts)), ("Message-Id", "<%s>" % msgid), ("MIME-Version", "1.0")]
        return body.render(hdrs), sender, cs_subject + " %d" % rowid
    elif shape == "signed":
        inner = [text_part(text)]
        if big:
            att, _ = attachment_part(rng.randbytes(1100 * 1024), "application/pdf", "Contract %d.pdf" % rowid)
            inner.append(att)
        signed_body = multipart("mixed", inner, "s%d" % rowid)
        sig = Part([("Content-Type", 'application/pkcs7-signature; name="smime.p7s"'),
                    ("Content-Disposition", 'attachment; filename="smime.p7s"'),
                    ("Content-Transfer-Encoding", "base64")], b64_lines(rng.randbytes(rng.randrange(2000, 6000))))
        body = Part([("Content-Type", 'multipart/signed; protocol="application/pkcs7-signature"; micalg=sha-256; '
                                      'boundary="cv-signed-%d"' % rowid)], parts=[signed_body, sig],
                    boundary="cv-signed-%d" % rowid)
    elif shape == "pkcs7":
        blob = rng.randbytes(1100 * 1024 if big else rng.randrange(3000, 20000))
        body = Part([("Content-Type", 'application/pkcs7-mime; smime-type=enveloped-data; name="smime.p7m"'),
                     ("Content-Disposition", 'attachment; filename="smime.p7m"'),
                     ("Content-Transfer-Encoding", "base64")], b64_lines(blob))
    elif shape == "report":
        sender = ("Mail Delivery Subsystem", "mailer-daemon@mx.example.net")
        subject = "Undelivered Mail Returned to Sender"
        returned_text = text + (filler_text(rng, 1100 * 1024) if big else "")
        returned = plain_message("returned.%d@corvane.test" % rowid, ("Alex Martin", "alex.martin@example.com"),
                                 "Re: " + SAMPLE_SUBJECTS[rowid % len(SAMPLE_SUBJECTS)], ts - 600, returned_text)
        status = ("Reporting-MTA: dns; mx.example.net\nArrival-Date: %s\n\nFinal-Recipient: rfc822; nobody@example.org\n"
                  "Action: failed\nStatus: 5.1.1\nDiagnostic-Code: smtp; 550 5.1.1 <nobody@example.org>: "
                  "Recipient address rejected\n" % rfc822_date(ts - 600)).encode("ascii")
        body = Part([("Content-Type", 'multipart/report; report-type=delivery-status; boundary="cv-report-%d"' % rowid)],
                    parts=[text_part("This is the mail system at host mx.example.net.\n\nI'm sorry to have to inform "
                                     "you that your message could not be delivered.\n"),
                           Part([("Content-Type", "message/delivery-status")], status),
                           rfc822_part(returned)], boundary="cv-report-%d" % rowid)
    else:
        inner_att = [text_part(text)]
        if big:
            att, _ = attachment_part(rng.randbytes(1100 * 1024), "image/jpeg", "Holiday %d.jpg" % rowid)
            inner_att.append(att)
        inner = compose("inner.%d@corvane.test" % rowid, SAMPLE_PEOPLE[(rowid + 3) % len(SAMPLE_PEOPLE)],
                        "Original: " + subject, ts - 86400, multipart("mixed", inner_att, "i%d" % rowid))
        body = multipart("mixed", [text_part("Forwarding the message below.\n"), rfc822_part(inner)], rowid)
        subject = "Fwd: " + subject
    extra.append(("Cc", "Priya Nair <priya@example.in>, %s <zoe@example.se>" % encoded_word("Zoë Öberg")))
    return compose(msgid, sender, subject, ts, body, extra=extra), sender, subject


def case_scale(case_dir, n, mixed=False, shapes=False, large=True, mailboxes=10):
    """N messages over MAILBOXES mailboxes (ten by default), in turn, written one at a time (memory stays flat). Mixed: some
    messages carry attachments (see scale_attachment). Shapes: messages of the shapes real mail
    takes (see shapes_message)."""
    lib = DBLibrary(case_dir, 7)
    write_accounts_db(os.path.join(lib.accounts_dir, "Accounts4.sqlite"), [
        (1, UUID_A, "Work", "bench@example.com", C["kInternetAccountsBundleId"], None)])
    boxes = [lib.add_mailbox("imap://%s/Box%d" % (UUID_A, i), "V7/%s/Box%d.mbox" % (UUID_A, i))
             for i in range(mailboxes)]
    db = new_sqlite(lib.path(lib.db_rel), ENVELOPE_SCHEMA)
    db.executemany("INSERT INTO properties (key, value) VALUES (?, ?)",
                   [("version", 9), ("minor_version", 2), ("UUID", lib.db_uuid)])
    db.executemany("INSERT INTO mailboxes (ROWID, url, source) VALUES (?, ?, ?)", lib.mailboxes)
    people = SAMPLE_PEOPLE
    db.executemany("INSERT INTO addresses (ROWID, address, comment) VALUES (?, ?, ?)",
                   [(i + 1, a, c) for i, (c, a) in enumerate(people)])
    db.executemany("INSERT INTO subjects (ROWID, subject) VALUES (?, ?)",
                   [(i + 1, s) for i, s in enumerate(SAMPLE_SUBJECTS)])
    counts = [0] * mailboxes
    batch = []
    for rowid in range(1, n + 1):
        box = (rowid - 1) % mailboxes
        counts[box] += 1
        ts = BASE_TIME + rowid * 37
        p, s = (rowid * 7) % len(people), (rowid * 3) % len(SAMPLE_SUBJECTS)
        msgid = "bench.%d@corvane.test" % rowid
        text = "Benchmark message %d.\n%s\n" % (rowid, "lorem ipsum " * (rowid % 40))
        attached = scale_attachment(rowid) if mixed else None
        if shapes:
            mime, _, _ = shapes_message(rowid, msgid, people[p], SAMPLE_SUBJECTS[s], ts, large)
        elif attached:
            part, _ = attachment_part(*attached)
            mime = compose(msgid, people[p], SAMPLE_SUBJECTS[s], ts,
                           multipart("mixed", [text_part(text), part], rowid))
        else:
            mime = plain_message(msgid, people[p], SAMPLE_SUBJECTS[s], ts, text)
        write_file(os.path.join(lib.message_dir(boxes[box], rowid), "%d.emlx" % rowid),
                   emlx_bytes(mime, read=rowid % 3 == 0, date_received=ts))
        batch.append((rowid, msgid, p + 1, s + 1, ts, ts + 60, boxes[box], 1 if rowid % 3 == 0 else 0))
        if len(batch) >= 1000:
            db.executemany("INSERT INTO messages (ROWID, message_id, sender, subject, date_sent, date_received,"
                           " mailbox, read) VALUES (?, ?, ?, ?, ?, ?, ?, ?)", batch)
            batch = []
    db.executemany("INSERT INTO messages (ROWID, message_id, sender, subject, date_sent, date_received,"
                   " mailbox, read) VALUES (?, ?, ?, ?, ?, ?, ?, ?)", batch)
    db.commit()
    db.close()
    kind = " of real-world shapes" if shapes else " with attachments" if mixed else ""
    return {"case": "scale", "description": "benchmark library of %d messages%s" % (n, kind), "library": "Library/Mail",
            "accounts_dir": "Library/Accounts", "discovery": expected_discovery(lib.root), "open": 0,
            "messages": n, "mailbox_counts": {str(b): c for b, c in zip(boxes, counts)}}
