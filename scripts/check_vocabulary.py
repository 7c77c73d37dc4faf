#!/usr/bin/python3
"""Checks that the code keeps to the engine's shared vocabulary instead of writing its own.

usage: check_vocabulary.py [ROOT]      (ROOT: the checkout, by default the one holding this script)

The sources are those of the layer check (CommonLib, cli, tools, app). Only code is read:
comments, string and character literals are blanked first. Each finding is printed as
"FILE:LINE: [rule] what" (FILE relative to ROOT). The rules:
- locale-case: no tolower/toupper/strcasecmp (and their wide and Boost kin) in CommonLib/:
  they follow the user's locale; core/text/AsciiCase.h compares protocol words;
- tag-literal: no 8-hex-digit literal whose low 16 bits are a property type, outside
  prop_tags.h, where every property tag has its name;
- tag-shift: no property tag built by shifting an id (`id << 16 | type`) outside CommonLib/pst/;
  the property layer's make_prop_tag and named_prop_tag build them;
- epoch: the offsets between the 1601, 1899-12-30, 1904, 1970 and 2001 epochs are spelt once,
  in DateTimeUtils.h;
- byte-shift: no integer put together from indexed bytes (`b[i] << 8 | b[i + 1]`) outside
  Coding.h, which reads and writes fixed-width integers;
- hex-digit: no hexadecimal digit decoded by hand (`c - 'a' + 10`) outside core/text/HexDigit.h,
  whose HexDigitValue every decoder shares;
- hidden-catch: in CommonLib/, every catch block rethrows, reports or says why nothing is lost.
  It reports when its code (comments aside) throws, keeps the exception to be rethrown
  (std::current_exception), calls a Log(...), or names something whose name holds one of the
  words error, fail, fault, problem, warn, incomplete, lost, notread or cancel (ErrorPrintf,
  WriteErrorText, problems_ = true, return kResultFailed, FolderNotRead(...), ItemCanceled(...),
  a stop the run reports as such); otherwise a
  comment beginning "nothing lost:" on its catch line or inside its block says why.
A rare justified exception carries a comment "vocabulary: allow RULE" (and why) on its line or
on the line above it. Exit 0 when nothing is found, 1 with findings, 2 on a usage error.
"""
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_layers  # noqa: E402  (the layers' folders and their sources)

# Property types (PT_*) and their multi-valued forms.
SINGLE_TYPES = {0x0002, 0x0003, 0x0004, 0x0005, 0x0006, 0x0007, 0x000A, 0x000B, 0x000D, 0x0014, 0x001E,
                0x001F, 0x0040, 0x0048, 0x00FB, 0x00FD, 0x00FE, 0x0102}
PROP_TYPES = SINGLE_TYPES | {0x1000 | t for t in SINGLE_TYPES}

# Seconds 1601 -> 1970, FILETIME ticks 1601 -> 1970, days 1601 -> 1970, days 1899-12-30 -> 1970,
# seconds 1899-12-30 -> 1970, seconds 1904 -> 1970, seconds 1970 -> 2001.
EPOCH_OFFSETS = ("11644473600", "116444736000000000", "134774", "25569", "2209161600", "2082844800", "978307200")

LOCALE_CASE = re.compile(r"\b(tolower|toupper|towlower|towupper|strcasecmp|strncasecmp|wcscasecmp|wcsncasecmp|"
                         r"strcasestr|iequals|to_lower|to_upper|to_lower_copy|to_upper_copy)\b")
