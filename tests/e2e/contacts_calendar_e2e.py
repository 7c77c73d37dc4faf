#!/usr/bin/python3
"""Contacts, calendars, tasks and the archive package through corvane-export, read back with
python3-vobject, python3-icalendar, plistlib, an XML parser and Python's mailbox.

1. A folder of ".vcf" and ".ics" files (the vCards and components of evolution-data-server-tests,
   fetched as the content-line test does, and generated files: several events with their time
   zone in one calendar, UTF-16 and UTF-8 marks, a card file with two cards, tasks, and one
   e-mail) is exported to eml, mbox, applemail and pst:
   - every ".vcf" written parses with vobject, and the cards written are the cards read, with
     the same properties, parameters and values;
   - every ".ics" written (with applemail one calendar file filled by three folders, three
     batches) parses with icalendar and vobject, begins with a 2.0 calendar object and ends
     with END:VCALENDAR (applemail: a shared object of ours, then the objects of the sources
     that keep calendar properties of their own), holds as many VEVENTs as the sources, and
     the components written are the components read (applemail: a zone two sources define
     alike stands once in the shared object);
   - PST output counts every contact, event and task as not converted and ends with 3.
2. `--help` names the rge format; a generated Apple Mail library is exported to rge: the package layout, Contents/Info.plist
   (plistlib), Archive.xml (XML), and every mailbox's mbox file with the right message count;
   nothing is written outside the package but the log.

Exit status: 0 when all checks pass, 1 otherwise.
"""
import collections
import glob
import json
import mailbox
import os
import plistlib
import shutil
import subprocess
import sys
import tempfile
import unicodedata
import xml.etree.ElementTree as ET

import icalendar
import vobject
from icalendar.cal import Component

HERE = os.path.dirname(os.path.abspath(__file__))
# The shared drivers live beside this script.
sys.path[:0] = [HERE]
from e2e_support import check, outcome  # noqa: E402
from check_applemail_source import generate  # noqa: E402
from contentline_diff import fetch_eds  # noqa: E402
from export_e2e import output_folder, run, summary_of  # noqa: E402

VCAL_END = b"END:VCALENDAR\r\n"


def text_of(path):
    data = open(path, "rb").read()
    if data.startswith(b"\xef\xbb\xbf"):
        return data[3:].decode("utf-8")
    if data.startswith(b"\xff\xfe") or data.startswith(b"\xfe\xff"):
        return data.decode("utf-16")
    return data.decode("utf-8")


def card_keys(text):
    """Each card as the sorted (name, parameters, value) of its lines, by vobject."""
    keys = []
    for card in vobject.readComponents(text):
        lines = []
        for line in card.lines():
            params = tuple(sorted((k.upper(), tuple(v)) for k, v in line.params.items()))
            lines.append((line.name.upper(), params, str(line.value)))
        keys.append(repr(sorted(lines, key=repr)))
    return keys


def ical_value(value):
    return value.to_ical() if hasattr(value, "to_ical") else value


def component_keys_icalendar(text):
    """Every component but VCALENDAR, by icalendar: name and its sorted properties with their
    parameters and values."""
    keys = []
    for top in Component.from_ical(text, multiple=True):
        for comp in top.walk():
            if comp.name == "VCALENDAR":
                continue
            props = []
            for name, value in comp.property_items(recursive=False):
                params = tuple(sorted(getattr(value, "params", {}).items()))
                props.append((name, ical_value(value), params))
            keys.append((comp.name, repr(sorted(props, key=repr))))
    return keys


def component_keys_vobject(text):
    keys = []

    def walk(comp):
        if comp.name.upper() != "VCALENDAR":
            lines = []
            for line in comp.lines():
                params = tuple(sorted((k.upper(), tuple(v)) for k, v in line.params.items()))
                lines.append((line.name.upper(), params, str(line.value)))
            keys.append((comp.name.upper(), repr(sorted(lines, key=repr))))
        for child in comp.components():
            walk(child)

    for top in vobject.readComponents(text):
        walk(top)
    return keys


def vevent_count(keys):
    return sum(1 for name, _ in keys if name == "VEVENT")


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def readable(path):
    """Whether both readers take the file: one they refuse is checked byte for byte instead,
    in a source of its own, so that it does not hide the rest of a single output file."""
    text = text_of(path)
    try:
        if path.endswith(".vcf"):
            card_keys(text)
        else:
            component_keys_icalendar(text)
            component_keys_vobject(text)
        return True
    except Exception as e:  # noqa: BLE001
        print(f"note: {os.path.basename(path)} is not read by the readers ({e}); compared as text")
        return False


