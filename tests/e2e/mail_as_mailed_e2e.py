#!/usr/bin/python3
"""Mail into PST as it was mailed, from every kind of source, and back out.

usage: mail_as_mailed_e2e.py CORVANE_DEV CORVANE_EXPORT

A table of small messages written here (quoted "From " lines, headers that run into their text,
recipient fields mail programs write, ...) goes into PST three ways: `corvane-dev mime2pst`, a
folder of EML files and one MBOX file (mboxrd quoting) through `corvane-export --format pst`.
Each PST is read back by pffexport (body, recipients, attachment types) and exported to EML by
corvane-export; both are compared with Python's `email` reading of the source. The cases that
had to be read leniently are warned (mime2pst answers 1, the export ends with 3 and names them),
the others are written whole.

Then signed messages whose signed text holds a line beginning "From " (S/MIME from openssl with
8bit and base64 text, with and without preamble; PGP/MIME from gpg) are put into an MBOX file:
each verifies (openssl smime -verify, gpg --verify) after MBOX -> PST -> EML.

An Apple Mail library of the table, and EML files of it saved with LF line ends, go into PST and
back the same way.

Then the table's MBOX export is exported again to MBOX and to a mailbox archive: the mbox files
are byte-identical to it, apart from the separator time of the messages without a Date.

Last, the table from EML files, an MBOX file and an Apple Mail library goes to MBOX, mailbox
archive, .rge and EML: Python reads every header of every message written as it reads the
source's (an envelope line the message began with is in none of them).
"""
import email
import os
import re
import shutil
import subprocess
import sys
import tempfile
from email import policy

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE]
from e2e_support import applemail_library, check, mime2pst_answers, outcome  # noqa: E402

ENV = dict(os.environ, TZ="UTC", LC_ALL="C.UTF-8")


def run(args, **kw):
    return subprocess.run(args, capture_output=True, env=dict(ENV, **kw.pop("env", {})), timeout=600, **kw)


HEAD = ("From: Ann <ann@example.org>\r\nDate: Mon, 07 Dec 2026 10:00:00 +0100\r\n"
        "Message-ID: <%s@example.org>\r\nMIME-Version: 1.0\r\n")


def msg(name, headers, body, to="To: bob@example.org\r\n", head=None):
    """A message of the table; its body holds "[name]", by which it is found again."""
    text = (head if head is not None else HEAD % name) + to + headers + "\r\n"
    return text.encode("latin-1") + body


def plain(name, extra=""):
    return "Subject: %s\r\nContent-Type: text/plain; charset=us-ascii\r\n%s" % (name, extra)


def dated(name, date):
    """A message of the table with that Date field."""
    head = ("From: Ann <ann@example.org>\r\n%sMessage-ID: <%s@example.org>\r\nMIME-Version: 1.0\r\n"
            % (date, name))
    return msg(name, plain(name), ("[%s]\r\n" % name).encode(), head=head)


def charset(name, label, data, text):
    return (name, msg(name, "Subject: %s\r\nContent-Type: text/plain; charset=%s\r\n"
                      "Content-Transfer-Encoding: 8bit\r\n" % (name, label), b"[" + name.encode() + b"] " + data + b"\r\n"),
            {"text": "[%s] %s" % (name, text)})


