#!/usr/bin/env bash
# Start-up on its own: task-clock and page faults of `PROGRAM --version`, medians of runs pinned
# to one core (perf stat, else /usr/bin/time, which gives CPU time in 10 ms steps only), and the
# smallest address-space limit (`ulimit -v`, found to 250 KB) under which the version prints:
# what the program and its shared libraries map before main. A measurement, not a test.
#   bench/startup.sh [PROGRAM...]        default build/release/cli/corvane-export
#   CV_BENCH_RUNS=41 CV_BENCH_CORES=2 bench/startup.sh build/compare/*/build/cli/corvane-export build/release/cli/corvane-export
set -euo pipefail
cd "$(dirname "$0")/.."
RUNS=${CV_BENCH_RUNS:-41}
CORES=${CV_BENCH_CORES:-2}
[ $# -gt 0 ] || set -- build/release/cli/corvane-export
use_perf=0
perf stat -e task-clock,page-faults -x, -o /dev/null true 2>/dev/null && use_perf=1
# The smallest limit in KB under which `PROGRAM --version` prints, halving the interval between
# a limit that fails and one that prints; ">MAX" when even MAX does not do.
lowest_limit() {
  local lo=20000 hi=400000 mid
  (ulimit -v "$hi" && exec "$1" --version) >/dev/null 2>&1 || { echo ">$hi"; return; }
  while ((hi - lo > 250)); do
    mid=$(((lo + hi) / 2))
    if (ulimit -v "$mid" && exec "$1" --version) >/dev/null 2>&1; then hi=$mid; else lo=$mid; fi
  done
  echo "$hi"
}
median() { sort -n | awk '{ a[NR] = $1 } END { print NR % 2 ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }
printf '%-60s %12s %12s %14s\n' program "task-clock ms" "page faults" "lowest -v KB"
for program in "$@"; do
  tmp=$(mktemp)
  for ((r = 0; r < RUNS; ++r)); do
    if ((use_perf)); then
      taskset -c "$CORES" perf stat -e task-clock,page-faults -x, -o "$tmp.one" "$program" --version >/dev/null
      awk -F, '$3 == "task-clock" { t = $1 } $3 == "page-faults" { f = $1 } END { print t, f }' "$tmp.one" >>"$tmp"
    else
      taskset -c "$CORES" /usr/bin/time -f "%U %S %R" -o "$tmp.one" "$program" --version >/dev/null
      awk '{ print ($1 + $2) * 1000, $3 }' "$tmp.one" >>"$tmp"
    fi
  done
  printf '%-60s %12.2f %12d %14s\n' "$program" "$(cut -d' ' -f1 "$tmp" | median)" "$(cut -d' ' -f2 "$tmp" | median)" \
    "$(lowest_limit "$program")"
  rm -f "$tmp" "$tmp.one"
done
echo "(medians of $RUNS runs on core $CORES, $( ((use_perf)) && echo "perf stat" || echo "/usr/bin/time"))"
