#!/usr/bin/env bash
# Times whole exports of generated Apple Mail libraries of growing size and reports whether
# time per byte and peak memory stay flat. A measurement, not a test: exits 0 either way
# (non-zero only when it cannot build, generate or export at all).
#   bench/export_scaling.sh                 sizes 1000 4000 16000, formats applemail mbox eml pst
#   CV_BENCH_SCALES="1000 8000" CV_BENCH_FORMATS="mbox" bench/export_scaling.sh
set -euo pipefail
cd "$(dirname "$0")/.."
SCALES=${CV_BENCH_SCALES:-"1000 4000 16000"}
FORMATS=${CV_BENCH_FORMATS:-"applemail mbox eml pst"}
TIME_FACTOR=1.5   # allowed growth of seconds per byte, smallest to largest library
RSS_SLACK_MB=30   # allowed growth of peak RSS, smallest to largest library

if [ "${CV_BENCH_SKIP_BUILD:-0}" != 1 ]; then
  bash scripts/build-release.sh -DCV_BUILD_BENCH=ON
fi
EXPORT=build/release/cli/corvane-export
LIBS=build/bench-libs
mkdir -p "$LIBS"

for n in $SCALES; do
  # Generated once and cached; a half-written library (interrupted run) is made again.
  if [ ! -f "$LIBS/$n/.complete" ]; then
    rm -rf "${LIBS:?}/$n"
    /usr/bin/python3 tests/fixtures/applemail_gen.py "$LIBS/$n" --scale "$n" >/dev/null
    touch "$LIBS/$n/.complete"
  fi
done

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
RESULTS="$WORK/results"
: >"$RESULTS"

for f in $FORMATS; do
  for n in $SCALES; do
    lib="$LIBS/$n/scale/Library"
    bytes=$(du -sb "$lib/Mail" | cut -f1)
    out="$WORK/out-$f-$n"
    mkdir -p "$out"
    if ! /usr/bin/time -v -o "$WORK/time" "$EXPORT" --source "$lib/Mail" --accounts "$lib/Accounts" \
         --format "$f" --out "$out" --quiet >"$WORK/log" 2>&1; then
      echo "export of $n messages as $f failed:" >&2
      tail -20 "$WORK/log" >&2
      exit 1
    fi
    wall=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$WORK/time")
    rss=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$WORK/time")
    secs=$(echo "$wall" | awk -F: '{ s = 0; for (i = 1; i <= NF; ++i) s = s * 60 + $i; print s }')
    echo "$f $n $bytes $secs $rss" >>"$RESULTS"
    rm -rf "$out"
  done
done

awk -v tf="$TIME_FACTOR" -v slack="$RSS_SLACK_MB" '
  function mb(b) { return b / 1048576 }
  BEGIN {
    printf "%-10s %9s %12s %9s %9s %12s\n", "format", "messages", "lib bytes", "seconds", "MB/s", "peak RSS MB"
  }
  {
    f = $1; n = $2; bytes = $3; secs = $4; rss = $5
    rate = secs > 0 ? mb(bytes) / secs : 0
    printf "%-10s %9d %12d %9.2f %9.1f %12.1f\n", f, n, bytes, secs, rate, rss / 1024
    if (!(f in first)) { order[++nf] = f; first[f] = 1; s_spb[f] = secs / bytes; s_rss[f] = rss / 1024; s_n[f] = n }
    l_spb[f] = secs / bytes; l_rss[f] = rss / 1024; l_n[f] = n
  }
  END {
    print ""
    for (i = 1; i <= nf; ++i) {
      f = order[i]
      ratio = s_spb[f] > 0 ? l_spb[f] / s_spb[f] : 0
      growth = l_rss[f] - s_rss[f]
      tv = ratio <= tf ? "linear" : "SLOWER THAN LINEAR"
      mv = growth <= slack ? "flat" : "GROWS"
      printf "%-10s %d -> %d messages: time per byte x%.2f (limit x%.1f): %s; peak RSS %+.1f MB (limit +%d MB): %s\n",
             f, s_n[f], l_n[f], ratio, tf, tv, growth, slack, mv
    }
  }' "$RESULTS"
exit 0