def make_source(root, eds):
    src = os.path.join(root, "source")
    odd = os.path.join(root, "odd")
    if eds:
        for sub, pattern in (("eds cards", "vcards/*.vcf"), ("eds components", "components/*.ics")):
            for path in sorted(glob.glob(os.path.join(eds, pattern))):
                target = os.path.join(src if readable(path) else odd, sub)
                os.makedirs(target, exist_ok=True)
                shutil.copy(path, target)
    tz = ("BEGIN:VTIMEZONE\r\nTZID:Europe/Berlin\r\nBEGIN:STANDARD\r\nDTSTART:19701025T030000\r\n"
          "TZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n")

    def event(uid, summary):
        return (f"BEGIN:VEVENT\r\nUID:{uid}\r\nDTSTAMP:20240101T000000Z\r\n"
                f"DTSTART;TZID=Europe/Berlin:20240102T100000\r\nSUMMARY:{summary}\r\n"
                "BEGIN:VALARM\r\nACTION:DISPLAY\r\nDESCRIPTION:soon\r\nTRIGGER:-PT15M\r\nEND:VALARM\r\nEND:VEVENT\r\n")

    cal = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Corvane//test//EN\r\n" + tz
    write(os.path.join(src, "own", "three events.ics"),
          (cal + event("e1", "Erste, zweite") + event("e2", "Köln\\; Bonn") + event("e3", "x") +
           "END:VCALENDAR\r\n").encode())
    write(os.path.join(src, "own", "utf16.ics"),
          b"\xff\xfe" + (cal + event("e4", "UTF-16 ä") + "END:VCALENDAR\r\n").encode("utf-16-le"))
    write(os.path.join(src, "own more", "lf.ics"),
          b"\xef\xbb\xbf" + ("BEGIN:VCALENDAR\nVERSION:2.0\n" + event("e5", "LF").replace("\r\n", "\n") +
                             "END:VCALENDAR\n").encode())
    write(os.path.join(src, "own more", "tasks.ics"),
          ("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VTODO\r\nUID:t1\r\nSUMMARY:Task one\r\nEND:VTODO\r\n"
           "BEGIN:VTODO\r\nUID:t2\r\nSUMMARY:Task two\r\nEND:VTODO\r\nEND:VCALENDAR\r\n").encode())
    write(os.path.join(src, "own", "two cards.vcf"),
          ("BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Ann Lee\r\nN:Lee;Ann;;;\r\nEMAIL;TYPE=INTERNET:ann@example.com\r\n"
           "END:VCARD\r\nBEGIN:VCARD\r\nVERSION:3.0\r\nFN:Jürgen Groß\r\nN:Groß;Jürgen;;;\r\n"
           "NOTE:line one\\nline two\\, more\r\nEND:VCARD\r\n").encode())
    write(os.path.join(src, "own", "be.vcf"),
          b"\xfe\xff" + "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Zoë\r\nN:;Zoë;;;\r\nEND:VCARD\r\n".encode("utf-16-be"))
    write(os.path.join(src, "mail", "one.eml"),
          b"From: a@example.com\r\nSubject: hi\r\nMessage-ID: <one@x>\r\n\r\nbody\r\n")
    return src, odd


def check_odd(tool, odd, root):
    """Files the readers refuse still come out with every line they held."""
    if not os.path.isdir(odd):
        return
    out = os.path.join(root, "out-odd")
    proc = run(tool, ["--source", odd, "--format", "eml", "--out", out])
    folder = output_folder(proc)
    check(folder is not None and proc.returncode == 0, f"odd: exit {proc.returncode} {proc.stdout[-400:]!r}")
    if folder is None:
        return
    written = "".join(open(p, "rb").read().decode("utf-8")
                      for p in glob.glob(os.path.join(folder, "**", "*.*"), recursive=True)
                      if p.endswith((".vcf", ".ics")))
    for path in glob.glob(os.path.join(odd, "**", "*.*"), recursive=True):
        if not path.endswith((".vcf", ".ics")):
            continue
        text = text_of(path).replace("\r\n", "\n").replace("\r", "\n").replace("\n", "\r\n")
        body = text if "BEGIN:VCALENDAR" not in text.upper() else text.split("\r\n", 1)[1]
        check(body.strip("\r\n") in written, f"odd: {os.path.basename(path)} written whole")


