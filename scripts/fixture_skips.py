#!/usr/bin/python3
"""Counts the tests of a CTest run that skipped, whole or in part, for want of the optional
real-file fixtures (CV_SHARED_FIXTURES), from the JUnit file `ctest --output-junit` wrote.

usage: fixture_skips.py JUNIT.xml

A test counts when it skipped, or its output says it skipped something, and a line of its
output says the fixtures are not there.
Prints one line; exit 0 (also when the file is missing: the count is then unknown).
"""
import os
import re
import sys
import xml.etree.ElementTree as ET

SKIPPED = re.compile(r"\bskip(ped)?\b", re.IGNORECASE)
# A line that says the fixtures are not there: GoogleTest prints the reason on the line after
# its "Skipped", the scripts on the line of their "skipped:".
NO_FIXTURES = re.compile(r"^.*\b(no|not|without|absent|missing)\b.*fixtures.*$|^.*fixtures.*\b(not|absent|missing)\b.*$",
                         re.MULTILINE | re.IGNORECASE)


def count(junit_path):
    root = ET.parse(junit_path).getroot()
    skipped = []
    for case in root.iter("testcase"):
        texts = [case.findtext("system-out") or ""]
        for tag in ("skipped", "failure"):
            for node in case.iter(tag):
                texts.append(node.get("message") or "")
                texts.append(node.text or "")
        text = "\n".join(texts)
        if case.find("skipped") is not None or SKIPPED.search(text):
            if NO_FIXTURES.search(text):
                skipped.append(case.get("name"))
    return skipped


def main(argv):
    if len(argv) != 2:
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    fixtures = os.environ.get("CV_SHARED_FIXTURES", "../shared/fixtures")
    if not os.path.isfile(argv[1]):
        print("fixtures: no test report to count the skips from")
        return 0
    names = count(argv[1])
    print("fixtures: %d test(s) skipped, whole or in part, for want of the real-file fixtures (%s)"
          % (len(names), fixtures))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