# (name, bytes, expectations). Expectations: "warn" (read leniently: warned), "recipients"
# [(display name, address)] in order, "attachments" [mime types], "mbox_warn" (warned from an mbox
# source, when that differs), "text" (the text where Python knows no charset of that label),
# "submitted" (pffexport's client submit time).
CASES = [
    # The quoting of an mbox source is undone for every consumer.
    ("from_lines", msg("from_lines", plain("from_lines"),
                       b"[from_lines]\r\nFrom one solid piece of oak.\r\n>From a quoted line.\r\n"), {}),
    # A header that runs into its text.
    ("no_colon", msg("no_colon", plain("no_colon"), b"")[:-2] + b"This line has no colon [no_colon]\r\nmore text\r\n",
     {"warn": True}),
    ("part_runs_on", msg("part_runs_on", "Subject: part_runs_on\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n",
                         b"--b\r\nContent-Type: text/plain; charset=us-ascii\r\nThe text [part_runs_on] right after "
                         b"the header.\r\n--b--\r\n"), {"warn": True}),
    ("headerless", b"[headerless] Just text, no header at all.\r\nA second line.\r\n", {"warn": True, "bare": True}),
    ("leading_space", b" Subject: leading space\r\n" + msg("leading_space", plain("leading_space"),
                                                            b"[leading_space] text\r\n"), {"warn": True}),
    # (An mbox file's reader takes CR alone as a line end already: nothing to warn there.)
    ("cr_only", msg("cr_only", plain("cr_only"), b"[cr_only] line one\r\nline two\r\n").replace(b"\r\n", b"\r"),
     {"warn": True, "mbox_warn": False}),
    # A CR alone inside a line is text of the line, kept by every route.
    ("bare_cr", msg("bare_cr", plain("bare_cr"), b"[bare_cr] one\rtwo\r\nthree\r\n"), {}),
    # Recipients as mail programs write them.
    ("semicolons", msg("semicolons", plain("semicolons"), b"[semicolons]\r\n",
                       to="To: ann@example.org; bob@example.org; \"Carl\" <carl@example.org>\r\n"),
     {"recipients": [("ann@example.org", "ann@example.org"), ("bob@example.org", "bob@example.org"),
                     ("Carl", "carl@example.org")]}),
    ("unbalanced", msg("unbalanced", plain("unbalanced"), b"[unbalanced]\r\n",
                       to="To: \"Dee <dee@example.org>, eve@example.org\r\n"),
     {"recipients": [("Dee", "dee@example.org"), ("eve@example.org", "eve@example.org")]}),
    ("unbracketed", msg("unbracketed", plain("unbracketed"), b"[unbracketed]\r\n",
                        to="To: Joe Smith joe@example.org\r\nCc: see below\r\n"),
     {"warn": True, "mime2pst_warn": False,
      "recipients": [("Joe Smith joe@example.org", "joe@example.org"), ("see below", "")]}),
    # A phrase without an address is a name with no address, warned (the conversion loses
    # nothing: mime2pst answers 0, the export warns the item); one word stays an address
    # without a domain. Encoded words in a charset nothing knows are named in address fields and
    # file names as in a subject.
    ("phrase_only", msg("phrase_only", plain("phrase_only"), b"[phrase_only]\r\n",
                        to="To: Mary Smith\r\nCc: postmaster\r\n"),
     {"warn": True, "mime2pst_warn": False, "recipients": [("Mary Smith", ""), ("postmaster", "postmaster")]}),
    ("unknown_names", msg("unknown_names", "Subject: unknown_names\r\nContent-Type: multipart/mixed; boundary=\"m\"\r\n",
                          b"--m\r\nContent-Type: text/plain\r\n\r\n[unknown_names] See the file.\r\n--m\r\n"
                          b"Content-Type: application/octet-stream; name=\"=?x-unknown?q?caf=E9?=.bin\"\r\n"
                          b"Content-Transfer-Encoding: base64\r\n\r\nQUJD\r\n--m--\r\n",
                          to="To: =?x-unknown?q?Jos=E9?= <jose@example.org>\r\n"),
     {"warn": True}),
    ("empty_group", msg("empty_group", plain("empty_group"), b"[empty_group]\r\n",
                        to="To: undisclosed-recipients:;\r\nCc: team: fay@example.org, gus@example.org;\r\n"),
     {"recipients": [("fay@example.org", "fay@example.org"), ("gus@example.org", "gus@example.org")]}),
    # Comments are folding white space: alone, or after an empty group, they name nobody.
    ("comments_only", msg("comments_only", plain("comments_only"), b"[comments_only]\r\n",
                          to="To: unlisted-recipients:; (no To-header on input)\r\nCc: (none)\r\n"),
     {"recipients": []}),
    ("comments_a5", msg("comments_a5", plain("comments_a5"), b"[comments_a5]\r\n",
                        to="To:A Group(Some people)\r\n     :Chris Jones <c@(Chris's host.)public.example>,\r\n"
                           "         joe@example.org,\r\n  John <jdoe@one.test> (my dear friend); (the end of the group)\r\n"
                           "Cc:(Empty list)(start)Hidden recipients  :(nobody(that I know))  ;\r\n"),
     {"recipients": [("Chris Jones", "c@public.example"), ("joe@example.org", "joe@example.org"),
                     ("John", "jdoe@one.test")]}),
    ("encoded_local", msg("encoded_local", plain("encoded_local"), b"[encoded_local]\r\n",
                          to="To: Hal <=?utf-8?q?hal?=@example.org>\r\n"),
     {"recipients": [("Hal", "=?utf-8?q?hal?=@example.org")]}),
    # Body charsets under the labels mail programs use.
    charset("windows_31j", "windows-31j", b"\x93\xfa\x96\x7b", "\u65e5\u672c"),
    charset("x_sjis", "x-sjis", b"\x93\xfa\x96\x7b", "\u65e5\u672c"),
    charset("x_euc_jp", "x-euc-jp", b"\xc6\xfc\xcb\xdc", "\u65e5\u672c"),
    charset("x_gbk", "x-gbk", b"\xc8\xd5\xb1\xbe", "\u65e5\u672c"),
    charset("x_mac_roman", "x-mac-roman", b"\x8a", "\u00e4"),
    charset("x_cp1250", "x-cp1250", b"\x9a", "\u0161"),
    charset("x_cp1251", "x-cp1251", b"\xc6", "\u0416"),
    (lambda c: (c[0], c[1], dict(c[2], warn=True)))(charset("x_unknown", "x-unknown", b"caf\xe9", "caf\u00e9")),
    # Dates in forms the engine reads whole, and an empty one (no date, nothing to warn of).
    ("date_glued_zone", dated("date_glued_zone", "Date: Tue, 01 Jun 2021 00:01:02+0000\r\n"),
     {"submitted": "Jun 01, 2021 00:01:02"}),
    ("date_dots", dated("date_dots", "Date: Tue, 01 Jun 2021 10.11.12 +0000\r\n"),
     {"submitted": "Jun 01, 2021 10:11:12"}),
    ("date_short_zone", dated("date_short_zone", "Date: Tue, 01 Jun 2021 10:00:00 -600\r\n"),
     {"submitted": "Jun 01, 2021 16:00:00"}),
    ("date_empty", dated("date_empty", "Date: \r\n"), {}),
    # A NUL in a subject does not cut it; boundaries past 70 characters or ending in blanks split.
    ("nul_subject", msg("nul_subject", "Subject: nul\0after nul_subject\r\nContent-Type: text/plain\r\n",
                        b"[nul_subject]\r\n"), {"subject": "nul\ufffdafter nul_subject"}),
    # A NUL in a body would cut it for readers that end strings there: U+FFFD, and warned.
    ("nul_body", msg("nul_body", plain("nul_body"), b"[nul_body] we have a lot of\0 things to say\r\nand more\r\n"),
     {"warn": True, "text": "[nul_body] we have a lot of\ufffd things to say\nand more"}),
    # Base64 cut short keeps the bytes it holds (524 here, as Python decodes them), warned.
    ("base64_cut", msg("base64_cut", "Subject: base64_cut\r\nContent-Type: multipart/mixed; boundary=\"c\"\r\n",
                       b"--c\r\nContent-Type: text/plain\r\n\r\n[base64_cut] See the file.\r\n--c\r\n"
                       b"Content-Type: application/octet-stream; name=\"cut.bin\"\r\n"
                       b"Content-Transfer-Encoding: base64\r\n\r\n"
                       + __import__("base64").encodebytes(bytes(range(256)) * 2 + b"twelve bytes").replace(b"\n", b"\r\n")
                       .rstrip(b"=\r\n") + b"\r\n--c--\r\n"),
     {"warn": True, "same_payloads": ["cut.bin"]}),
    # A text said to be base64 that plainly is not: kept as it is (as Python reads it), warned.
    ("not_base64", msg("not_base64", "Subject: not_base64\r\nContent-Type: text/plain; charset=us-ascii\r\n"
                       "Content-Transfer-Encoding: base64\r\n",
                       b"[not_base64] Dear Bob, this text was never encoded.\r\nRegards, Ann\r\n"),
     {"warn": True, "text": "[not_base64] Dear Bob, this text was never encoded.\nRegards, Ann"}),
    # An encoded word in a charset nothing knows stays as written, warned as such a body is.
    ("unknown_word", msg("unknown_word", "Subject: =?x-unknown?q?caf=E9?= unknown_word\r\n"
                         "Content-Type: text/plain\r\n", b"[unknown_word]\r\n"), {"warn": True}),
    ("boundary_long", msg("boundary_long", "Subject: boundary_long\r\nContent-Type: multipart/mixed; boundary=\"%s\"\r\n"
                          % ("L" * 90), b"--" + b"L" * 90 + b"\r\nContent-Type: text/plain\r\n\r\n[boundary_long] one\r\n--"
                          + b"L" * 90 + b"\r\nContent-Type: text/x-second; name=\"second.txt\"\r\n\r\ntwo\r\n--" + b"L" * 90
                          + b"--\r\n"), {"back_types": ["text/x-second"]}),
    ("boundary_blanks", msg("boundary_blanks", "Subject: boundary_blanks\r\nContent-Type: multipart/mixed; "
                            "boundary=\"sp  \"\r\n", b"--sp\r\nContent-Type: text/plain\r\n\r\n[boundary_blanks] one\r\n"
                            b"--sp\r\nContent-Type: text/x-second; name=\"second.txt\"\r\n\r\ntwo\r\n--sp--\r\n"),
     {"back_types": ["text/x-second"]}),
    # A raw 8-bit byte inside an encoded word comes back as the word's charset reads it.
    ("raw_in_word", msg("raw_in_word", "Subject: =?iso-8859-1?Q?Fr\xf6sche?= raw_in_word\r\n"
                        "Content-Type: text/plain\r\n", b"[raw_in_word]\r\n"),
     {"subject": "Fr\u00f6sche raw_in_word"}),
    # Text sent as lines is kept with CR LF line ends, as it was mailed, whether the source kept
    # them or stores lines with LF (an mbox file); base64 keeps the bytes that were sent.
    ("text_lines", msg("text_lines", "Subject: text_lines\r\nContent-Type: multipart/mixed; boundary=\"t\"\r\n",
                       b"--t\r\nContent-Type: multipart/alternative; boundary=\"a\"\r\n\r\n--a\r\n"
                       b"Content-Type: text/plain\r\n\r\n[text_lines] See the files.\r\nSecond line.\r\n--a\r\n"
                       b"Content-Type: text/html\r\n\r\n<html>\r\n<body><p>[text_lines] See the files.</p>\r\n"
                       b"<p>Second line.</p></body>\r\n</html>\r\n--a--\r\n--t\r\n"
                       b"Content-Type: text/plain; name=\"seven.txt\"\r\nContent-Disposition: attachment\r\n\r\n"
                       b"line one\r\nline two\r\n\r\nline four\r\n--t\r\n"
                       b"Content-Type: text/csv; name=\"qp.csv\"\r\nContent-Transfer-Encoding: quoted-printable\r\n"
                       b"Content-Disposition: attachment\r\n\r\na,b=0Astill b,c=\r\nd\r\n1,2,3\r\n--t\r\n"
                       b"Content-Type: text/plain; name=\"lf.txt\"\r\nContent-Transfer-Encoding: base64\r\n"
                       b"Content-Disposition: attachment\r\n\r\n" + __import__("base64").encodebytes(b"LF one\nLF two\n")
                       .replace(b"\n", b"\r\n") + b"--t\r\n"
                       b"Content-Type: text/plain; name=\"crlf.txt\"\r\nContent-Transfer-Encoding: base64\r\n"
                       b"Content-Disposition: attachment\r\n\r\n" + __import__("base64").encodebytes(b"CRLF one\r\nCRLF two\r\n")
                       .replace(b"\n", b"\r\n") + b"--t--\r\n"),
     {"same_payloads": ["seven.txt", "qp.csv", "lf.txt", "crlf.txt"], "same_html": True}),
    # Reports keep their types on the way back out; a message sent base64-encoded is embedded.
    ("read_receipt", msg("read_receipt", "Subject: read_receipt\r\nContent-Type: multipart/report; "
                         "report-type=disposition-notification; boundary=\"r\"\r\n",
                         b"--r\r\nContent-Type: text/plain\r\n\r\n[read_receipt] Your message was displayed.\r\n--r\r\n"
                         b"Content-Type: message/disposition-notification\r\n\r\nFinal-Recipient: rfc822; bob@example.org\r\n"
                         b"Disposition: manual-action/MDN-sent-manually; displayed\r\n--r--\r\n"),
     {"back_types": ["message/disposition-notification"], "reports": True}),
    ("feedback", msg("feedback", "Subject: feedback\r\nContent-Type: multipart/report; report-type=feedback-report; "
                     "boundary=\"f\"\r\n",
                     b"--f\r\nContent-Type: text/plain\r\n\r\n[feedback] An abuse report.\r\n--f\r\n"
                     b"Content-Type: message/feedback-report\r\n\r\nFeedback-Type: abuse\r\nUser-Agent: t/1\r\n"
                     b"Version: 1\r\n--f--\r\n"),
     {"back_types": ["message/feedback-report"], "reports": True}),
    ("global_headers", msg("global_headers", "Subject: global_headers\r\nContent-Type: multipart/report; "
                           "report-type=delivery-status; boundary=\"g\"\r\n",
                           b"--g\r\nContent-Type: text/plain\r\n\r\n[global_headers] Not delivered.\r\n--g\r\n"
                           b"Content-Type: message/global-delivery-status\r\n\r\nReporting-MTA: dns; mx.example.org\r\n"
                           b"\r\nFinal-Recipient: rfc822; bob@example.org\r\nAction: failed\r\nStatus: 5.1.1\r\n--g\r\n"
                           b"Content-Type: message/global-headers\r\n\r\nFrom: Ann <ann@example.org>\r\n"
                           b"Subject: Gr\xc3\xbc\xc3\x9fe\r\n--g--\r\n"),
     {"back_types": ["message/global-delivery-status", "message/global-headers"], "reports": True}),
    # A bounce forwarded as an attachment: the attached message keeps its type as well.
    ("embedded_report", msg("embedded_report", "Subject: embedded_report\r\nContent-Type: multipart/mixed; "
                            "boundary=\"o\"\r\n",
                            b"--o\r\nContent-Type: text/plain\r\n\r\n[embedded_report] The bounce I got.\r\n--o\r\n"
                            b"Content-Type: message/rfc822\r\n\r\nFrom: Mail Delivery <postmaster@example.org>\r\n"
                            b"Subject: Undelivered\r\nMIME-Version: 1.0\r\nContent-Type: multipart/report;\r\n"
                            b" report-type=\"delivery-status\"; boundary=\"i\"\r\n\r\n--i\r\nContent-Type: text/plain\r\n"
                            b"\r\nNot delivered.\r\n--i\r\nContent-Type: message/delivery-status\r\n\r\n"
                            b"Reporting-MTA: dns; mx.example.org\r\n\r\nFinal-Recipient: rfc822; bob@example.org\r\n"
                            b"Action: failed\r\nStatus: 5.1.1\r\n--i--\r\n--o--\r\n"),
     {"back_types": ["message/rfc822", "message/delivery-status"], "embedded": "Undelivered", "reports": True}),
    ("base64_message", msg("base64_message", "Subject: base64_message\r\nContent-Type: multipart/mixed; boundary=\"m\"\r\n",
                           b"--m\r\nContent-Type: text/plain\r\n\r\n[base64_message] See the message.\r\n--m\r\n"
                           b"Content-Type: message/rfc822\r\nContent-Transfer-Encoding: base64\r\n\r\n"
                           + __import__("base64").encodebytes(b"From: Cy <cy@example.org>\r\nSubject: inner one\r\n\r\n"
                                                             b"The inner text.\r\n").replace(b"\n", b"\r\n")
                           + b"--m--\r\n"),
     {"back_types": ["message/rfc822"], "embedded": "inner one"}),
    # The envelope line a message file may begin with is no part of the message (in the mbox
    # source it stands quoted, as earlier exports wrote it).
    ("envelope_line", b"From ann@example.org Mon Dec  7 10:00:00 2026\r\n"
     + msg("envelope_line", plain("envelope_line"), b"[envelope_line]\r\nFrom the start.\r\n"), {}),
    # A message without Date keeps its stored header block on the way back out of the PST, and
    # gets no Date nor any other field with the time of the export.
    ("undated_received", msg("undated_received", plain("undated_received"), b"[undated_received]\r\n",
                             head="Received: from mx.example.org by mail.example.org; Mon, 07 Dec 2020 10:00:00 +0000\r\n"
                                  "Received: from a.example.org by mx.example.org; Mon, 07 Dec 2020 09:59:00 +0000\r\n"
                                  "X-Mailer: Old Mailer 1.0\r\nDelivered-To: bob@example.org\r\n"
                                  "From: Ann <ann@example.org>\r\nMessage-ID: <undated_received@example.org>\r\n"
                                  "MIME-Version: 1.0\r\n"),
     {"kept": ["Received", "X-Mailer", "Delivered-To"]}),
    # A repeated Subject, Date and Message-ID: the first, everywhere (PST, log, file names).
    ("repeated_fields", msg("repeated_fields", plain("repeated_fields", "Subject: second one\r\n"),
                            b"[repeated_fields]\r\n",
                            head="From: Ann <ann@example.org>\r\nDate: Tue, 01 Jun 2021 10:00:00 +0000\r\n"
                                 "Message-ID: <repeated_fields@example.org>\r\n"
                                 "Date: Wed, 02 Jun 2021 11:00:00 +0000\r\nMessage-ID: <second@example.org>\r\n"
                                 "MIME-Version: 1.0\r\n"),
     {"submitted": "Jun 01, 2021 10:00:00"}),
    # A message without From (a bounce, a draft) keeps its stored header block on the way back
    # out of the PST: none of its fields is lost, none is made up.
    ("no_from", msg("no_from", plain("no_from"), b"[no_from]\r\n",
                    head="Received: from mx.example.org by mail.example.org; Mon, 07 Dec 2020 10:00:00 +0000\r\n"
                         "X-Mailer: List Tool 2.0\r\nDelivered-To: bob@example.org\r\nFromage: brie\r\n"
                         "Date: Mon, 07 Dec 2020 10:00:00 +0000\r\nMessage-ID: <no_from@example.org>\r\n"
                         "MIME-Version: 1.0\r\n"),
     {"kept": ["Received", "X-Mailer", "Delivered-To", "Fromage"], "no_from": True}),
    # The obsolete form "From :" (blanks before the colon, RFC 5322 4.5.2) as the first field is
    # the From field: written "From:", never quoted into ">From :". (Python takes such a first
    # line for an envelope line: the row is compared with the field's standard reading.)
    ("obs_from", msg("obs_from", plain("obs_from"), b"[obs_from]\r\n",
                     head="From : Ann <ann@example.org>\r\nDate: Mon, 07 Dec 2026 10:00:00 +0100\r\n"
                          "Message-ID: <obs_from@example.org>\r\nMIME-Version: 1.0\r\n"),
     {"standard": lambda raw: raw.replace(b"From : Ann", b"From: Ann", 1)}),
    # A repeated Content-Type or Content-Transfer-Encoding: the first counts, as Python reads it
    # (GMime would take the last), at the top and in a part.
    ("type_twice", msg("type_twice", "Subject: type_twice\r\nContent-Type: multipart/alternative; boundary=\"a\"\r\n"
                       "Content-Type: text/plain\r\n",
                       b"--a\r\nContent-Type: text/plain\r\n\r\n[type_twice] The plain text.\r\n--a\r\n"
                       b"Content-Type: text/html\r\n\r\n<html><body><p>[type_twice] The plain text.</p></body></html>\r\n"
                       b"--a--\r\n"),
     {"same_html": True}),
    ("encoding_twice", msg("encoding_twice", "Subject: encoding_twice\r\nContent-Type: multipart/mixed; boundary=\"m\"\r\n",
                           b"--m\r\nContent-Type: text/plain\r\n\r\n[encoding_twice] See the file.\r\n--m\r\n"
                           b"Content-Type: application/pdf; name=\"twice.pdf\"\r\nContent-Transfer-Encoding: base64\r\n"
                           b"Content-Transfer-Encoding: 7bit\r\n\r\n"
                           + __import__("base64").encodebytes(b"%PDF-1.4\n\x00\x01\xff binary\r\n").replace(b"\n", b"\r\n")
                           + b"--m--\r\n"),
     {"same_payloads": ["twice.pdf"]}),
    # In a CR LF message, a part whose last line ends in LF alone before the boundary keeps its
    # last byte (text and base64 alike).
    ("bare_lf_end", msg("bare_lf_end", "Subject: bare_lf_end\r\nContent-Type: multipart/mixed; boundary=\"m\"\r\n",
                        b"--m\r\nContent-Type: text/plain\r\n\r\n[bare_lf_end] body text!\n--m\r\n"
                        b"Content-Type: application/octet-stream; name=\"eh.bin\"\r\n"
                        b"Content-Transfer-Encoding: base64\r\n\r\nZWg=\n--m--\r\n"),
     {"same_payloads": ["eh.bin"]}),
    # Parts that are not text keep their bytes, line ends included, whatever their encoding says.
    ("binary_8bit", msg("binary_8bit", "Subject: binary_8bit\r\nContent-Type: multipart/mixed; boundary=\"m\"\r\n",
                        b"--m\r\nContent-Type: text/plain\r\n\r\n[binary_8bit] See the file.\r\n--m\r\n"
                        b"Content-Type: application/octet-stream; name=\"bytes.bin\"\r\n"
                        b"Content-Transfer-Encoding: 8bit\r\n\r\n"
                        + bytes(b for b in range(1, 256) if b != 13) * 2 + b"\r\n--m--\r\n"),
     {"same_payloads": ["bytes.bin"]}),
    # A base64 body followed by a plain footer (a mailing list's) decodes as Python decodes it;
    # the footer's lines are named in the warning.
    ("base64_footer", msg("base64_footer", "Subject: base64_footer\r\nX-Case: [base64_footer]\r\n"
                          "Content-Type: text/plain; charset=utf-8\r\n"
                          "Content-Transfer-Encoding: base64\r\n",
                          __import__("base64").encodebytes(b"[base64_footer] The sentence.\r\n").replace(b"\n", b"\r\n")
                          + b"\r\n_______________________________________________\r\nList mailing list\r\n"
                            b"List@lists.example.org\r\nhttps://lists.example.org/listinfo/list\r\n"),
     {"warn": True}),
    # The same past the first 4 KiB: the footer is looked for at the body's end.
    ("base64_long_footer", msg("base64_long_footer", "Subject: base64_long_footer\r\nX-Case: [base64_long_footer]\r\n"
                               "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n",
                               __import__("base64").encodebytes(b"[base64_long_footer] A long sentence.\r\n"
                                                                + b"Line of text.\r\n" * 300 + b"The end.\r\n")
                               .replace(b"\n", b"\r\n")
                               + b"\r\n-- \r\nList mailing list\r\nhttps://lists.example.org/listinfo/list\r\n"),
     {"warn": True}),
    # A text attachment said to be base64 that is plain text is kept as it is, warned.
    ("part_not_base64", msg("part_not_base64", "Subject: part_not_base64\r\nContent-Type: multipart/mixed; boundary=\"m\"\r\n",
                            b"--m\r\nContent-Type: text/plain\r\n\r\n[part_not_base64] See the notes.\r\n--m\r\n"
                            b"Content-Type: text/plain; name=\"notes.txt\"\r\nContent-Transfer-Encoding: base64\r\n"
                            b"Content-Disposition: attachment\r\n\r\nThese notes were never encoded.\r\nSee you on Monday.\r\n--m--\r\n"),
     {"warn": True, "raw_payloads": {"notes.txt": b"These notes were never encoded.\r\nSee you on Monday.\r\n"}}),
    # Text attachments keep their charset through the PST; one sent without a charset is labelled
    # by what its bytes prove (a UTF-16 byte-order mark).
    ("text_charsets", msg("text_charsets", "Subject: text_charsets\r\nContent-Type: multipart/mixed; boundary=\"m\"\r\n",
                          b"--m\r\nContent-Type: text/plain\r\n\r\n[text_charsets] See the files.\r\n--m\r\n"
                          b"Content-Type: text/plain; charset=utf-8; name=\"chess.txt\"\r\n"
                          b"Content-Transfer-Encoding: 8bit\r\nContent-Disposition: attachment\r\n\r\n"
                          + "Move \u265a to \u265b's \u265d\r\n".encode("utf-8") + b"--m\r\n"
                          b"Content-Type: text/plain; charset=iso-8859-1; name=\"frogs.txt\"\r\n"
                          b"Content-Transfer-Encoding: quoted-printable\r\nContent-Disposition: attachment\r\n\r\n"
                          b"Hasen und Fr=F6sche\r\n--m\r\n"
                          b"Content-Type: text/plain; charset=shift_jis; name=\"tesuto.txt\"\r\n"
                          b"Content-Transfer-Encoding: base64\r\nContent-Disposition: attachment\r\n\r\n"
                          + __import__("base64").encodebytes("\u3066\u3059\u3068\r\n".encode("shift_jis")).replace(b"\n", b"\r\n")
                          + b"--m\r\n"
                          b"Content-Type: text/plain; charset=utf-16; name=\"wide.txt\"\r\n"
                          b"Content-Transfer-Encoding: base64\r\nContent-Disposition: attachment\r\n\r\n"
                          + __import__("base64").encodebytes("wide text\r\n".encode("utf-16")).replace(b"\n", b"\r\n")
                          + b"--m--\r\n"),
     {"same_texts": ["chess.txt", "frogs.txt", "tesuto.txt", "wide.txt"]}),
    # A reference to a body kept elsewhere keeps its type and its parameters through the PST.
    ("external_body", msg("external_body", "Subject: external_body\r\nContent-Type: multipart/mixed; boundary=\"m\"\r\n",
                          b"--m\r\nContent-Type: text/plain\r\n\r\n[external_body] The file is on the server.\r\n--m\r\n"
                          b"Content-Type: message/external-body; access-type=URL;\r\n URL=\"https://example.org/big.bin\"\r\n\r\n"
                          b"Content-Type: application/octet-stream\r\n\r\n--m\r\n"
                          b"Content-Type: message/external-body; access-type=anon-ftp; site=\"ftp.example.org\";\r\n"
                          b"\tdirectory=\"pub\"; name=\"big.tar\"; mode=image;\r\n"
                          b" expiration=\"Mon, 07 Dec 2026 10:00:00 +0100\"\r\n\r\n"
                          b"Content-Type: application/x-tar\r\n\r\n--m--\r\n"),
     {"back_types": ["message/external-body"], "same_params": "message/external-body"}),
    # A message without a last line end: its mbox entry still ends in an empty line.
    ("no_last_eol", msg("no_last_eol", plain("no_last_eol"), b"[no_last_eol] no line end at the end"), {}),
    ("date_empty_inside", msg("date_empty_inside", "Subject: date_empty_inside\r\n"
                              "Content-Type: multipart/mixed; boundary=\"b\"\r\n",
                              b"--b\r\nContent-Type: text/plain\r\n\r\n[date_empty_inside]\r\n--b\r\n"
                              b"Content-Type: message/rfc822\r\n\r\nSubject: inner\r\nDate: \r\n\r\ninner text\r\n"
                              b"--b--\r\n"), {}),
]


