#!/usr/bin/env bash
# Whole exports paired in one run: each round copies the library with `cp -r` (for PST followed
# by `sync -f`, as the PST export makes its file durable) and exports it with every build given,
# the order of the builds alternating, all pinned with taskset to one set of cores, for each set
# of cores, library and format. Prints medians (three rounds by default) of wall and CPU seconds
# and peak RSS, the ratios to the copy, build against build, the larger core set against the
# smaller, and library against library. A measurement, not a test: exits 0 either way (non-zero
# only when it cannot generate or export).
#   bench/paired_exports.sh
#   CV_BENCH_BUILDS="base=build/compare/X/build/cli/corvane-export this=build/release/cli/corvane-export"
#   CV_BENCH_CORESETS="0,1 0-5"           the core sets (default: 2 and 6 cores)
#   CV_BENCH_FORMATS="pst mbox eml"       the formats
#   CV_BENCH_LIBS="five many"             generated Apple Mail libraries of 10,010 messages of
#                                         real-world shapes: in 5 mailboxes of 2,002 ("five") and
#                                         in 1,001 mailboxes of 10 ("many"); or NAME=PATH of a
#                                         library folder (holding Mail and Accounts)
#   CV_BENCH_RUNS=3                       rounds
# The raw runs go to build/paired-raw.txt ("library cores format build wall cpu rss"); summarise
# an earlier file again with `bench/paired_exports.sh --summary FILE`.
set -euo pipefail
cd "$(dirname "$0")/.."
summary() {
  /usr/bin/python3 - "$1" <<'PY'
import statistics, sys
from collections import defaultdict
runs = defaultdict(list)
for line in open(sys.argv[1]):
    lib, cores, fmt, build, wall, cpu, rss = line.split()
    runs[(lib, cores, fmt, build)].append((float(wall), float(cpu), int(rss)))
def med(key, i):
    v = [r[i] for r in runs.get(key, [])]
    return statistics.median(v) if v else float("nan")
libs = sorted({k[0] for k in runs}); coresets = sorted({k[1] for k in runs}, key=lambda c: len(c))
fmts = sorted({k[2] for k in runs}); builds = sorted({k[3] for k in runs if k[3] != "cp"})
print("%-6s %-6s %-5s %-6s %8s %8s %8s %8s" % ("lib", "cores", "fmt", "build", "wall s", "cpu s", "MB", "x copy"))
for lib in libs:
    for cores in coresets:
        for fmt in fmts:
            cp = med((lib, cores, fmt, "cp"), 0)
            for b in ["cp"] + builds:
                k = (lib, cores, fmt, b)
                if k not in runs: continue
                print("%-6s %-6s %-5s %-6s %8.3f %8.3f %8.1f %8.2f" % (lib, cores, fmt, b, med(k, 0), med(k, 1),
                      max(r[2] for r in runs[k]) / 1024, med(k, 0) / cp if b != "cp" else 1.0))
if len(builds) == 2:
    a, b = builds
    print("\n%s against %s (wall speed-up: %s wall / %s wall; cpu likewise)" % (b, a, a, b))
    for lib in libs:
        for cores in coresets:
            for fmt in fmts:
                print("  %-6s %-6s %-5s wall x%.2f  cpu x%.2f" % (lib, cores, fmt,
                      med((lib, cores, fmt, a), 0) / med((lib, cores, fmt, b), 0),
                      med((lib, cores, fmt, a), 1) / med((lib, cores, fmt, b), 1)))
if len(coresets) == 2:
    small, large = coresets
    print("\n%s cores against %s, same build (wall ratio %s/%s; cpu ratio)" % (large, small, large, small))
    for lib in libs:
        for fmt in fmts:
            for b in builds:
                print("  %-6s %-5s %-6s wall %.2f  cpu %.2f" % (lib, fmt, b,
                      med((lib, large, fmt, b), 0) / med((lib, small, fmt, b), 0),
                      med((lib, large, fmt, b), 1) / med((lib, small, fmt, b), 1)))
if len(libs) == 2:
    y, x = libs  # sorted: "five" before "many"; the many-mailbox library against the other
    print("\n%s against %s (wall ratio; peak MB of each)" % (x, y))
    for cores in coresets:
        for fmt in fmts:
            for b in builds:
                kx, ky = (x, cores, fmt, b), (y, cores, fmt, b)
                if kx in runs and ky in runs:
                    print("  %-6s %-5s %-6s wall %.2f  MB %.1f against %.1f" % (cores, fmt, b, med(kx, 0) / med(ky, 0),
                          max(r[2] for r in runs[kx]) / 1024, max(r[2] for r in runs[ky]) / 1024))
PY
}
if [ "${1:-}" = --summary ]; then summary "$2"; exit 0; fi

