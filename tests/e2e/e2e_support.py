"""What the end-to-end drivers share: where the checkout keeps its generators, and the record of
failed checks that decides a driver's exit status.

Importing this module puts the generators' folder on sys.path, so a driver imports them by name
(`import applemail_gen`). Every driver of one process records into the same list: a driver that
calls another's checks counts their failures too.
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
# Generators the product and its scripts use as well (the blank PST's seed, the sample library).
GENERATORS = os.path.join(REPO, "tools", "generators")
# Test data written by hand and the generators only tests use.
FIXTURES = os.path.join(REPO, "tests", "fixtures")
APPLEMAIL_GEN = os.path.join(GENERATORS, "applemail_gen.py")
PST_SEED = os.path.join(GENERATORS, "pst_seed.py")

if GENERATORS not in sys.path:
    sys.path.insert(0, GENERATORS)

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