# Real mail: Python's own email test messages where one shows a fault of the table. Each is the
# file as it is, with one field put before its header ("X-Case: [name]"), by which it is found
# again in every output (some have no text to find them by); the expectations are Python's
# reading of the file. (Python's data holds no real message for the other rows: a repeated
# Content-Type, the obsolete "From :", a bare LF before a boundary, 8bit parts that are not
# text, base64 with a footer, or a text attachment in a charset other than ASCII.)
PYTHON_DATA = "/usr/lib/python3.11/test/test_email/data"
REAL = [
    # A stored header block without From is kept: a field of its own survives the PST, and no
    # From is made up.
    ("py_msg_18", "msg_18.txt", {"no_from": True, "kept": ["X-Foobar-Spoink-Defrobnit", "MIME-Version"]}),
    # References to bodies kept elsewhere keep their type and every parameter.
    ("py_msg_36", "msg_36.txt", {"back_types": ["message/external-body"], "same_params": "message/external-body",
                                 "kept": ["To", "From", "Date"]}),
    # One word where an address belongs stays an address without a domain.
    ("py_msg_05", "msg_05.txt", {"recipients": [("baz", "baz")], "kept": ["To", "From", "Message-Id"]}),
]


def real_rows():
    if not os.path.isdir(PYTHON_DATA):
        print("note: Python's email test messages (libpython3.11-testsuite) are not installed; the real rows "
              "are left out")
        return []
    return [(name, ("X-Case: [%s]\n" % name).encode() + open(os.path.join(PYTHON_DATA, f), "rb").read(),
             dict(want, real=True)) for name, f, want in REAL]


