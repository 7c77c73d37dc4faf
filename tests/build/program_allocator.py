#!/usr/bin/python3
"""A program linked with the programs' allocator has jemalloc's settings in force and GLib
taking its small blocks from it, from the first line of main on. The test builds run with
sanitizers and without it, so a plain build is configured in a scratch folder for a probe
program that only links the allocator's file.

usage: program_allocator.py CMAKE SOURCE_DIR
"""
import os
import shutil
import subprocess
import sys
import tempfile

EXPECTED = ["oversize_threshold=1048576", "glib small blocks from malloc=yes"]


def main():
    if len(sys.argv) != 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    cmake, source = sys.argv[1:3]
    tmp = tempfile.mkdtemp(prefix="cv-allocator-")
    try:
        build = os.path.join(tmp, "plain")
        for step in ([cmake, "-S", source, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                      "-DCV_BUILD_APP=OFF", "-DCCACHE_PROGRAM=CCACHE_PROGRAM-NOTFOUND"],
                     [cmake, "--build", build, "--target", "allocator_probe"]):
            r = subprocess.run(step, capture_output=True, text=True)
            if r.returncode != 0:
                print("FAIL: %s exits %d\n%s%s" % (" ".join(step[:2]), r.returncode, r.stdout[-2000:], r.stderr[-2000:]))
                return 1
        probe = os.path.join(build, "tests", "build", "allocator_probe")
        env = {k: v for k, v in os.environ.items() if k not in ("G_SLICE", "MALLOC_CONF", "LD_PRELOAD")}
        got = subprocess.run([probe], env=env, capture_output=True, text=True, check=True).stdout.splitlines()
        print("\n".join(got))
        if got != EXPECTED:
            print("FAIL: expected %s" % EXPECTED)
            return 1
        return 0
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
