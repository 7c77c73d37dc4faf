#!/usr/bin/python3
"""scripts/fixture_skips.py over the JUnit report of a real CTest run: a small project whose
tests skip for want of the shared fixtures (whole, by exit code 77, or in part, going on with
other files), skip for another reason, or pass, fail and mention fixtures without skipping.

usage: fixture_skips.py CMAKE SOURCE_DIR
"""
import os
import subprocess
import sys
import tempfile

TESTS = [
    # name, what it prints, exit code, counted
    ("whole_by_77", "skipped: the shared fixtures are not here", 77, True),
    ("in_part", "skipped: shared PST fixtures not found (set CV_SHARED_FIXTURES)\nother files: ok", 0, True),
    ("gtest_skip", "test_ltp_real.cpp:33: Skipped\nno shared PST fixtures\n[  SKIPPED ] Real.Files (0 ms)", 0, True),
    ("other_reason", "skipped: pffinfo (pff-tools) not installed", 77, False),
    ("passes", "read 3 fixtures of our own; no fixtures missing", 0, False),
    ("fails", "FAIL: fixture 2 differs", 1, False),
]


def main(argv):
    if len(argv) != 3:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    cmake, source = argv[1], argv[2]
    ctest = os.path.join(os.path.dirname(cmake), "ctest")
    script = os.path.join(source, "scripts", "fixture_skips.py")
    with tempfile.TemporaryDirectory() as root:
        src, build = os.path.join(root, "src"), os.path.join(root, "build")
        os.makedirs(src)
        lines = ["cmake_minimum_required(VERSION 3.21)", "project(skips NONE)", "enable_testing()"]
        for name, text, code, _ in TESTS:
            body = "import sys; print(%r); sys.exit(%d)" % (text, code)
            lines.append("add_test(NAME %s COMMAND /usr/bin/python3 -c \"%s\")" % (name, body.replace("\\", "\\\\").replace('"', '\\"')))
            lines.append("set_tests_properties(%s PROPERTIES SKIP_RETURN_CODE 77)" % name)
        with open(os.path.join(src, "CMakeLists.txt"), "w") as f:
            f.write("\n".join(lines) + "\n")
        subprocess.run([cmake, "-S", src, "-B", build], check=True, stdout=subprocess.DEVNULL)
        junit = os.path.join(build, "report.xml")
        subprocess.run([ctest, "--test-dir", build, "--output-junit", junit], stdout=subprocess.DEVNULL)
        out = subprocess.run(["/usr/bin/python3", script, junit], stdout=subprocess.PIPE, text=True,
                             env=dict(os.environ, CV_SHARED_FIXTURES="/nowhere")).stdout
        expected = sum(1 for t in TESTS if t[3])
        want = "fixtures: %d test(s) skipped, whole or in part, for want of the real-file fixtures (/nowhere)" % expected
        missing = subprocess.run(["/usr/bin/python3", script, os.path.join(build, "none.xml")],
                                 stdout=subprocess.PIPE, text=True)
    ok = True
    if out.strip() != want:
        print("FAIL: expected %r, got %r" % (want, out))
        ok = False
    if missing.returncode != 0 or "no test report" not in missing.stdout:
        print("FAIL: a missing report: %r (exit %d)" % (missing.stdout, missing.returncode))
        ok = False
    print("fixture skips: " + ("ok" if ok else "FAILED"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