CASES += real_rows()


def mboxrd(messages):
    """An mbox file of the messages: separator, quoted "From " lines, LF line ends."""
    out = b""
    for raw in messages:
        text = re.sub(rb"(?m)^(>*From )", rb">\1", raw.replace(b"\r\n", b"\n"))
        if not text.endswith(b"\n"):
            text += b"\n"
        out += b"From sender@example.org Mon Dec  7 09:00:00 2026\n" + text + b"\n"
    return out


def marker(name):
    return "[%s]" % name


# ---------------------------------------------------------------------------------------------
# Into PST.

def summary_of(stdout):
    out = {}
    for line in stdout.decode("utf-8", "replace").splitlines():
        label, sep, value = line.partition(": ")
        if sep:
            out.setdefault(label, value)
    return out


def log_text(stdout):
    log = summary_of(stdout).get("Log")
    return open(log, encoding="utf-8-sig").read() if log and os.path.exists(log) else ""


def pst_in(folder):
    psts = [os.path.join(d, f) for d, _, fs in os.walk(folder) for f in fs if f.endswith(".pst")]
    check(len(psts) == 1, "one PST in %s (%s)" % (folder, psts))
    return psts[0] if psts else None


def by_mime2pst(dev, tmp, cases):
    pst = os.path.join(tmp, "mime2pst.pst")
    results = mime2pst_answers(dev, os.path.join(tmp, "m2p"), pst, cases, ENV)
    for name, _, want in cases:
        expected = 1 if warned(want, "mime2pst") else 0
        check(results.get(name) == expected, "mime2pst: %s answers %d (%s)" % (name, expected, results.get(name)))
    return pst