BUILDS=${CV_BENCH_BUILDS:-"this=build/release/cli/corvane-export"}
CORESETS=${CV_BENCH_CORESETS:-"0,1 0-5"}
FORMATS=${CV_BENCH_FORMATS:-"pst mbox eml"}
LIBS=${CV_BENCH_LIBS:-"five many"}
RUNS=${CV_BENCH_RUNS:-3}
RAW=${CV_BENCH_RAW:-build/paired-raw.txt}

declare -A LIBPATH
for l in $LIBS; do
  case "$l" in
    *=*) LIBPATH[${l%%=*}]=${l#*=} ;;
    five | many)
      boxes=5; [ "$l" = many ] && boxes=1001
      dir=build/bench-libs/shapes-box$boxes-10010
      if [ ! -f "$dir/.complete" ]; then
        rm -rf "$dir"
        /usr/bin/python3 tools/generators/applemail_gen.py "$dir" --scale 10010 --mailboxes "$boxes" --shapes >/dev/null
        touch "$dir/.complete"
      fi
      LIBPATH[$l]=$dir/scale/Library ;;
    *) echo "paired_exports.sh: unknown library $l" >&2; exit 2 ;;
  esac
done
for b in $BUILDS; do
  [ -x "${b#*=}" ] || { echo "paired_exports.sh: no ${b#*=}" >&2; exit 1; }
done

WORK=$(mktemp -d -p build paired-work.XXXXXX)
trap 'rm -rf "$WORK"' EXIT
: >"$RAW"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
# One timed command pinned to CORES: "wall cpu rss" (seconds, seconds, KiB).
timed() {
  local cores=$1 t0 t1 status=0
  shift
  t0=$(date +%s%N)
  taskset -c "$cores" /usr/bin/time -f "%U %S %M" -o "$WORK/time" "$@" >"$WORK/log" 2>&1 || status=$?
  t1=$(date +%s%N)
  # An export ends 0, or 3 with warnings; anything else is no measurement.
  if [ "$status" -ne 0 ] && [ "$status" -ne 3 ]; then
    echo "paired_exports.sh: $* failed ($status):" >&2
    tail -20 "$WORK/log" >&2
    exit 1
  fi
  echo "$(echo "($t1 - $t0) / 1000000000" | bc -l | xargs printf '%.3f') $(awk '{ printf "%.3f %d", $1 + $2, $3 }' "$WORK/time")"
}
for l in $LIBS; do
  name=${l%%=*}
  lib=${LIBPATH[$name]}
  for cores in $CORESETS; do
    for f in $FORMATS; do
      for ((r = 1; r <= RUNS; ++r)); do
        rm -rf "$WORK/copy"
        if [ "$f" = pst ]; then
          echo "$name $cores $f cp $(timed "$cores" sh -c 'cp -r "$1" "$2" && sync -f "$2"' sh "$lib" "$WORK/copy")" >>"$RAW"
        else
          echo "$name $cores $f cp $(timed "$cores" cp -r "$lib" "$WORK/copy")" >>"$RAW"
        fi
        rm -rf "$WORK/copy"
        order=$BUILDS
        ((r % 2)) || order=$(echo "$BUILDS" | tr ' ' '\n' | tac | tr '\n' ' ')
        for b in $order; do
          mkdir -p "$WORK/out"
          echo "$name $cores $f ${b%%=*} $(timed "$cores" "${b#*=}" --source "$lib/Mail" --accounts "$lib/Accounts" \
            --format "$f" --out "$WORK/out" --quiet)" >>"$RAW"
          rm -rf "$WORK/out"
        done
      done
    done
  done
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
summary "$RAW"
echo "(medians of $RUNS rounds; raw runs in $RAW)"