HEX8 = re.compile(r"(?<![\w.])0[xX]([0-9A-Fa-f]{8})(?![\w.])|(?<![\w.])0[xX]([0-9A-Fa-f]{8})[uUlL]{1,3}\b")
EPOCH = re.compile(r"(?<![\w.])(%s)(?:\.0*)?(?:[uUlLfF]{0,3})(?![\w.])" % "|".join(EPOCH_OFFSETS))
# An indexed element (optionally inside a cast's parentheses) shifted by a whole number of bytes.
BYTE_SHIFT = re.compile(r"\]\s*\)?\s*<<\s*(8|16|24|32|40|48|56)\b")
TAG_SHIFT = re.compile(r"<<\s*16\s*\)*\s*\|(?![|=])")
RAW_OPEN = re.compile(r'R"([^ ()\\\t\n]{0,16})\(')
# A character literal taken from a character and 10 added: a letter digit's value. Character
# literals are blanked in the code, so the original line tells which letter it was.
HEX_LETTER_CODE = re.compile(r"-\s*'\s'\s*\+\s*10\b")
HEX_LETTER_TEXT = re.compile(r"-\s*'[aAfF]'\s*\+\s*10\b")
CATCH = re.compile(r"\bcatch\s*\(")
# What a catch block that reports names: see the help text above.
REPORT = re.compile(r"\bthrow\b|\bcurrent_exception\b|\bLog\s*\(|"
                    r"\w*(?:error|fail|fault|problem|warn|incomplete|lost|notread|cancel)\w*", re.IGNORECASE)
NOTHING_LOST = re.compile(r"(?://|/\*|^)\s*\**\s*nothing lost:", re.MULTILINE)
MARKER = re.compile(r"vocabulary:\s*allow\s+([\w-]+)")

RULES = {
    "locale-case": "a case conversion or compare that follows the locale (core/text/AsciiCase.h compares ASCII)",
    "tag-literal": "a property tag written as a number (name it in prop_tags.h)",
    "tag-shift": "a property tag built by shifting (make_prop_tag or named_prop_tag build it)",
    "epoch": "an epoch offset spelt again (DateTimeUtils.h holds it)",
    "byte-shift": "an integer put together from indexed bytes (Coding.h reads it)",
    "hex-digit": "a hexadecimal digit decoded by hand (core/text/HexDigit.h decodes it)",
    "hidden-catch": "a catch that neither rethrows nor reports (nor says why nothing is lost in a comment "
                    "beginning \"nothing lost:\")",
}


def raw_string_at(text, i):
    """Whether a raw string literal starts with the R at i: R alone or after u8, u, U or L, not
    as the end of a longer name."""
    if not text.startswith('R"', i):
        return False
    start = i
    for prefix in ("u8", "u", "U", "L"):
        if text.endswith(prefix, 0, i):
            start = i - len(prefix)
            break
    return start == 0 or not (text[start - 1].isalnum() or text[start - 1] == "_")


def strip_code(text):
    """(code, comments): code with comments and literals blanked, newlines kept and digit
    separators dropped from numbers; comments maps a line number to its comments' text."""
    out = []
    comments = {}
    line = 1
    i = 0
    n = len(text)

    def note(at_line, body):
        comments[at_line] = comments.get(at_line, "") + " " + body

    while i < n:
        c = text[i]
        if c == "\n":
            out.append(c)
            line += 1
            i += 1
        elif text.startswith("//", i):
            end = text.find("\n", i)
            end = n if end < 0 else end
            note(line, text[i:end])
            i = end
        elif text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            for k, piece in enumerate(text[i:end].split("\n")):
                note(line + k, piece)
            blank = re.sub(r"[^\n]", " ", text[i:end])
            out.append(blank)
            line += blank.count("\n")
            i = end
        elif raw_string_at(text, i):
            m = RAW_OPEN.match(text, i)
            if not m:
                out.append(c)
                i += 1
                continue
            close = ")" + m.group(1) + '"'
            end = text.find(close, m.end())
            end = n if end < 0 else end + len(close)
            blank = re.sub(r"[^\n]", " ", text[i:end])
            out.append('""' + blank[2:])
            line += blank.count("\n")
            i = end
        elif c == '"' or c == "'":
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            end = min(j + 1, n)
            out.append(c + " " * (end - i - 2) + c if end - i >= 2 else c)
            i = end
        elif c.isdigit() and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] in "_.")):
            m = re.compile(r"[0-9](?:[0-9A-Za-z_.]|'(?=[0-9A-Za-z])|(?<=[eEpP])[+-])*").match(text, i)
            out.append(m.group(0).replace("'", ""))
            i = m.end()
        elif c.isalpha() or c == "_":
            m = re.compile(r"[A-Za-z_]\w*").match(text, i)
            out.append(m.group(0))
            i = m.end()
        else:
            out.append(c)
            i += 1
    return "".join(out), comments


