#!/usr/bin/python3
"""A program linked with the programs' allocator has jemalloc's settings in force from the first
line of main on (MALLOC_CONF in the environment still read on top of them). The test builds run
with sanitizers and without jemalloc, so a plain build is configured in a scratch folder (with
CMake's default generator) for a probe program that only links the allocator's file.

usage: program_allocator.py CMAKE SOURCE_DIR
"""
import os
import shutil
import subprocess
import sys
import tempfile

EXPECTED = ["oversize_threshold=2097152", "narenas=1", "dirty_decay_ms=3000",
            "1.5 MiB block kept for the next=yes", "8 MiB block given back=yes"]


def main():
    if len(sys.argv) != 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    cmake, source = sys.argv[1:3]
    tmp = tempfile.mkdtemp(prefix="cv-allocator-")
    try:
        build = os.path.join(tmp, "plain")
        for step in ([cmake, "-S", source, "-B", build, "-DCMAKE_BUILD_TYPE=Release", "-DCV_BUILD_APP=OFF",
                      "-DCCACHE_PROGRAM=CCACHE_PROGRAM-NOTFOUND"],
                     [cmake, "--build", build, "--target", "allocator_probe"]):
            r = subprocess.run(step, capture_output=True, text=True)
            if r.returncode != 0:
                print("FAIL: %s exits %d\n%s%s" % (" ".join(step[:2]), r.returncode, r.stdout[-2000:], r.stderr[-2000:]))
                return 1
        failed = False
        probe = os.path.join(build, "tests", "build", "allocator_probe")
        needed = subprocess.run(["readelf", "-d", probe], capture_output=True, text=True, check=True).stdout
        if "[libjemalloc.so" not in needed:
            print("FAIL: allocator_probe does not need libjemalloc.so")
            failed = True
        env = {k: v for k, v in os.environ.items() if k not in ("MALLOC_CONF", "LD_PRELOAD")}
        got = subprocess.run([probe], env=env, capture_output=True, text=True, check=True).stdout.splitlines()
        print("default:\n%s" % "\n".join(got))
        if got != EXPECTED:
            print("FAIL: expected %s" % EXPECTED)
            failed = True
        conf = dict(env, MALLOC_CONF="dirty_decay_ms:1234")
        got = subprocess.run([probe], env=conf, capture_output=True, text=True, check=True).stdout
        if "dirty_decay_ms=1234\n" not in got:
            print("FAIL: with MALLOC_CONF=dirty_decay_ms:1234:\n%s" % got)
            failed = True
        return 1 if failed else 0
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
