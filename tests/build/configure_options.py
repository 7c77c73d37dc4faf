#!/usr/bin/python3
"""The build options configure what they name and nothing else: without the window (and its
tests), without the tests (and so without corvane-export's --test-* options), and a plain
build, each configured afresh into a scratch folder.

usage: configure_options.py CMAKE SOURCE_DIR
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

# Option values -> targets the generated build must have, and must not have.
CASES = [
    ("plain", [], ["corvane-export", "corvane-dev", "corvane-mail-export", "cv_test_app", "cv_test_core"], []),
    ("no window", ["-DCV_BUILD_APP=OFF"], ["corvane-export", "corvane-dev", "cv_test_core", "cv_test_cli"],
     ["corvane-mail-export", "cv_test_app", "cv_app"]),
    ("no tests", ["-DCV_BUILD_TESTS=OFF"], ["corvane-export", "corvane-dev", "corvane-mail-export"],
     ["cv_test_core", "cv_test_app", "cv_testsupport"]),
    ("neither", ["-DCV_BUILD_APP=OFF", "-DCV_BUILD_TESTS=OFF"], ["corvane-export", "corvane-dev"],
     ["corvane-mail-export", "cv_test_core", "cv_app"]),
]


def targets(build):
    """Names of the targets the generated build knows (`cmake --build . --target help`)."""
    r = subprocess.run([sys.argv[1], "--build", build, "--target", "help"], capture_output=True, text=True)
    return set(re.findall(r"^([\w.+-]+):", r.stdout, re.M))


def main():
    if len(sys.argv) != 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    cmake, source = sys.argv[1:3]
    failures = []
    tmp = tempfile.mkdtemp(prefix="cv-configure-")
    try:
        for name, options, present, absent in CASES:
            build = os.path.join(tmp, name.replace(" ", "-"))
            # ccache off: configuring only, and a scratch folder the shared cache should not see.
            r = subprocess.run([cmake, "-S", source, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Debug",
                                "-DCCACHE_PROGRAM=CCACHE_PROGRAM-NOTFOUND"] + options,
                               capture_output=True, text=True)
            if r.returncode != 0:
                failures.append("%s: cmake exits %d\n%s" % (name, r.returncode, r.stderr[-2000:]))
                continue
            # The test options of corvane-export (--test-*) come with the tests only: the
            # release build (tests off) has none.
            cache = open(os.path.join(build, "CMakeCache.txt"), encoding="utf-8").read()
            hooks = re.search(r"^CV_TEST_HOOKS:BOOL=(\w+)$", cache, re.M)
            want = "OFF" if "-DCV_BUILD_TESTS=OFF" in options else "ON"
            if not hooks or hooks.group(1) != want:
                failures.append("%s: CV_TEST_HOOKS %s, expected %s" % (name, hooks and hooks.group(1), want))
            known = targets(build)
            for t in present:
                if t not in known:
                    failures.append("%s: no target %s" % (name, t))
            for t in absent:
                if t in known:
                    failures.append("%s: target %s is there" % (name, t))
            print("%s: configured" % name)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    for f in failures:
        print("FAIL: " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