def warned(want, tag):
    return want.get(tag + "_warn", want.get("warn", False))


def by_export(export, tmp, source, tag, cases):
    out = os.path.join(tmp, tag + "-pst")
    r = run([export, "--source", source, "--format", "pst", "--out", out, "--quiet"])
    warned_cases = [c for c in cases if warned(c[2], tag)]
    check(r.returncode == (3 if warned_cases else 0), "%s to PST: exit %d %s" % (tag, r.returncode, r.stderr[-500:]))
    text = log_text(r.stdout)
    counts = [int(x) for x in re.findall(r"Total number of items (?:processed|failed):(\d+)", text)]
    warnings = [line for line in text.splitlines() if line.startswith("WARNING : ")]
    # (The log counts items with warnings only when there are some.)
    want_counts = [len(cases) - len(warned_cases)] + ([len(warned_cases)] if warned_cases else [])
    check(counts == want_counts and len(warnings) == len(warned_cases),
          "%s to PST: %d written whole, %d with warnings (log: %s, %d warnings)"
          % (tag, len(cases) - len(warned_cases), len(warned_cases), counts, len(warnings)))
    return pst_in(summary_of(r.stdout).get("Output folder") or out)


# ---------------------------------------------------------------------------------------------
# Back out.

def pffexport_items(tmp, pst, tag):
    """[(message folder, body text, OutlookHeaders text, Recipients text, InternetHeaders text)] of
    pffexport's items."""
    target = os.path.join(tmp, tag + "-pff")
    r = run(["pffexport", "-q", "-f", "all", "-m", "items", "-t", target, pst])
    check(r.returncode == 0, "%s: pffexport reads the PST %s" % (tag, r.stderr.decode()[-300:]))
    found = []

    def read(path):
        return open(path, encoding="utf-8-sig", errors="replace").read() if os.path.exists(path) else ""

    for d, _, files in os.walk(target + ".export"):
        if "OutlookHeaders.txt" in files and "/Attachments/" not in d + "/":
            found.append((d, read(os.path.join(d, "Message.txt")), read(os.path.join(d, "OutlookHeaders.txt")),
                          read(os.path.join(d, "Recipients.txt")), read(os.path.join(d, "InternetHeaders.txt"))))
    return found