def expected_of(src):
    cards, ical, vob = [], [], []
    for path in glob.glob(os.path.join(src, "**", "*.vcf"), recursive=True):
        cards += card_keys(text_of(path))
    for path in glob.glob(os.path.join(src, "**", "*.ics"), recursive=True):
        text = text_of(path)
        try:
            ical += component_keys_icalendar(text)
        except Exception as e:  # noqa: BLE001 - a source the reader refuses is compared by vobject only
            print(f"note: icalendar cannot read {path}: {e}")
        vob += component_keys_vobject(text)
    return cards, ical, vob


def check_general(tool, src, root, fmt, expected):
    cards, ical, vob = expected
    out = os.path.join(root, "out-" + fmt)
    proc = run(tool, ["--source", src, "--format", fmt, "--out", out])
    folder = output_folder(proc)
    check(folder is not None, f"{fmt}: no output folder: {proc.returncode} {proc.stderr[-500:]!r}")
    if folder is None:
        return
    check(proc.returncode == 0, f"{fmt}: exit {proc.returncode} {proc.stdout[-800:]!r}")
    check(os.path.isdir(os.path.join(folder, "Mails")), f"{fmt}: the e-mail has its Mails folder")
    got_cards, got_ical, got_vob = [], [], []
    vcfs = glob.glob(os.path.join(folder, "Contacts", "**", "*.vcf"), recursive=True)
    icss = [p for sub in ("Calendar", "Tasks") for p in glob.glob(os.path.join(folder, sub, "**", "*.ics"),
                                                                   recursive=True)]
    check(vcfs and icss, f"{fmt}: contacts and calendar files written")
    if fmt == "applemail":
        check([os.path.basename(p) for p in vcfs] == ["Contacts.vcf"], f"{fmt}: one contacts file {vcfs}")
        check(sorted(os.path.basename(p) for p in icss) == ["Calendar.ics", "Tasks.ics"],
              f"{fmt}: one calendar and one tasks file {icss}")
    for path in vcfs:
        try:
            got_cards += card_keys(open(path, "rb").read().decode("utf-8"))
        except Exception as e:  # noqa: BLE001
            check(False, f"{fmt}: vobject cannot read {path}: {e}")
    for path in icss:
        data = open(path, "rb").read()
        objects = data.count(b"BEGIN:VCALENDAR\r\n")
        check(data.startswith(b"BEGIN:VCALENDAR\r\nVERSION:2.0\r\n") and data.endswith(VCAL_END)
              and data.count(VCAL_END) == objects, f"{fmt}: {path} is whole VCALENDAR objects")
        text = data.decode("utf-8")
        try:
            cals = Component.from_ical(text, multiple=True)
            check(cals and all(c.name == "VCALENDAR" for c in cals), f"{fmt}: {path} parses as calendars")
            got_ical += component_keys_icalendar(text)
        except Exception as e:  # noqa: BLE001
            check(False, f"{fmt}: icalendar cannot read {path}: {e}")
        try:
            got_vob += component_keys_vobject(text)
        except Exception as e:  # noqa: BLE001
            check(False, f"{fmt}: vobject cannot read {path}: {e}")
    check(len(got_cards) == len(cards), f"{fmt}: {len(got_cards)} cards written, {len(cards)} read")
    check(collections.Counter(got_cards) == collections.Counter(cards), f"{fmt}: the cards written differ")
    check(vevent_count(got_vob) == vevent_count(vob), f"{fmt}: {vevent_count(got_vob)} VEVENTs, "
                                                      f"{vevent_count(vob)} in the sources")
    if fmt == "applemail":
        # The merged file holds a zone that sources define alike once: zones by kind, the rest by count.
        zone = ("VTIMEZONE", "STANDARD", "DAYLIGHT")
        check({k for k in got_vob if k[0] in zone} == {k for k in vob if k[0] in zone},
              f"{fmt}: zones differ (vobject)")
        got_vob = [k for k in got_vob if k[0] not in zone]
        vob = [k for k in vob if k[0] not in zone]
        check({k for k in got_ical if k[0] in zone} >= {k for k in ical if k[0] in zone},
              f"{fmt}: zones lost (icalendar)")
        got_ical = [k for k in got_ical if k[0] not in zone]
        ical = [k for k in ical if k[0] not in zone]
    check(collections.Counter(got_vob) == collections.Counter(vob), f"{fmt}: components differ (vobject): "
          f"{list((collections.Counter(vob) - collections.Counter(got_vob)).keys())[:2]}")
    missing = collections.Counter(ical) - collections.Counter(got_ical)
    check(not missing, f"{fmt}: components lost (icalendar): {list(missing.keys())[:2]}")