def closing(code, i, open_char, close_char):
    """Index just past the bracket that closes the one before i (or the end of the code)."""
    depth = 1
    n = len(code)
    while i < n and depth:
        if code[i] == open_char:
            depth += 1
        elif code[i] == close_char:
            depth -= 1
        i += 1
    return i


def catch_blocks(code):
    """(offset of the catch, its block's code) for every catch handler in the code."""
    for m in CATCH.finditer(code):
        after = closing(code, m.end(), "(", ")")
        brace = code.find("{", after)
        if brace < 0:
            continue
        yield m.start(), code[brace:closing(code, brace + 1, "{", "}")]


def findings_in(rel, text):
    """Findings of one file (REL: its path relative to the root, with "/")."""
    code, comments = strip_code(text)
    base = rel.rsplit("/", 1)[-1]
    found = set()  # one finding per line, rule and detail

    def add(offset, rule, detail=""):
        line = code.count("\n", 0, offset) + 1
        for at in (line, line - 1):
            m = MARKER.search(comments.get(at, ""))
            if m and m.group(1) == rule:
                return
        found.add((line, "%s:%d: [%s] %s%s" % (rel, line, rule, RULES[rule], detail)))

    if rel.startswith("CommonLib/"):
        for m in LOCALE_CASE.finditer(code):
            add(m.start(), "locale-case", ": " + m.group(1))
    if base != "prop_tags.h":
        for m in HEX8.finditer(code):
            digits = m.group(1) or m.group(2)
            value = int(digits, 16)
            if value >> 16 and (value & 0xFFFF) in PROP_TYPES:
                add(m.start(), "tag-literal", ": 0x" + digits)
    byte_shifts = set()
    if base != "Coding.h":
        for m in BYTE_SHIFT.finditer(code):
            at = code.index("<<", m.start())
            byte_shifts.add(at)
            add(m.start(), "byte-shift")
    if not rel.startswith("CommonLib/pst/"):
        for m in TAG_SHIFT.finditer(code):
            if m.start() not in byte_shifts:
                add(m.start(), "tag-shift")
    if base != "DateTimeUtils.h":
        for m in EPOCH.finditer(code):
            add(m.start(), "epoch", ": " + m.group(1))
    if base != "HexDigit.h":
        lines = text.split("\n")
        for m in HEX_LETTER_CODE.finditer(code):
            line = code.count("\n", 0, m.start())
            if line < len(lines) and HEX_LETTER_TEXT.search(lines[line]):
                add(m.start(), "hex-digit")
    if rel.startswith("CommonLib/"):
        for at, block in catch_blocks(code):
            if REPORT.search(block):
                continue
            first = code.count("\n", 0, at) + 1
            last = first + block.count("\n")
            if any(NOTHING_LOST.search(comments.get(k, "")) for k in range(first, last + 1)):
                continue
            add(at, "hidden-catch")
    return [text for _, text in sorted(found)]


def check(root):
    """Findings as "FILE:LINE: [rule] text" strings, in a stable order."""
    root = os.path.abspath(root)
    findings = []
    for path in check_layers.sources(root):
        rel = os.path.relpath(path, root).replace(os.sep, "/")
        with open(path, encoding="utf-8", errors="replace") as f:
            findings.extend(findings_in(rel, f.read()))
    return findings


def main(argv):
    return check_layers.run_main(argv, __doc__, "vocabulary", check, "the code keeps to the shared names")


if __name__ == "__main__":
    sys.exit(main(sys.argv))