def eml_export(export, tmp, pst, tag):
    out = os.path.join(tmp, tag + "-eml")
    r = run([export, "--source", pst, "--format", "eml", "--out", out, "--quiet"])
    check(r.returncode == 0, "%s: PST to EML exits 0 (exit %d) %s" % (tag, r.returncode, r.stderr[-300:]))
    found = []
    for d, _, files in os.walk(summary_of(r.stdout).get("Output folder") or out):
        for f in files:
            if f.endswith(".eml"):
                found.append(open(os.path.join(d, f), "rb").read())
    return found


def text_of(part):
    try:
        return part.get_content()
    except (LookupError, UnicodeError, KeyError):
        return part.get_payload(decode=True).decode("latin-1")


def body_text(msg):
    """Python's reading of a message's text: its plain body, else its first text part."""
    body = msg.get_body(preferencelist=("plain",))
    if body is None:
        for part in msg.walk():
            if part.get_content_maintype() == "text":
                body = part
                break
    return None if body is None else text_of(body)


def norm(text):
    return "\n".join(line.rstrip() for line in (text or "").replace("\r\n", "\n").replace("\r", "\n")
                     .strip("\n").split("\n"))


def payload_of(message, filename):
    """Python's decoding of the message's part of that file name; None without one."""
    found = [p.get_payload(decode=True) for p in message.walk() if p.get_filename() == filename]
    return found[0] if found else None


def text_of_file(message, filename):
    """Python's text of the message's part of that file name (its charset read); None without one."""
    found = [text_of(p) for p in message.walk() if p.get_filename() == filename]
    return found[0] if found else None


def reports(msg):
    """(type, report type) of each multipart/report in the message, attached messages included."""
    return [(part.get_content_type(), part.get_param("report-type")) for part in msg.walk()
            if part.get_content_type() == "multipart/report"]


def check_route(export, tmp, pst, tag, cases):
    if not check(pst and os.path.exists(pst), "%s: the PST is written" % tag):
        return
    items = pffexport_items(tmp, pst, tag)
    emls = [email.message_from_bytes(raw, policy=policy.default) for raw in eml_export(export, tmp, pst, tag)]
    for name, raw, want in cases:
        where = "%s %s" % (tag, name)
        src = email.message_from_bytes(raw, policy=policy.default)
        want_text = norm(want.get("text") or body_text(src))
        check(want.get("real") or marker(name) in want_text, "%s: Python reads the source's text %r"
              % (where, want_text))
        hits = [item for item in items if marker(name) in (item[4] if want.get("real") else item[1])]
        if check(len(hits) == 1, "%s: pffexport finds the message by its text (%d)" % (where, len(hits))):
            folder, text, head, recipients, _ = hits[0]
            check(want_text in norm(text), "%s: pffexport's text is Python's\n    want %r\n    got  %r"
                  % (where, want_text, norm(text)))
            if "recipients" in want:
                got = re.findall(r"(?m)^Display name:\t+(.*)\n(?:.*\n)*?^Email address:\t*(.*)$", recipients)
                check(got == want["recipients"], "%s: pffexport's recipients %r (%r)" % (where, want["recipients"], got))
            if "submitted" in want:
                got = re.search(r"(?m)^Client submit time:\t+(.*?)(?:\.0+)? UTC$", head)
                check(got and got.group(1) == want["submitted"], "%s: pffexport's submit time %r (%r)"
                      % (where, want["submitted"], got and got.group(1)))
            if "embedded" in want:
                inner = [os.path.join(d, "OutlookHeaders.txt") for d, _, fs in os.walk(os.path.join(folder, "Attachments"))
                         if "OutlookHeaders.txt" in fs]
                subjects = [re.findall(r"(?m)^Subject:\t+(.*)$", open(p, errors="replace").read()) for p in inner]
                check([want["embedded"]] in subjects, "%s: pffexport finds the embedded message %r (%r)"
                      % (where, want["embedded"], subjects))
            for filename in want.get("same_payloads", []):
                files = [os.path.join(d, f) for d, _, fs in os.walk(os.path.join(folder, "Attachments")) for f in fs
                         if f.endswith("_" + filename)]
                stored = open(files[0], "rb").read() if len(files) == 1 else None
                check(stored == payload_of(src, filename), "%s: pffexport's %s holds the bytes Python decodes (%r, %r)"
                      % (where, filename, stored, payload_of(src, filename)))
            if want.get("same_html"):
                html = os.path.join(folder, "Message.html")
                stored = open(html, "rb").read() if os.path.exists(html) else None
                source = src.get_body(preferencelist=("html",)).get_payload(decode=True)
                check(stored is not None and stored.rstrip(b"\0").rstrip() == source.rstrip(),
                      "%s: pffexport's HTML body is Python's (%r, %r)" % (where, stored, source))
            for mime in want.get("attachments", []):
                check(mime in recipients + head + text or any(mime in open(os.path.join(d, f), errors="replace").read()
                                                              for d, _, fs in os.walk(folder) for f in fs),
                      "%s: pffexport shows an attachment of type %s" % (where, mime))
        back = [m for m in emls if marker(name) in (str(m.get("X-Case")) if want.get("real") else norm(body_text(m)))]
        if check(len(back) == 1, "%s: back in EML (%d)" % (where, len(back))):
            check(norm(body_text(back[0])) == want_text, "%s: EML's text is Python's\n    want %r\n    got  %r"
                  % (where, want_text, norm(body_text(back[0]))))
            types = [part.get_content_type() for part in back[0].walk()]
            for mime in want.get("back_types", []):
                check(mime in types, "%s: EML keeps a part of type %s (%r)" % (where, mime, types))
            if "same_params" in want:
                params = lambda m: [p.get_params() for p in m.walk() if p.get_content_type() == want["same_params"]]
                check(params(back[0]) == params(src), "%s: EML's %s parts have the source's parameters (%r, %r)"
                      % (where, want["same_params"], params(back[0]), params(src)))
            if want.get("reports"):
                # Reports (delivery reports, read receipts) stay reports, of their report type.
                check(back[0].get_content_type() == src.get_content_type() and reports(back[0]) == reports(src),
                      "%s: EML's type %s and reports %r are the source's (%s, %r)"
                      % (where, back[0].get_content_type(), reports(back[0]), src.get_content_type(), reports(src)))
            if "embedded" in want:
                inner = [part.get_payload(0) for part in back[0].walk() if part.get_content_type() == "message/rfc822"]
                check([str(m["Subject"]) for m in inner] == [want["embedded"]], "%s: EML embeds %r" % (where, want["embedded"]))
            for filename in want.get("same_payloads", []):
                check(payload_of(back[0], filename) is not None and payload_of(back[0], filename) == payload_of(src, filename),
                      "%s: EML's %s holds the bytes Python decodes (%r, %r)"
                      % (where, filename, payload_of(back[0], filename), payload_of(src, filename)))
            if want.get("no_from"):
                check("From" not in back[0], "%s: EML has no From made up (%r)" % (where, back[0]["From"]))
            for filename, stored in want.get("raw_payloads", {}).items():
                # (As its source stores it: an mbox file's lines end in LF.)
                kept = (payload_of(back[0], filename) or b"").replace(b"\r\n", b"\n").rstrip(b"\n")
                check(kept == stored.replace(b"\r\n", b"\n").rstrip(b"\n"), "%s: EML's %s is kept as it was sent (%r)"
                      % (where, filename, payload_of(back[0], filename)))
            for filename in want.get("same_texts", []):
                check(text_of_file(back[0], filename) == text_of_file(src, filename),
                      "%s: EML's %s reads as Python reads the source's (%r, %r)"
                      % (where, filename, text_of_file(back[0], filename), text_of_file(src, filename)))
            for name_kept in want.get("kept", []):
                check([str(v) for v in back[0].get_all(name_kept, [])] == [str(v) for v in src.get_all(name_kept, [])],
                      "%s: EML keeps the %s fields (%r)" % (where, name_kept, back[0].get_all(name_kept)))
            # No Date is made up, and none is lost.
            check(("Date" in back[0]) == ("Date" in src), "%s: EML has a Date field as the source has (%r)"
                  % (where, back[0]["Date"]))
            if not want.get("bare"):
                subject = want.get("subject") or str(src["Subject"])
                check(str(back[0]["Subject"]) == subject, "%s: EML's subject %r (%r)"
                      % (where, subject, str(back[0]["Subject"])))


