#!/usr/bin/env bash
# What a round cost: whole exports by the release build of this tree against the release build
# of an earlier commit, paired on one machine, both pinned to the same cores, each run into a
# fresh folder. A measurement, not a test: exits 0 either way (non-zero only when it cannot
# build, generate or export).
#   bench/compare_release.sh BASE_COMMIT
#   CV_BENCH_FORMATS="pst mbox" CV_BENCH_RUNS=5 bench/compare_release.sh 9999244
#   CV_BENCH_LIBRARY=shapes|mixed|plain   the generated library (default shapes)
#   CV_BENCH_SCALE=10000                  its messages
#   CV_BENCH_CORES=0,1                    the cores both builds are pinned to
#   CV_BENCH_SKIP_BUILD=1                 reuse build/release as it is
#
# The earlier commit is built once into build/compare/SHA (only corvane-export, release, from
# `git archive` of the commit, so the working tree is not touched) and kept for later calls.
# Runs alternate which build goes first. It prints per format the medians of wall and CPU
# seconds (user + system) of both builds, the ratios this/base, and the highest peak RSS, with
# the machine's load before and after.
set -euo pipefail
cd "$(dirname "$0")/.."
[ $# -eq 1 ] || { echo "usage: bench/compare_release.sh BASE_COMMIT" >&2; exit 2; }
BASE=$(git rev-parse --verify "$1^{commit}")
SHORT=${BASE:0:10}
FORMATS=${CV_BENCH_FORMATS:-"pst mbox eml applemail"}
RUNS=${CV_BENCH_RUNS:-5}
SCALE=${CV_BENCH_SCALE:-10000}
KIND=${CV_BENCH_LIBRARY:-shapes}
CORES=${CV_BENCH_CORES:-0,1}
case "$KIND" in
  mixed) GEN_FLAGS=--mixed ;;
  plain) GEN_FLAGS= ;;
  shapes) GEN_FLAGS=--shapes ;;
  *) echo "CV_BENCH_LIBRARY must be mixed, plain or shapes" >&2; exit 2 ;;
esac

BASE_DIR=build/compare/$SHORT
BASE_EXPORT=$BASE_DIR/build/cli/corvane-export
if [ ! -x "$BASE_EXPORT" ]; then
  rm -rf "$BASE_DIR"
  mkdir -p "$BASE_DIR/src"
  git archive "$BASE" | tar -x -C "$BASE_DIR/src"
  cmake -S "$BASE_DIR/src" -B "$BASE_DIR/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCV_BUILD_TESTS=OFF \
    -DCV_BUILD_APP=OFF >/dev/null
  cmake --build "$BASE_DIR/build" -j"${CV_JOBS:-$(nproc)}" --target corvane-export
fi
if [ "${CV_BENCH_SKIP_BUILD:-0}" != 1 ]; then
  bash scripts/build-release.sh
fi
THIS_EXPORT=build/release/cli/corvane-export

LIB=build/bench-libs/$KIND-$SCALE
if [ ! -f "$LIB/.complete" ]; then
  rm -rf "$LIB"
  /usr/bin/python3 tools/generators/applemail_gen.py "$LIB" --scale "$SCALE" $GEN_FLAGS >/dev/null
  touch "$LIB/.complete"
fi
lib="$LIB/scale/Library"

WORK=$(mktemp -d -p build compare-work.XXXXXX)
trap 'rm -rf "$WORK"' EXIT
RAW=${CV_BENCH_RAW:-build/compare-raw.txt}
: >"$RAW"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg); base $SHORT, this $(git rev-parse --short=10 HEAD)$(git diff --quiet HEAD || echo '+changes'); $KIND-$SCALE; cores $CORES"

# One export: wall nanoseconds, CPU seconds and peak RSS KiB appended to the raw file as
# "format build wall cpu rss".
run() {
  local which=$1 tool=$2 fmt=$3 out="$WORK/out" status=0 t0 t1
  mkdir -p "$out"
  t0=$(date +%s%N)
  taskset -c "$CORES" /usr/bin/time -f "%U %S %M" -o "$WORK/time" "$tool" --source "$lib/Mail" \
    --accounts "$lib/Accounts" --format "$fmt" --out "$out" --quiet >"$WORK/log" 2>&1 || status=$?
  t1=$(date +%s%N)
  if [ "$status" -ne 0 ]; then
    echo "export as $fmt by the $which build failed ($status):" >&2
    tail -20 "$WORK/log" >&2
    exit 1
  fi
  rm -rf "$out"
  echo "$fmt $which $(((t1 - t0) / 1000)) $(awk '{ printf "%.3f %d", $1 + $2, $3 }' "$WORK/time")" >>"$RAW"
}

for f in $FORMATS; do
  for ((r = 1; r <= RUNS; ++r)); do
    if ((r % 2)); then run base "$BASE_EXPORT" "$f"; run this "$THIS_EXPORT" "$f"
    else run this "$THIS_EXPORT" "$f"; run base "$BASE_EXPORT" "$f"; fi
  done
done

echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-10s %9s %9s %7s %8s %8s %7s %8s %8s\n' format "base s" "this s" "wall x" "base cpu" "this cpu" "cpu x" "base MB" "this MB"
for f in $FORMATS; do
  awk -v f="$f" '
    function median(a, k,   i, j, t) {
      for (i = 2; i <= k; ++i) { t = a[i]; for (j = i - 1; j >= 1 && a[j] > t; --j) a[j + 1] = a[j]; a[j + 1] = t }
      return k % 2 ? a[(k + 1) / 2] : (a[k / 2] + a[k / 2 + 1]) / 2
    }
    $1 == f { n[$2]++; wall[$2, n[$2]] = $3 / 1e6; cpu[$2, n[$2]] = $4; if ($5 > rss[$2]) rss[$2] = $5 }
    END {
      for (b = 0; b < 2; ++b) {
        w = b ? "this" : "base"
        for (i = 1; i <= n[w]; ++i) { ww[i] = wall[w, i]; cc[i] = cpu[w, i] }
        mw[w] = median(ww, n[w]); mc[w] = median(cc, n[w])
      }
      wx = mw["base"] > 0 ? mw["this"] / mw["base"] : 0
      cx = mc["base"] > 0 ? mc["this"] / mc["base"] : 0
      printf "%-10s %9.3f %9.3f %7.3f %8.3f %8.3f %7.3f %8.1f %8.1f\n", f, mw["base"], mw["this"], wx,
             mc["base"], mc["this"], cx, rss["base"] / 1024, rss["this"] / 1024
    }' "$RAW"
done
echo "(medians of $RUNS paired runs; raw runs in $RAW)"