def check_pst(tool, src, root, expected):
    out = os.path.join(root, "out-pst")
    proc = run(tool, ["--source", src, "--format", "pst", "--out", out])
    items = sum(1 for p in glob.glob(os.path.join(src, "**", "*"), recursive=True)
                if p.lower().endswith((".vcf", ".ics")))
    summary = summary_of(proc.stdout)
    check(summary.get("Not converted") == str(items) and summary.get("Failed") == "0",
          f"pst: {items} contacts and calendar files not converted: {summary}")
    check(proc.returncode == 3, f"pst: exit {proc.returncode}, not 3 (written with items not converted)")
    check(summary.get("Items written") == "1", "pst: the e-mail is written")


def check_package(tool, root):
    lib_root = os.path.join(root, "library")
    generate(lib_root, ["sample"])
    case = os.path.join(lib_root, "sample")
    expected = json.load(open(os.path.join(case, "expected.json"), encoding="utf-8"))
    library = os.path.join(case, expected["library"])
    accounts = os.path.join(case, expected["accounts_dir"])
    out = os.path.join(root, "out-rge")
    proc = run(tool, ["--source", library, "--accounts", accounts, "--format", "rge", "--out", out])
    folder = output_folder(proc)
    check(folder is not None, f"rge: no output folder {proc.stderr[-500:]!r}")
    if folder is None:
        return
    check(proc.returncode in (0, 3), f"rge: exit {proc.returncode}")
    pkg = os.path.join(folder, "Apple Mail Export.rge")
    found = subprocess.run(["find", pkg, "-maxdepth", "2"], capture_output=True, text=True).stdout.split("\n")
    rel = sorted(os.path.relpath(p, pkg) for p in found if p)
    for want in ("Archive.xml", "Contents", "Contents/Info.plist", "Contents/PkgInfo", "Mail", "Contacts",
                 "Calendar"):
        check(want in rel, f"rge: find lists {want}: {rel[:12]}")
    outside = sorted(set(os.listdir(folder)) - {"Apple Mail Export.rge", "Detailed Log Report.txt"})
    check(not outside, f"rge: written outside the package: {outside}")
    with open(os.path.join(pkg, "Contents", "Info.plist"), "rb") as f:
        info = plistlib.load(f)
    check(isinstance(info, dict) and info.get("CFBundleSignature") == "OPIM", f"rge: Info.plist {info}")
    check(ET.parse(os.path.join(pkg, "Archive.xml")).getroot() is not None, "rge: Archive.xml parses")
    check(len(open(os.path.join(pkg, "Contents", "PkgInfo"), "rb").read()) == 8, "rge: PkgInfo")
    seen = 0
    for mb in expected["mailboxes"].values():
        parts = ["".join(c for c in unicodedata.normalize("NFKD", p) if not unicodedata.combining(c))
                 for p in mb["full_path"].strip("/").split("/")]
        path = os.path.join(pkg, "Mail", *parts, parts[-1] + ".mbox")
        if not mb["messages"]:
            continue
        check(os.path.isfile(path), f"rge: {path} missing")
        if not os.path.isfile(path):
            continue
        box = mailbox.mbox(path, create=False)
        check(len(box) == len(mb["messages"]), f"rge: {mb['full_path']}: {len(box)} of {len(mb['messages'])}")
        box.close()
        seen += 1
    check(seen > 3, f"rge: {seen} mailboxes compared")


def main():
    if len(sys.argv) < 3:
        print("usage: contacts_calendar_e2e.py CORVANE_EXPORT BUILD_DIR", file=sys.stderr)
        return 2
    tool, build_dir = sys.argv[1], sys.argv[2]
    helped = run(tool, ["--help"]).stdout.decode()
    check("rge" in helped and ".vcf" in helped, "--help names the rge format and contacts files")
    eds = fetch_eds(build_dir)
    if not eds:
        print("note: without evolution-data-server-tests only the generated files are used")
    root = tempfile.mkdtemp(prefix="cv-cards-")
    try:
        src, odd = make_source(root, eds)
        expected = expected_of(src)
        print(f"sources: {len(expected[0])} cards, {len(expected[2])} components "
              f"({vevent_count(expected[2])} VEVENTs)")
        for fmt in ("eml", "mbox", "applemail"):
            check_general(tool, src, root, fmt, expected)
        check_pst(tool, src, root, expected)
        check_odd(tool, odd, root)
        check_package(tool, root)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    return outcome()


if __name__ == "__main__":
    sys.exit(main())
