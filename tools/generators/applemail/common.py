"""Shared pieces of the Apple Mail library generator: the engine's constants, the fixed
time base and ids, and small text and path helpers.
"""
import base64
import hashlib
import os
import re
import time
import urllib.parse
import zlib


HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
CONSTANTS_HEADER = os.path.join(REPO, "CommonLib", "applemail", "AppleMailConstants.h")

BASE_TIME = 1704103200  # 2024-01-01 10:00:00 UTC; every date is an offset from it


def read_constants(path=CONSTANTS_HEADER):
    """The values the engine uses, taken from its header so the two never disagree."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    # Declarations only (a line that starts with the declaration, not a comment that shows one).
    found = dict(re.findall(r'(?m)^[ \t]*(?:inline[ \t]+)?(?:static[ \t]+)?constexpr\b[^=;\n]*?\b(k\w+)(?:\[\])?'
                            r'[ \t]*=[ \t]*"([^"\n]*)"[ \t]*;', text))
    needed = ["kMailProviderDomain1", "kMailProviderDomain2", "kMailProviderDomain3",
              "kMailProviderV2HostSuffix", "kInternetAccountsBundleId", "kAppleMailBundleId"]
    missing = [n for n in needed if n not in found]
    if missing:
        raise SystemExit("applemail_gen: constants missing from %s: %s" % (path, ", ".join(missing)))
    return found


C = read_constants()
PROVIDER_DOMAINS = [C["kMailProviderDomain1"], C["kMailProviderDomain2"], C["kMailProviderDomain3"]]

# ---------------------------------------------------------------------------------------------
# Small helpers

DAYS = ["Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"]
MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"]


def rfc822_date(ts):
    """The RFC 822 date in UTC, with English names whatever the locale."""
    t = time.gmtime(ts)
    return "%s, %02d %s %d %02d:%02d:%02d +0000" % (
        DAYS[t.tm_wday], t.tm_mday, MONTHS[t.tm_mon - 1], t.tm_year, t.tm_hour, t.tm_min, t.tm_sec)


def crc32(*texts):
    """One running CRC-32 over the UTF-8 of every text that is not None, as Apple Mail ids use."""
    crc = 0
    for t in texts:
        if t is not None:
            crc = zlib.crc32(t.encode("utf-8") if isinstance(t, str) else t, crc)
    return crc & 0xFFFFFFFF


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def is_ascii(s):
    return all(ord(ch) < 128 for ch in s)


def encoded_word(s):
    return "=?utf-8?B?" + base64.b64encode(s.encode("utf-8")).decode("ascii") + "?="


def folded_words(s, size=10):
    """Non-ASCII text of a message's own header as Apple Mail folds long text: several UTF-8
    base64 words (10 bytes each, so most end in '=' padding and some split a character)."""
    if is_ascii(s):
        return None
    b = s.encode("utf-8")
    return "\n ".join("=?utf-8?B?" + base64.b64encode(b[i:i + size]).decode("ascii") + "?="
                         for i in range(0, len(b), size))


def header_word(s, quote):
    """A display text for a header: an encoded word when it is not ASCII, else as it stands."""
    if not s:
        return ""
    if not is_ascii(s):
        return encoded_word(s)
    return '"%s"' % s if quote else s


def format_mailbox_address(name, addr):
    """Sender text of a placeholder message: quoted name (or the address standing in) <address>."""
    out = header_word(name, True) if name else ""
    if not addr:
        return out
    if not name:
        out += header_word(addr, True)
    return out + " <" + header_word(addr, False) + ">"


def encode_header_value(s):
    b = s.encode("utf-8")
    if any(x >= 0x80 or x in (10, 13) for x in b):
        return encoded_word(s)
    return s


def placeholder_bytes(comment, address, subject, date_sent):
    text = ("From: " + format_mailbox_address(comment or "", address or "") +
            "\r\nDate: " + rfc822_date(date_sent) +
            "\r\nSubject: " + encode_header_value(subject or ""))
    return text.encode("utf-8")


def file_id_for(message_id, comment, address, subject, date_sent, date_received):
    if message_id:
        return message_id
    return "UID:%d|%d|%d" % (crc32(comment, address, subject), date_sent, date_received)


def makedirs(path):
    os.makedirs(path, exist_ok=True)


def write_file(path, data):
    makedirs(os.path.dirname(path))
    with open(path, "wb") as f:
        f.write(data)


def rel(path, base):
    return os.path.relpath(path, base).replace(os.sep, "/")


def folder_uid_of_full_path(full_path):
    return urllib.parse.quote(full_path.encode("utf-8"), safe="")


def is_uuid_name(name):
    return len(name) == 36 and name[8] == "-" and name[13] == "-"


def msg_digits_dir(number):
    """Data/{d1}/{d2}/... for a message number: every digit but the last three, right to left."""
    digits = str(number)[:-3]
    return "/".join(reversed(digits))


UUID_A = "6B29FC40-CA47-1067-B31D-00DD010662DA"
UUID_B = "7C3AE251-DB58-4178-C42E-11EE121773EB"
UUID_C = "8D4BF362-EC69-4289-D53F-22FF232884FC"
UUID_D = "9E5C0473-FD7A-439A-E640-330034399501"
UUID_E = "AF6D1584-0E8B-44AB-F751-44114540A612"
UUID_F = "B07E2695-1F9C-45BC-0862-55225651B723"
UUID_G = "C18F37A6-20AD-46CD-1973-66336762C834"
