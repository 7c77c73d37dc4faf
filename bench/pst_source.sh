#!/usr/bin/env bash
# PST files as a source: `corvane-export --source X.pst --format eml` beside `readpst -e -j 0`
# on the same PST (made by our own exporter from a generated library), paired in one run, and
# the peak memory of the PST source as the PST grows. A measurement, not a test: exits 0 either
# way (non-zero only when it cannot build, generate or export at all).
#   bench/pst_source.sh                     pairs on 10000 messages; RSS over 1000 4000 16000 64000
#   CV_BENCH_PAIR=4000 CV_BENCH_SCALES="1000 4000" CV_BENCH_ROUNDS=3 bench/pst_source.sh
#   CV_BENCH_BASE=build/compare/<commit>/build/cli/corvane-export   also pairs a previous build
# Pin it (taskset -c 2,3 bash bench/pst_source.sh): CPU seconds (user + system) are the figure
# to trust on a shared machine, wall seconds follow the load.
set -euo pipefail
cd "$(dirname "$0")/.."
PAIR=${CV_BENCH_PAIR:-10000}
SCALES=${CV_BENCH_SCALES:-"1000 4000 16000 64000"}
ROUNDS=${CV_BENCH_ROUNDS:-3}
RSS_SLACK_MB=30   # allowed growth of peak RSS, smallest to largest PST

if [ "${CV_BENCH_SKIP_BUILD:-0}" != 1 ]; then
  bash scripts/build-release.sh
fi
EXPORT=build/release/cli/corvane-export
LIBS=build/bench-libs
PSTS=build/bench-psts
mkdir -p "$LIBS" "$PSTS"
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

# The PST of n messages: the generated library of that size exported to PST, both cached.
pst_of() {
  local n=$1
  if [ ! -f "$LIBS/plain-$n/.complete" ]; then
    rm -rf "${LIBS:?}/plain-$n"
    /usr/bin/python3 tools/generators/applemail_gen.py "$LIBS/plain-$n" --scale "$n" >/dev/null
    touch "$LIBS/plain-$n/.complete"
  fi
  if [ ! -f "$PSTS/$n.pst" ]; then
    local lib="$LIBS/plain-$n/scale/Library" out="$WORK/make-$n"
    "$EXPORT" --source "$lib/Mail" --accounts "$lib/Accounts" --format pst --out "$out" --quiet >/dev/null
    mv "$out/Apple Mail Export/Apple Mail Export.pst" "$PSTS/$n.pst.part"
    mv "$PSTS/$n.pst.part" "$PSTS/$n.pst"
    rm -rf "$out"
  fi
  echo "$PSTS/$n.pst"
}

# Wall seconds, peak RSS (kB) and CPU seconds (user + system, in hundredths) of one command, its
# output folder made afresh. The wall time is taken in nanoseconds around it (time's own is in
# hundredths, coarse beside a small PST).
measure() {
  local out=$1
  shift
  rm -rf "$out"
  mkdir -p "$out"
  local start end
  start=$(date +%s%N)
  if ! /usr/bin/time -v -o "$WORK/time" "$@" >"$WORK/log" 2>&1; then
    echo "failed: $*" >&2
    tail -20 "$WORK/log" >&2
    exit 1
  fi
  end=$(date +%s%N)
  local rss cpu
  rss=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$WORK/time")
  cpu=$(awk -F': ' '/User time|System time/ { t += $2 } END { printf "%.2f", t }' "$WORK/time")
  echo "$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.4f", (b - a) / 1e9 }') $rss $cpu"
  rm -rf "$out"
}

pst=$(pst_of "$PAIR")
BASE=${CV_BENCH_BASE:-}
echo "paired on $pst ($(du -h "$pst" | cut -f1)), $ROUNDS rounds, alternating:"
printf "%-6s %-22s %9s %8s %12s\n" round tool seconds "CPU s" "peak RSS MB"
: >"$WORK/pairs"
row() { printf "%-6s %-22s %9.3f %8.2f %12.1f\n" "$1" "$2" "$(echo "$3" | cut -d' ' -f1)" \
  "$(echo "$3" | cut -d' ' -f3)" "$(echo "$3" | awk '{ print $2 / 1024 }')"; }
for r in $(seq "$ROUNDS"); do
  ours=$(measure "$WORK/ours" "$EXPORT" --source "$pst" --format eml --out "$WORK/ours" --quiet)
  theirs=$(measure "$WORK/theirs" readpst -e -j 0 -q -o "$WORK/theirs" "$pst")
  base="0 0 0"
  [ -n "$BASE" ] && base=$(measure "$WORK/base" "$BASE" --source "$pst" --format eml --out "$WORK/base" --quiet)
  echo "$ours $theirs $base" >>"$WORK/pairs"
  row "$r" "corvane-export eml" "$ours"
  row "$r" "readpst -e -j 0" "$theirs"
  [ -n "$BASE" ] && row "$r" "base eml" "$base"
done
# Medians: one round slowed by another program's burst does not move them.
awk -v base="$BASE" 'function med(v, n,  i, j, t) { for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++)
    if (v[j] < v[i]) { t = v[i]; v[i] = v[j]; v[j] = t }; return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2 }
  { n++; ow[n] = $1; oc[n] = $3; tw[n] = $4; tc[n] = $6; bw[n] = $7; bc[n] = $9 }
  END {
    a = med(ow, n); ac = med(oc, n); b = med(tw, n); bcpu = med(tc, n)
    printf "\nmedians of %d rounds: corvane-export %.3f s, %.2f CPU s; readpst %.3f s, %.2f CPU s\n", n, a, ac, b, bcpu
    printf "ours/readpst: wall x%.2f (%s), CPU x%.2f (%s)\n", a / b, (a <= b ? "at least as fast" : "SLOWER"),
           (bcpu > 0 ? ac / bcpu : 0), (ac <= bcpu ? "within its CPU" : "MORE CPU")
    if (base != "") printf "ours/base: wall x%.2f, CPU x%.2f (base %.3f s, %.2f CPU s)\n",
           a / med(bw, n), ac / med(bc, n), med(bw, n), med(bc, n)
  }' "$WORK/pairs"

echo
echo "peak memory of corvane-export --source X.pst --format eml:"
printf "%-9s %12s %9s %12s\n" messages "PST bytes" seconds "peak RSS MB"
: >"$WORK/rss"
for n in $SCALES; do
  p=$(pst_of "$n")
  m=$(measure "$WORK/ours" "$EXPORT" --source "$p" --format eml --out "$WORK/ours" --quiet)
  echo "$n $(stat -c %s "$p") $m" | tee -a "$WORK/rss" |
    awk '{ printf "%-9d %12d %9.2f %12.1f\n", $1, $2, $3, $4 / 1024 }'
done
awk -v slack="$RSS_SLACK_MB" 'NR == 1 { n0 = $1; r0 = $4 } { n1 = $1; r1 = $4 } END {
  g = (r1 - r0) / 1024
  printf "\n%d -> %d messages: peak RSS %+.1f MB (limit +%d MB): %s\n", n0, n1, g, slack, g <= slack ? "flat" : "GROWS" }' "$WORK/rss"
exit 0
