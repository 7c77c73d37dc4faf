#!/usr/bin/python3
"""Each program records as needed only the shared libraries it calls: `ldd -u -r` names no
unused direct dependency, so a program does not load (and map, and relocate at every start) a
library that only the engine's other objects call. With the programs' allocator, jemalloc stays
needed although no program calls it by name.

The sanitizers' runtime asks the linker itself for the C library's compatibility stubs
(libpthread, librt, libdl: empty since glibc 2.34) and libm; those are not our link lines.

usage: program_links.py [--allocator] PROGRAM...
"""
import os
import re
import subprocess
import sys

# Libraries the toolchain adds to a sanitizer build's link line on its own.
TOOLCHAIN_ADDED = re.compile(r"/lib(pthread|rt|dl|m)\.so\.\d+$")


def unused_dependencies(program):
    r = subprocess.run(["ldd", "-u", "-r", program], capture_output=True, text=True)
    listed = [line.strip() for line in r.stdout.splitlines()[1:] if line.strip()]
    return [lib for lib in listed if not TOOLCHAIN_ADDED.search(lib)]


def needed(program):
    out = subprocess.run(["readelf", "-d", program], capture_output=True, text=True, check=True).stdout
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", out)


def main(argv):
    args = argv[1:]
    allocator = "--allocator" in args
    programs = [a for a in args if a != "--allocator"]
    if not programs:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    failed = False
    for program in programs:
        name = os.path.basename(program)
        libs = needed(program)
        print("%s needs %d: %s" % (name, len(libs), " ".join(libs)))
        unused = unused_dependencies(program)
        if unused:
            print("FAIL: %s records libraries it does not call: %s" % (name, " ".join(unused)))
            failed = True
        if allocator and not any(lib.startswith("libjemalloc.so") for lib in libs):
            print("FAIL: %s does not need libjemalloc.so: it would run on the C library's malloc" % name)
            failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
