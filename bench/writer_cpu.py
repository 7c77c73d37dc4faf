#!/usr/bin/python3
"""The writer's CPU of one export: wall seconds, the main thread's CPU seconds (it walks the
source and writes; its /proc/PID/task/TID/schedstat, read every 5 ms until it ends), the busiest
thread's and the whole process's CPU seconds, the exit status, then the other threads' CPU
seconds together (the read-ahead workers and the PST file's finishing threads), the number of
threads seen, voluntary and involuntary context switches and minor page faults, on one line.
On a shared machine the writer's own CPU moves less with the load than wall times do; where
the CPU of more cores goes shows in the other threads' CPU and the switches, run on each core
set in turn.

    bench/writer_cpu.py CORES EXPORT LIBRARY FORMAT OUT
    e.g. bench/writer_cpu.py 0-5 build/release/cli/corvane-export build/bench-libs/shapes-box5-10010/scale/Library pst /tmp/out

Pair builds by running it for each in turn, the order alternating (a measurement, not a test).
"""
import os
import resource
import subprocess
import sys
import time

if len(sys.argv) != 6:
    sys.exit(__doc__)
cores, exe, lib, fmt, out = sys.argv[1:6]
t0 = time.time()
# taskset execs the export in place: the child's pid is the export's main thread.
p = subprocess.Popen(["taskset", "-c", cores, exe, "--source", lib + "/Mail", "--accounts", lib + "/Accounts",
                      "--format", fmt, "--out", out, "--quiet"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
last = {}
while p.poll() is None:
    try:
        for tid in os.listdir("/proc/%d/task" % p.pid):
            try:
                with open("/proc/%d/task/%s/schedstat" % (p.pid, tid)) as f:
                    last[int(tid)] = int(f.read().split()[0])
            except OSError:
                pass  # the thread ended between the listing and the read
    except OSError:
        pass  # the process ended
    time.sleep(0.005)
wall = time.time() - t0
usage = resource.getrusage(resource.RUSAGE_CHILDREN)
main = last.get(p.pid, 0) / 1e9
busiest = max(last.values()) / 1e9 if last else 0.0
others = sum(v for tid, v in last.items() if tid != p.pid) / 1e9
print("%.3f %.3f %.3f %.3f %d %.3f %d %d %d %d" % (wall, main, busiest, usage.ru_utime + usage.ru_stime, p.returncode,
                                                  others, len(last), usage.ru_nvcsw, usage.ru_nivcsw, usage.ru_minflt))