# ---------------------------------------------------------------------------------------------
# The copy formats: every source kind into MBOX, mailbox archive, .rge and EML.

COPY_FORMATS = ("mbox", "applemail", "rge", "eml")


def written_messages(folder):
    """The raw bytes of every message an export wrote: each .eml file, each entry of each mbox
    file (Python's mailbox reading, which leaves ">From " quoting as it is)."""
    import mailbox
    found = []
    for d, _, files in os.walk(folder):
        for f in files:
            path = os.path.join(d, f)
            if f.endswith(".eml"):
                found.append(open(path, "rb").read())
            elif f.endswith(".mbox") or f == "mbox":
                box = mailbox.mbox(path, create=False)
                found.extend(box.get_bytes(key) for key in box.keys())
                box.close()
    return found


def header_items(raw):
    """Python's reading of the header: its values, or the raw values where its reading fails (the
    A.5 example of RFC 5322 has a group its address classes do not take)."""
    try:
        return [(name, str(value)) for name, value in email.message_from_bytes(raw, policy=policy.default).items()]
    except (AttributeError, ValueError, TypeError, IndexError):
        return [(name, re.sub(r"\r?\n", "\n", value))
                for name, value in email.message_from_bytes(raw, policy=policy.compat32).items()]


def as_entry(raw):
    """The message as an mbox entry holds it, read back by Python's mailbox with the quoting
    undone: no envelope line, LF line ends (CR ends the lines of a message without LF), and a
    line end after its last line."""
    if raw.startswith(b"From "):
        raw = raw.split(b"\n", 1)[1]
    text = raw.replace(b"\r\n", b"\n") if b"\n" in raw else raw.replace(b"\r", b"\n")
    return text if text.endswith(b"\n") or not text else text + b"\n"


def check_copies(export, tmp, sources, cases):
    """Python reads every header of every message of each copy format as it reads the source's;
    an mbox entry (MBOX, mailbox archive, .rge) is the message itself, its lines ended by LF, and
    ends in one empty line whatever the source kind."""
    for tag, source in sources.items():
        for fmt in COPY_FORMATS:
            where = "%s to %s" % (tag, fmt)
            out = os.path.join(tmp, "copy-%s-%s" % (tag, fmt))
            r = run([export, "--source", source, "--format", fmt, "--out", out, "--quiet"])
            check(r.returncode == 0, "%s: exit %d %s" % (where, r.returncode, r.stderr[-300:]))
            written = written_messages(summary_of(r.stdout).get("Output folder") or out)
            check(len(written) == len(cases), "%s: %d messages (%d)" % (where, len(cases), len(written)))
            for name, raw, want in cases:
                back = [w for w in written if marker(name).encode() in w]
                if check(len(back) == 1, "%s %s: found once (%d)" % (where, name, len(back))):
                    check(not re.match(rb">?From [^:\r\n]*\r?\n", back[0]),
                          "%s %s: no envelope line in the message %r" % (where, name, back[0][:60]))
                    # An mbox entry gives the obsolete "From :" its standard form; a message file
                    # is the message as it came.
                    source_raw = raw if fmt == "eml" else want.get("standard", lambda x: x)(raw)
                    check(header_items(back[0]) == header_items(source_raw), "%s %s: Python reads the same header\n"
                          "    want %r\n    got  %r" % (where, name, header_items(source_raw), header_items(back[0])))
                    if fmt != "eml":
                        entry = re.sub(rb"(?m)^>(>*From )", rb"\1", back[0])
                        check(entry == as_entry(source_raw), "%s %s: the entry is the message\n    want %r\n    got  %r"
                              % (where, name, as_entry(source_raw)[-80:], entry[-80:]))


# ---------------------------------------------------------------------------------------------
# Signed messages whose signed text holds "From " lines, through an MBOX file.

SIGNED_TEXT = (b"From one solid piece of oak, \xc3\xa4 carved.\r\n>From a quoted line.\r\n"
               b"From the end.\r\n")


def crlf(data):
    return re.sub(rb"(?<!\r)\n", b"\r\n", data)


def signed_sources(tmp):
    """[(name, bytes, verify kind)]: S/MIME signed by openssl (8bit and base64 text, with and
    without preamble; opaque), PGP/MIME signed by gpg when it is installed."""
    key, cert = os.path.join(tmp, "key.pem"), os.path.join(tmp, "cert.pem")
    r = run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=test", "-days", "1",
             "-keyout", key, "-out", cert])
    check(r.returncode == 0, "openssl makes a key " + r.stderr.decode()[-300:])
    out = []
    import base64
    bodies = {"8bit": b"Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n"
                      + SIGNED_TEXT,
              "base64": b"Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n"
                        + base64.encodebytes(SIGNED_TEXT).replace(b"\n", b"\r\n")}
    for kind, content in bodies.items():
        path = os.path.join(tmp, "content-%s.txt" % kind)
        with open(path, "wb") as f:
            f.write(content)
        for preamble in (True, False):
            name = "smime_%s_%s" % (kind, "pre" if preamble else "nopre")
            r = run(["openssl", "smime", "-sign", "-signer", cert, "-inkey", key, "-in", path, "-binary",
                     "-from", "Signer <signer@example.org>", "-to", "bob@example.org", "-subject", name])
            check(r.returncode == 0, "openssl smime -sign " + r.stderr.decode()[-300:])
            data = crlf(r.stdout)
            if not preamble:
                data = re.sub(rb"This is an S/MIME signed message\r\n\r\n", b"", data, count=1)
            out.append((name, data, "smime"))
    path = os.path.join(tmp, "content-8bit.txt")
    r = run(["openssl", "smime", "-sign", "-nodetach", "-signer", cert, "-inkey", key, "-in", path, "-binary",
             "-from", "Signer <signer@example.org>", "-to", "bob@example.org", "-subject", "smime_opaque"])
    check(r.returncode == 0, "openssl smime -sign -nodetach " + r.stderr.decode()[-300:])
    out.append(("smime_opaque", crlf(r.stdout), "smime"))
    if shutil.which("gpg"):
        home = os.path.join(tmp, "gnupg")
        os.makedirs(home, mode=0o700)
        env = {"GNUPGHOME": home}
        r = run(["gpg", "--batch", "--passphrase", "", "--quick-gen-key", "Signer <signer@example.org>",
                 "default", "default", "never"], env=env)
        check(r.returncode == 0, "gpg makes a key " + r.stderr.decode()[-300:])
        entity = bodies["8bit"]
        r = run(["gpg", "--batch", "--armor", "--detach-sign", "--digest-algo", "SHA256"], input=entity, env=env)
        check(r.returncode == 0, "gpg signs " + r.stderr.decode()[-300:])
        pgp = (b"From: Signer <signer@example.org>\r\nTo: bob@example.org\r\nSubject: pgp_mime\r\n"
               b"Date: Mon, 07 Dec 2026 10:00:00 +0100\r\nMIME-Version: 1.0\r\n"
               b"Content-Type: multipart/signed; micalg=pgp-sha256;\r\n protocol=\"application/pgp-signature\";"
               b" boundary=\"pgpsig\"\r\n\r\n--pgpsig\r\n" + entity + b"\r\n--pgpsig\r\n"
               b"Content-Type: application/pgp-signature; name=\"signature.asc\"\r\n\r\n"
               + crlf(r.stdout) + b"\r\n--pgpsig--\r\n")
        out.append(("pgp_mime", pgp, "pgp"))
    else:
        print("note: gpg is not installed; the PGP/MIME shape is left out")
    return out, home if shutil.which("gpg") else None


