#!/usr/bin/env bash
# Time and bytes written of a mailbox-archive export of many small calendar files, merged into
# one Calendar.ics: half of them carry METHOD:PUBLISH (their objects stand apart from the
# shared one) against all of them plain. Both should cost about the same, in time and in bytes
# written, since every object is written once whatever its place. Then files that each define a
# zone of their own (a TZID no other file uses) at 8,000 and 32,000 files: the time per file
# should stay flat as the merged file gathers zones. A measurement, not a test: exits 0 either
# way (non-zero only when it cannot build, generate or export).
#   bench/merged_calendar.sh                          8,000 files each way
#   CV_BENCH_FILES=20000 bench/merged_calendar.sh
#   CV_BENCH_ZONE_FILES="8000 32000" bench/merged_calendar.sh   the sizes of the distinct-zone runs
#   CV_BENCH_SKIP_BUILD=1 bench/merged_calendar.sh    reuse build/release
#   CV_BENCH_EXPORT=build/asan/cli/corvane-export CV_BENCH_SKIP_BUILD=1 bench/merged_calendar.sh
set -euo pipefail
cd "$(dirname "$0")/.."
FILES=${CV_BENCH_FILES:-8000}
if [ "${CV_BENCH_SKIP_BUILD:-0}" != 1 ]; then
  bash scripts/build-release.sh
fi
EXPORT=${CV_BENCH_EXPORT:-build/release/cli/corvane-export}
ZONE_FILES=${CV_BENCH_ZONE_FILES:-8000 32000}
ROOT=build/bench-libs/merged-calendar
/usr/bin/python3 - "$EXPORT" "$ROOT" "$FILES" "$ZONE_FILES" <<'PY'
import os, shutil, subprocess, sys, time

tool, root, files = sys.argv[1], sys.argv[2], int(sys.argv[3])
zone_files = [int(n) for n in sys.argv[4].split()]


def zone(i):
    return (f"BEGIN:VTIMEZONE\r\nTZID:Zone {i}\r\nBEGIN:STANDARD\r\nDTSTART:19700101T000000\r\n"
            f"TZOFFSETFROM:+0{i % 10}00\r\nTZOFFSETTO:+0{i % 10}00\r\nTZNAME:Z{i}\r\nEND:STANDARD\r\n"
            "END:VTIMEZONE\r\n")


def make(src, count, method_every=0, zones=False):
    if os.path.isdir(src):
        return
    os.makedirs(src)
    for i in range(count):
        method = "METHOD:PUBLISH\r\n" if method_every and i % method_every == 0 else ""
        start = f";TZID=Zone {i}:20240102T{i % 24:02d}0000" if zones else f":20240102T{i % 24:02d}0000Z"
        text = ("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//bench//EN\r\n" + method + (zone(i) if zones else "") +
                f"BEGIN:VEVENT\r\nUID:event-{i}@bench\r\nDTSTAMP:20240101T000000Z\r\n"
                f"DTSTART{start}\r\nSUMMARY:Event number {i}\r\n"
                "DESCRIPTION:" + "x" * 1200 + "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n")
        with open(os.path.join(src, f"event-{i:06d}.ics"), "w", newline="") as f:
            f.write(text)


def written_bytes(pid):
    # Read while the finished process is still unreaped, so its own count is there.
    os.waitid(os.P_PID, pid, os.WEXITED | os.WNOWAIT)
    with open(f"/proc/{pid}/io") as f:
        io = dict(line.split(": ") for line in f.read().splitlines())
    return int(io["wchar"])


def export(name, src):
    out = os.path.join(root, "out-" + name.replace(" ", "-"))
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    start = time.monotonic()
    proc = subprocess.Popen([tool, "--source", src, "--format", "applemail", "--out", out, "--quiet"],
                            stdout=subprocess.DEVNULL)
    wchar = written_bytes(proc.pid)
    code = proc.wait()
    elapsed = time.monotonic() - start
    if code != 0:
        sys.exit(f"{name}: export exited {code}")
    merged = [os.path.join(d, f) for d, _, fs in os.walk(out) for f in fs if f.endswith(".ics")]
    size = sum(os.path.getsize(p) for p in merged)
    return elapsed, wchar, size


rows = []
for name, every in (("plain", 0), ("half METHOD", 2)):
    src = os.path.join(root, f"{name.replace(' ', '-')}-{files}")
    make(src, files, every)
    rows.append((name,) + export(name, src))

print(f"{files} calendar files into one Calendar.ics (mailbox archive)")
print(f"{'sources':<12} {'time s':>8} {'bytes written':>14} {'Calendar.ics':>13}")
for name, elapsed, wchar, size in rows:
    print(f"{name:<12} {elapsed:8.2f} {wchar:14d} {size:13d}")
(_, t0, w0, _), (_, t1, w1, _) = rows
print(f"ratio half METHOD / plain: time x{t1 / t0:.2f}, bytes written x{w1 / w0:.2f}")

zone_rows = []
for count in zone_files:
    src = os.path.join(root, f"distinct-zones-{count}")
    make(src, count, zones=True)
    elapsed, _, size = export(f"distinct zones {count}", src)
    zone_rows.append((count, elapsed, size))
if zone_rows:
    print()
    print("files that each define a zone of their own, into one Calendar.ics")
    print(f"{'files':>8} {'time s':>8} {'ms per file':>12} {'Calendar.ics':>13}")
    for count, elapsed, size in zone_rows:
        print(f"{count:8d} {elapsed:8.2f} {1000 * elapsed / count:12.3f} {size:13d}")
    per = [elapsed / count for count, elapsed, _ in zone_rows]
    print(f"time per file, largest / smallest run: x{per[-1] / per[0]:.2f}")
PY
