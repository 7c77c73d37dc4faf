#!/usr/bin/env bash
# Time per message into PST as the folder count grows: an EML tree of FOLDERS folders of PER
# messages against one folder of the same number of messages (defaults 5,000 folders of 2, 10,000
# messages), exported back to back in pairs, so that both see the same machine. The goal: the
# time per message with many folders stays within 2x of the one-folder case. A measurement, not a
# test: exits 0 either way (non-zero only when it cannot build, generate or export).
#   bench/folder_count.sh
#   CV_BENCH_FOLDERS=1000 CV_BENCH_RUNS=5 bench/folder_count.sh
#   CV_BENCH_FOLDERS=1000 CV_BENCH_PER=10 bench/folder_count.sh   (1,000 folders of 10)
#   CV_BENCH_CORES=2-7 bench/folder_count.sh                 (pinned with taskset)
#   CV_BENCH_FORMAT=mbox bench/folder_count.sh              (another format)
#   CV_BENCH_SKIP_BUILD=1 bench/folder_count.sh             reuse build/release
#   CV_BENCH_EXPORT=other/corvane-export CV_BENCH_SKIP_BUILD=1 bench/folder_count.sh
set -euo pipefail
cd "$(dirname "$0")/.."
FOLDERS=${CV_BENCH_FOLDERS:-5000}
RUNS=${CV_BENCH_RUNS:-3}
FORMAT=${CV_BENCH_FORMAT:-pst}
PER=${CV_BENCH_PER:-2}
MESSAGES=$((FOLDERS * PER))
PIN=()
[ -n "${CV_BENCH_CORES:-}" ] && PIN=(taskset -c "$CV_BENCH_CORES")
if [ "${CV_BENCH_SKIP_BUILD:-0}" != 1 ]; then
  CV_JOBS=${CV_JOBS:-3} bash scripts/build-release.sh
fi
EXPORT=${CV_BENCH_EXPORT:-build/release/cli/corvane-export}
[ -x "$EXPORT" ] || { echo "folder_count.sh: no $EXPORT" >&2; exit 1; }
MANY=build/bench-libs/folders-$FOLDERS-of-$PER
ONE=build/bench-libs/folder-1-of-$MESSAGES
for spec in "$MANY $FOLDERS $PER" "$ONE 1 $MESSAGES"; do
  set -- $spec
  [ -d "$1" ] && continue
  /usr/bin/python3 - "$1" "$2" "$3" <<'PY'
import os, sys
root, folders, per = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
tmp = root + ".part"
n = 0
for f in range(folders):
    folder = os.path.join(tmp, "Folder %05d" % f)
    os.makedirs(folder)
    for m in range(per):
        n += 1
        with open(os.path.join(folder, "%06d.eml" % m), "w") as out:
            out.write("From: Sender %d <s%d@example.com>\nTo: r@example.com\nSubject: Message %d\n"
                      "Date: Tue, 15 Dec 2026 10:%02d:00 +0000\nMessage-ID: <m%d@example.com>\n"
                      "MIME-Version: 1.0\nContent-Type: text/plain; charset=utf-8\n\n"
                      "Body of message %d, a few lines of text.\nSecond line.\n" % (n, n, n, n % 60, n, n))
os.rename(tmp, root)
PY
done
run() {  # SRC -> wall seconds
  local out log
  out=$(mktemp -d)
  log=$(mktemp)
  # Status 0 or 3 (warnings); anything else is no measurement.
  "${PIN[@]}" /usr/bin/time -f %e "$EXPORT" --source "$1" --format "$FORMAT" --out "$out" --quiet >/dev/null 2>"$log" ||
    [ $? = 3 ] || { echo "folder_count.sh: the export of $1 failed: $(tail -n 3 "$log")" >&2; exit 1; }
  tail -n 1 "$log"
  rm -rf "$out" "$log"
}
printf '%s: %d folders of %d against 1 folder of %d, %d paired runs\n' "$FORMAT" "$FOLDERS" "$PER" "$MESSAGES" "$RUNS"
printf '%-4s %12s %12s %8s\n' run "many (s)" "one (s)" ratio
for i in $(seq 1 "$RUNS"); do
  many=$(run "$MANY")
  one=$(run "$ONE")
  printf '%-4s %12s %12s %8.2f\n' "$i" "$many" "$one" "$(echo "$many / $one" | bc -l)"
done