def signed_part(raw):
    """The bytes of the first part of the top multipart/signed, and of its signature part."""
    boundary = email.message_from_bytes(raw, policy=policy.compat32).get_boundary()
    if not boundary:
        return None, None
    delimiter = re.escape(b"--" + boundary.encode())
    parts = re.split(rb"(?:^|\r\n)" + delimiter + rb"(?:--)?[ \t]*\r\n", raw)
    return (parts[1], parts[2]) if len(parts) > 2 else (None, None)


def check_signed_through_mbox(export, tmp):
    sources, gnupg = signed_sources(tmp)
    box = os.path.join(tmp, "signed-source", "Signed.mbox")
    os.makedirs(os.path.dirname(box))
    with open(box, "wb") as f:
        f.write(mboxrd([raw for _, raw, _ in sources]))
    check(open(box, "rb").read().count(b"\n>From one solid piece") >= 3, "the mbox file quotes the signed text")
    pst = by_export(export, tmp, box, "signed", [(n, r, {}) for n, r, _ in sources])
    if not check(pst and os.path.exists(pst), "signed: the PST is written"):
        return
    back = {}
    for raw in eml_export(export, tmp, pst, "signed"):
        back[str(email.message_from_bytes(raw, policy=policy.default)["Subject"])] = raw
    for name, _, kind in sources:
        raw = back.get(name)
        if not check(raw is not None, "signed %s: back in EML" % name):
            continue
        path = os.path.join(tmp, "back-%s.eml" % name)
        with open(path, "wb") as f:
            f.write(raw)
        if kind == "smime":
            r = run(["openssl", "smime", "-verify", "-noverify", "-in", path, "-out", path + ".out"])
            check(r.returncode == 0, "signed %s: openssl smime -verify passes after MBOX -> PST -> EML %s"
                  % (name, r.stderr.decode()[-300:]))
        else:
            content, signature = signed_part(crlf(raw))
            if check(content and signature, "signed %s: the signed parts are there" % name):
                with open(path + ".content", "wb") as f:
                    f.write(content)
                with open(path + ".asc", "wb") as f:
                    f.write(signature.split(b"\r\n\r\n", 1)[1])
                r = run(["gpg", "--batch", "--verify", path + ".asc", path + ".content"], env={"GNUPGHOME": gnupg})
                check(r.returncode == 0, "signed %s: gpg --verify passes after MBOX -> PST -> EML %s"
                      % (name, r.stderr.decode()[-300:]))


# ---------------------------------------------------------------------------------------------
# An MBOX export exported again to MBOX and to a mailbox archive.

def mbox_entries(folder):
    """The entries of every mbox file under the folder (sorted by path), each with its separator
    line; the separator's time masked for the messages whose source had no Date (their export
    made one up at the time of the export)."""
    undated = [marker(name).encode() for name, raw, _ in CASES
               if not str(email.message_from_bytes(raw, policy=policy.default)["Date"] or "").strip()]
    entries = []
    for path in sorted(os.path.join(d, f) for d, _, fs in os.walk(folder) for f in fs
                       if f.endswith(".mbox") or f == "mbox"):
        data = open(path, "rb").read()
        for entry in re.split(rb"(?m)^(?=From )", data):
            if not entry:
                continue
            separator, _, rest = entry.partition(b"\n")
            if any(m in rest for m in undated):
                separator = b"From - (no date)"
            entries.append(separator + b"\n" + rest)
    return entries


def check_mbox_again(export, tmp, pst):
    first = os.path.join(tmp, "again-0")
    r = run([export, "--source", pst, "--format", "mbox", "--out", first, "--quiet"])
    check(r.returncode == 0, "PST to MBOX exits 0 (exit %d) %s" % (r.returncode, r.stderr[-300:]))
    first = summary_of(r.stdout).get("Output folder") or first
    want = mbox_entries(first)
    check(len(want) == len(CASES), "the MBOX export holds every message (%d of %d)" % (len(want), len(CASES)))
    for fmt in ("mbox", "applemail"):
        out = os.path.join(tmp, "again-" + fmt)
        r = run([export, "--source", first, "--format", fmt, "--out", out, "--quiet"])
        check(r.returncode == 0, "MBOX export to %s exits 0 (exit %d) %s" % (fmt, r.returncode, r.stderr[-300:]))
        got = mbox_entries(summary_of(r.stdout).get("Output folder") or out)
        check(got == want, "MBOX export to %s: byte-identical entries (%d, %d; first difference %r)"
              % (fmt, len(got), len(want), next(((a[:200], b[:200]) for a, b in zip(got, want) if a != b), None)))


def main():
    dev, export = sys.argv[1], sys.argv[2]
    for prog in ("pffexport", "openssl"):
        if not shutil.which(prog):
            print("SKIP: %s is not installed" % prog)
            return 0
    tmp = tempfile.mkdtemp()
    try:
        check_route(export, tmp, by_mime2pst(dev, tmp, CASES), "mime2pst", CASES)
        emls = os.path.join(tmp, "eml-source")
        os.makedirs(emls)
        for name, raw, _ in CASES:
            with open(os.path.join(emls, name + ".eml"), "wb") as f:
                f.write(raw)
        check_route(export, tmp, by_export(export, tmp, emls, "eml", CASES), "eml", CASES)
        box = os.path.join(tmp, "mbox-source", "Cases.mbox")
        os.makedirs(os.path.dirname(box))
        with open(box, "wb") as f:
            f.write(mboxrd([raw for _, raw, _ in CASES]))
        check_route(export, tmp, by_export(export, tmp, box, "mbox", CASES), "mbox", CASES)
        check_mbox_again(export, tmp, pst_in(os.path.join(tmp, "mbox-pst")))
        library = applemail_library(os.path.join(tmp, "applemail-source"), CASES)
        check_route(export, tmp, by_export(export, tmp, library, "applemail", CASES), "applemail", CASES)
        # Message files saved with LF line ends, as Unix mail programs save them.
        lf_emls = os.path.join(tmp, "eml-lf-source")
        os.makedirs(lf_emls)
        for name, raw, _ in CASES:
            with open(os.path.join(lf_emls, name + ".eml"), "wb") as f:
                f.write(raw.replace(b"\r\n", b"\n"))
        check_route(export, tmp, by_export(export, tmp, lf_emls, "eml_lf", CASES), "eml_lf", CASES)
        check_copies(export, tmp, {"eml": emls, "mbox": box, "applemail": library}, CASES)
        check_signed_through_mbox(export, tmp)
    finally:
        if os.environ.get("MAIL_AS_MAILED_E2E_KEEP"):
            print("kept " + tmp)
        else:
            shutil.rmtree(tmp, ignore_errors=True)
    return outcome("mail_as_mailed_e2e")


if __name__ == "__main__":
    sys.exit(main())
