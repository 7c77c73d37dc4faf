#!/usr/bin/env bash
# Start-up on its own: task-clock and page faults of `PROGRAM --version`, medians of runs pinned
# to one core (perf stat, else /usr/bin/time, which gives CPU time in 10 ms steps only), and the
# smallest address-space limit (`ulimit -v`, found to 250 KB) under which the version prints:
# what the program and its shared libraries map before main. Several programs are paired: each
# round runs every one of them, the order turning from round to round, so a busy spell of a
# shared machine falls on all alike. A measurement, not a test.
#   bench/startup.sh [PROGRAM...]        default build/release/cli/corvane-export
#   CV_BENCH_RUNS=41 CV_BENCH_CORES=2 bench/startup.sh build/compare/*/build/cli/corvane-export build/release/cli/corvane-export
#   bench/startup.sh build/before/corvane-mail-export build/release/app/corvane-mail-export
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
programs=("$@")
count=${#programs[@]}
tmp=$(mktemp -d)
# One run of program number $1 into its file of results.
run_one() {
  local program=${programs[$1]} out="$tmp/$1"
  if ((use_perf)); then
    taskset -c "$CORES" perf stat -e task-clock,page-faults -x, -o "$out.one" "$program" --version >/dev/null
    awk -F, '$3 == "task-clock" { t = $1 } $3 == "page-faults" { f = $1 } END { print t, f }' "$out.one" >>"$out"
  else
    taskset -c "$CORES" /usr/bin/time -f "%U %S %R" -o "$out.one" "$program" --version >/dev/null
    awk '{ print ($1 + $2) * 1000, $3 }' "$out.one" >>"$out"
  fi
}
for ((r = 0; r < RUNS; ++r)); do
  for ((k = 0; k < count; ++k)); do run_one $(((r + k) % count)); done
done
for ((i = 0; i < count; ++i)); do
  printf '%-60s %12.2f %12d %14s\n' "${programs[$i]}" "$(cut -d' ' -f1 "$tmp/$i" | median)" \
    "$(cut -d' ' -f2 "$tmp/$i" | median)" "$(lowest_limit "${programs[$i]}")"
done
rm -rf "$tmp"
echo "(medians of $RUNS runs on core $CORES, $( ((use_perf)) && echo "perf stat" || echo "/usr/bin/time"))"
