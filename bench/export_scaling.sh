#!/usr/bin/env bash
# Times whole exports of generated Apple Mail libraries of growing size against `cp -r` of the
# same library, measured in the same run, and reports whether the exports stay close to the
# cost of copying, whether time per byte and peak memory stay flat. A measurement, not a test:
# exits 0 either way (non-zero only when it cannot build, generate or export at all).
#   bench/export_scaling.sh                 sizes 1000 10000, formats applemail mbox eml pst
#   CV_BENCH_SCALES="1000 10000 100000" CV_BENCH_FORMATS="mbox pst" bench/export_scaling.sh
#   CV_BENCH_RUNS=5 bench/export_scaling.sh  paired runs per format and size (default 3)
#   CV_BENCH_LIBRARY=plain bench/export_scaling.sh   small text messages only (default: mixed,
#                                            every eighth message with an attachment of up to 3 MB)
#   CV_BENCH_LIBRARY=shapes bench/export_scaling.sh  messages of real-world shapes (HTML with inline
#                                            images, alternatives, attachments, eight charsets, S/MIME,
#                                            delivery reports, forwards; one of each over 1 MB)
#
# The machine may be shared, so absolute seconds say little: each run times `cp -r` of the
# library and then the export, back to back, and the table reports the median of the
# per-run ratios export / copy.
set -euo pipefail
cd "$(dirname "$0")/.."
SCALES=${CV_BENCH_SCALES:-"1000 10000"}
FORMATS=${CV_BENCH_FORMATS:-"applemail mbox eml pst"}
RUNS=${CV_BENCH_RUNS:-3}
GOAL_SIZE=10000    # the library size the ratio goals are judged at (else the largest measured)
TIME_FACTOR=1.3    # allowed growth of seconds per byte, smallest to largest library
RSS_LIMIT_MB=100   # peak RSS limit at every size
declare -A GOAL=([applemail]=3 [mbox]=3 [eml]=3 [eml-thunderbird]=3 [rge]=3 [pst]=5)
# PST of the plain library (small messages, where the costs per message weigh most): at most x3.
[ "${CV_BENCH_LIBRARY:-mixed}" = plain ] && GOAL[pst]=3
# The library of real-world shapes carries the stricter goals the team set: PST x3, MBOX x1.25,
# EML x1.5.
if [ "${CV_BENCH_LIBRARY:-mixed}" = shapes ]; then GOAL[pst]=3; GOAL[mbox]=1.25; GOAL[eml]=1.5; fi

if [ "${CV_BENCH_SKIP_BUILD:-0}" != 1 ]; then
  bash scripts/build-release.sh -DCV_BUILD_BENCH=ON
fi
EXPORT=${CV_BENCH_EXPORT:-build/release/cli/corvane-export}   # another build's binary to compare
LIBS=build/bench-libs
KIND=${CV_BENCH_LIBRARY:-mixed}
case "$KIND" in
  mixed) GEN_FLAGS=--mixed ;;
  plain) GEN_FLAGS= ;;
  shapes) GEN_FLAGS=--shapes ;;
  *) echo "CV_BENCH_LIBRARY must be mixed, plain or shapes" >&2; exit 2 ;;
esac
mkdir -p "$LIBS"

for n in $SCALES; do
  # Generated once and cached; a half-written library (interrupted run) is made again.
  if [ ! -f "$LIBS/$KIND-$n/.complete" ]; then
    rm -rf "${LIBS:?}/$KIND-$n"
    /usr/bin/python3 tools/generators/applemail_gen.py "$LIBS/$KIND-$n" --scale "$n" $GEN_FLAGS >/dev/null
    touch "$LIBS/$KIND-$n/.complete"
  fi
done

WORK=$(mktemp -d -p build bench-work.XXXXXX)
trap 'rm -rf "$WORK"' EXIT
# The raw runs are kept beside the libraries (one line per run: format, messages, bytes, copy
# seconds, export seconds, peak RSS KiB).
RESULTS=${CV_BENCH_RAW:-build/bench-raw.txt}
: >"$RESULTS"

now() { date +%s.%N; }

for f in $FORMATS; do
  for n in $SCALES; do
    lib="$LIBS/$KIND-$n/scale/Library"
    bytes=$(du -sb "$lib/Mail" | cut -f1)
    for ((r = 1; r <= RUNS; ++r)); do
      # The copy first, then the export, both from the same (warm) page cache.
      t0=$(now)
      /usr/bin/time -f "%U %S" -o "$WORK/cptime" cp -r "$lib" "$WORK/copy"
      sync -f "$WORK"
      t1=$(now)
      rm -rf "$WORK/copy"
      out="$WORK/out"
      mkdir -p "$out"
      t2=$(now)
      status=0
      /usr/bin/time -v -o "$WORK/time" "$EXPORT" --source "$lib/Mail" --accounts "$lib/Accounts" \
        --format "$f" --out "$out" --quiet >"$WORK/log" 2>&1 || status=$?
      # 3 is "completed with warnings", which a generated library does not give: anything but 0 failed.
      if [ "$status" -ne 0 ]; then
        echo "export of $n messages as $f failed ($status):" >&2
        tail -20 "$WORK/log" >&2
        exit 1
      fi
      sync -f "$WORK"
      t3=$(now)
      rm -rf "$out"
      rss=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$WORK/time")
      # CPU seconds (user + system) too: on a busy machine they vary less than wall time.
      cpu=$(awk '/User time \(seconds\)|System time \(seconds\)/ { s += $NF } END { print s }' "$WORK/time")
      cpcpu=$(awk '{ print $1 + $2 }' "$WORK/cptime")
      echo "$f $n $bytes $(echo "$t1 - $t0" | bc) $(echo "$t3 - $t2" | bc) $rss $cpcpu $cpu" >>"$RESULTS"
    done
  done
