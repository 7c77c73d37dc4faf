#!/usr/bin/env bash
# Time and bytes written of a mailbox-archive export of many small calendar files, merged into
# one Calendar.ics: half of them carry METHOD:PUBLISH (their objects stand apart from the
# shared one) against all of them plain. Both should cost about the same, in time and in bytes
# written, since every object is written once whatever its place. A measurement, not a test:
# exits 0 either way (non-zero only when it cannot build, generate or export).
#   bench/merged_calendar.sh                          8,000 files each way
#   CV_BENCH_FILES=20000 bench/merged_calendar.sh
#   CV_BENCH_SKIP_BUILD=1 bench/merged_calendar.sh    reuse build/release
#   CV_BENCH_EXPORT=build/asan/cli/corvane-export CV_BENCH_SKIP_BUILD=1 bench/merged_calendar.sh
set -euo pipefail
cd "$(dirname "$0")/.."
FILES=${CV_BENCH_FILES:-8000}
if [ "${CV_BENCH_SKIP_BUILD:-0}" != 1 ]; then
  bash scripts/build-release.sh
fi
EXPORT=${CV_BENCH_EXPORT:-build/release/cli/corvane-export}
ROOT=build/bench-libs/merged-calendar-$FILES
/usr/bin/python3 - "$EXPORT" "$ROOT" "$FILES" <<'PY'
import os, shutil, subprocess, sys, time

tool, root, files = sys.argv[1], sys.argv[2], int(sys.argv[3])


def make(src, method_every):
    if os.path.isdir(src):
        return
    os.makedirs(src)
    for i in range(files):
        method = "METHOD:PUBLISH\r\n" if method_every and i % method_every == 0 else ""
        text = ("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//bench//EN\r\n" + method +
                f"BEGIN:VEVENT\r\nUID:event-{i}@bench\r\nDTSTAMP:20240101T000000Z\r\n"
                f"DTSTART:20240102T{i % 24:02d}0000Z\r\nSUMMARY:Event number {i}\r\n"
                "DESCRIPTION:" + "x" * 1200 + "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n")
        with open(os.path.join(src, f"event-{i:06d}.ics"), "w", newline="") as f:
            f.write(text)


def written_bytes(pid):
    # Read while the finished process is still unreaped, so its own count is there.
    os.waitid(os.P_PID, pid, os.WEXITED | os.WNOWAIT)
    with open(f"/proc/{pid}/io") as f:
        io = dict(line.split(": ") for line in f.read().splitlines())
    return int(io["wchar"])


rows = []
for name, every in (("plain", 0), ("half METHOD", 2)):
    src = os.path.join(root, name.replace(" ", "-"))
    make(src, every)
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
    rows.append((name, elapsed, wchar, size))

print(f"{files} calendar files into one Calendar.ics (mailbox archive)")
print(f"{'sources':<12} {'time s':>8} {'bytes written':>14} {'Calendar.ics':>13}")
for name, elapsed, wchar, size in rows:
    print(f"{name:<12} {elapsed:8.2f} {wchar:14d} {size:13d}")
(_, t0, w0, _), (_, t1, w1, _) = rows
print(f"ratio half METHOD / plain: time x{t1 / t0:.2f}, bytes written x{w1 / w0:.2f}")
PY
