#!/usr/bin/python3
"""A program linked with the programs' allocator policy has it in force from the first line of
main on: jemalloc's settings (MALLOC_CONF in the environment still read on top of them) and its
first pages populated ahead, or in a build without jemalloc glibc's fixed threshold for large
blocks, and GLib taking its small blocks from malloc either way. The test builds run with
sanitizers and without the policy, so plain builds are configured in a scratch folder for two
probe programs that only link the policy's file: one with the shared libraries, one that takes
them from their static archives as corvane-export does (jemalloc, GLib).

usage: program_allocator.py CMAKE SOURCE_DIR
"""
import os
import shutil
import subprocess
import sys
import tempfile

# (configure options, the probe's lines)
BUILDS = [
    ([], ["first MiB of small blocks in memory before written=yes", "oversize_threshold=2097152", "narenas=1",
          "dirty_decay_ms=3000",
          "1.5 MiB block kept for the next=yes", "8 MiB block given back=yes", "glib small blocks from malloc=yes"]),
    (["-DCV_JEMALLOC=OFF"], ["large block mapped apart=yes", "glib small blocks from malloc=yes"]),
]

# Shared libraries a program taking its libraries from their archives does not load, and of
# them those the probe with the shared libraries loads.
STATIC_ONLY = ["libglib-2.0.so", "libstdc++.so", "libgcc_s.so"]
SHARED_PROBE_NEEDS = ["libglib-2.0.so"]


def main():
    if len(sys.argv) != 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    cmake, source = sys.argv[1:3]
    tmp = tempfile.mkdtemp(prefix="cv-allocator-")
    try:
        failed = False
        for n, (options, expected) in enumerate(BUILDS):
            build = os.path.join(tmp, "plain%d" % n)
            for step in ([cmake, "-S", source, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                          "-DCV_BUILD_APP=OFF", "-DCCACHE_PROGRAM=CCACHE_PROGRAM-NOTFOUND"] + options,
                         [cmake, "--build", build, "--target", "allocator_probe", "allocator_probe_static"]):
                r = subprocess.run(step, capture_output=True, text=True)
                if r.returncode != 0:
                    print("FAIL: %s exits %d\n%s%s" % (" ".join(step[:2] + options), r.returncode, r.stdout[-2000:],
                                                      r.stderr[-2000:]))
                    return 1
            env = {k: v for k, v in os.environ.items()
                   if k not in ("G_SLICE", "MALLOC_CONF", "LD_PRELOAD") and not k.startswith("GLIBC_TUNABLES")}
            for name in ("allocator_probe", "allocator_probe_static"):
                probe = os.path.join(build, "tests", "build", name)
                needed = subprocess.run(["readelf", "-d", probe], capture_output=True, text=True, check=True).stdout
                if ("libjemalloc" in needed) != (not options and name == "allocator_probe"):
                    print("FAIL: %s %s libjemalloc.so" % (name, "needs" if "libjemalloc" in needed else "does not need"))
                    failed = True
                # GLib (and GMime with it) and the C++ runtime from their archives, as
                # corvane-export takes them: the policy's setting reaches that GLib too.
                for lib in STATIC_ONLY:
                    expected_needed = name == "allocator_probe" and lib in SHARED_PROBE_NEEDS
                    if ("[%s" % lib in needed) != expected_needed:
                        print("FAIL: %s %s %s" % (name, "needs" if "[%s" % lib in needed else "does not need", lib))
                        failed = True
                got = subprocess.run([probe], env=env, capture_output=True, text=True, check=True).stdout.splitlines()
                print("%s, %s:\n%s" % (" ".join(options) or "default", name, "\n".join(got)))
                # A system that cannot populate pages ahead has nothing to show there.
                got = [line.replace("=unsupported", "=yes") for line in got]
                if got != expected:
                    print("FAIL: expected %s" % expected)
                    failed = True
                if not options:
                    # The environment's MALLOC_CONF still counts: jemalloc starts before the C
                    # library has set the environment, and is handed it.
                    conf = dict(env, MALLOC_CONF="dirty_decay_ms:1234")
                    got = subprocess.run([probe], env=conf, capture_output=True, text=True, check=True).stdout
                    if "dirty_decay_ms=1234\n" not in got:
                        print("FAIL: %s with MALLOC_CONF=dirty_decay_ms:1234:\n%s" % (name, got))
                        failed = True
        return 1 if failed else 0
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