done

# One line per format and size from the paired runs: medians of the copy, the export and the
# per-run ratio, and the highest peak RSS.
sort -k1,1 -k2,2n -s "$RESULTS" | awk '
  function median(a, k,   i, j, t) {
    for (i = 2; i <= k; ++i) { t = a[i]; for (j = i - 1; j >= 1 && a[j] > t; --j) a[j + 1] = a[j]; a[j + 1] = t }
    return k % 2 ? a[(k + 1) / 2] : (a[k / 2] + a[k / 2 + 1]) / 2
  }
  function flush() {
    if (k == 0) return
    printf "%s %d %d %.4f %.4f %.4f %d %.3f %.3f\n", cf, cn, cb, median(cp, k), median(ex, k), median(ra, k), mrss,
           median(cc, k), median(ec, k)
    k = 0; mrss = 0
  }
  {
    if ($1 != cf || $2 != cn) { flush(); cf = $1; cn = $2; cb = $3 }
    ++k; cp[k] = $4; ex[k] = $5; ra[k] = $4 > 0 ? $5 / $4 : 0; cc[k] = $7; ec[k] = $8
    if ($6 > mrss) mrss = $6
  }
  END { flush() }' >"$WORK/summary"

# Report in the order the formats were asked for.
for f in $FORMATS; do grep "^$f " "$WORK/summary" || true; done | awk -v tf="$TIME_FACTOR" -v rl="$RSS_LIMIT_MB" \
    -v gs="$GOAL_SIZE" -v runs="$RUNS" -v kind="$KIND" -v goals="$(for k in "${!GOAL[@]}"; do printf '%s=%s ' "$k" "${GOAL[$k]}"; done)" '
  function mb(b) { return b / 1048576 }
  BEGIN {
    ng = split(goals, g, " ")
    for (i = 1; i <= ng; ++i) { split(g[i], kv, "="); goal[kv[1]] = kv[2] }
    printf "%-10s %9s %12s %9s %9s %9s %9s %12s %9s %9s\n", "format", "messages", "lib bytes", "cp -r s", "export s",
           "x cp -r", "MB/s", "peak RSS MB", "cp cpu s", "exp cpu s"
  }
  {
    f = $1; n = $2; bytes = $3; cps = $4; secs = $5; ratio = $6; rss = $7 / 1024
    printf "%-10s %9d %12d %9.3f %9.3f %9.2f %9.1f %12.1f %9.2f %9.2f\n", f, n, bytes, cps, secs, ratio,
           (secs > 0 ? mb(bytes) / secs : 0), rss, $8, $9
    if (!(f in first)) { order[++nf] = f; first[f] = 1; s_spb[f] = secs / bytes; s_n[f] = n; maxrss[f] = 0 }
    l_spb[f] = secs / bytes; l_n[f] = n
    if (rss > maxrss[f]) { maxrss[f] = rss; maxrss_n[f] = n }
    # The ratio goal is judged at the goal size, else at the largest size measured.
    if (n == gs || !(f in atgoal)) { gr[f] = ratio; gn[f] = n; if (n == gs) atgoal[f] = 1 }
    else if (!atgoal[f] && n > gn[f]) { gr[f] = ratio; gn[f] = n }
  }
  END {
    printf "\n(%s library; median of %d paired runs; ratio = export seconds / cp -r seconds of the same library, wall clock; cpu: user + system)\n\n", kind, runs
    for (i = 1; i <= nf; ++i) {
      f = order[i]
      if (f in goal)
        printf "%-10s %d messages: x%.2f cp -r (goal at most x%s): %s\n", f, gn[f], gr[f], goal[f],
               (gr[f] <= goal[f] ? "met" : "NOT MET")
      printf "%-10s peak RSS at most %.1f MB (at %d messages; limit %d MB): %s\n", f, maxrss[f], maxrss_n[f], rl,
             (maxrss[f] < rl ? "flat" : "TOO HIGH")
      if (l_n[f] != s_n[f]) {
        r = s_spb[f] > 0 ? l_spb[f] / s_spb[f] : 0
        printf "%-10s %d -> %d messages: time per byte x%.2f (limit x%.1f): %s\n", f, s_n[f], l_n[f], r, tf,
               (r <= tf ? "linear" : "SLOWER THAN LINEAR")
      }
    }
  }'
exit 0
