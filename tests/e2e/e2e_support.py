"""What the end-to-end drivers share: where the checkout keeps its generators, and the record of
failed checks that decides a driver's exit status.

Importing this module puts the generators' and the fixtures' folders on sys.path, so a driver
imports them by name (`import applemail_cases`, the Apple Mail test libraries). Every driver of
one process records into the same list: a driver that calls another's checks counts their
failures too.
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
# Generators the product and its scripts use as well (the blank PST's seed, the sample library).
GENERATORS = os.path.join(REPO, "tools", "generators")
# Test data written by hand and the generators only tests use.
FIXTURES = os.path.join(REPO, "tests", "fixtures")
# The sample and benchmark libraries (what the scripts use), and every test library besides.
APPLEMAIL_GEN = os.path.join(GENERATORS, "applemail_gen.py")
APPLEMAIL_CASES = os.path.join(FIXTURES, "applemail_cases.py")
PST_SEED = os.path.join(GENERATORS, "pst_seed.py")

for _folder in (GENERATORS, FIXTURES):
    if _folder not in sys.path:
        sys.path.insert(0, _folder)

failures = []


def check(ok, what):
    """Records `what` as a failure unless ok, printing it at once; answers ok."""
    if not ok:
        failures.append(what)
        print("FAIL: " + what)
    return ok


def fail(what):
    check(False, what)


def outcome(label=None):
    """A driver's exit status from the checks so far: 0 and "ok", or 1 and the failure count,
    after `label: ` when one is given."""
    prefix = label + ": " if label else ""
    if failures:
        print("%sFAILED (%d failure(s))" % (prefix, len(failures)))
        return 1
    print(prefix + "ok")
    return 0
