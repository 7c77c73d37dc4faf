#!/usr/bin/env bash
# Long libFuzzer runs: each target until 1,000,000 executions or SECONDS seconds, whichever
# comes first, at most PARALLEL targets at once, niced. Seeds: the corpus in the tree plus
# the real sample files of ../shared/fixtures when present (read, never copied into the tree).
#
#   tests/fuzz/run-long.sh [-b FUZZ_BUILD] [-o OUT] [-t SECONDS] [-p PARALLEL] [TARGET...]
#
# Defaults: build/fuzz, OUT=build/fuzz/long, 1200 s, 3 at once, every target that is built.
# Each target leaves OUT/<target>.log and, for a finding, OUT/<target>-crash-* (or -timeout-,
# -oom-, -leak-); the summary at the end gives executions, seconds and findings per target.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$root/build/fuzz out="" seconds=1200 parallel=3
while getopts "b:o:t:p:" opt; do
  case $opt in
    b) build=$OPTARG ;; o) out=$OPTARG ;; t) seconds=$OPTARG ;; p) parallel=$OPTARG ;;
    *) sed -n '2,12p' "$0"; exit 64 ;;
  esac
done
shift $((OPTIND - 1))
out=${out:-$build/long}
mkdir -p "$out"
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for bin in "$build"/tests/fuzz/*_fuzz; do [ -x "$bin" ] && targets+=("$(basename "$bin" _fuzz)"); done
fi
fixtures=$root/../shared/fixtures

# Extra seeds from the real samples, per target, into $1.
real_seeds() {
  local target=$1 dir=$2
  [ -d "$fixtures" ] || return 0
  mkdir -p "$dir"
  case $target in
    pst | pst_source) cp "$fixtures"/pst/*.pst "$dir"/ 2>/dev/null ;;
    emlx) cp "$fixtures"/emlx/Messages/*.emlx "$dir"/ 2>/dev/null ;;
    mime_to_pst | mbox | property_list | header_text)
      # The message (or the trailer) of each real .emlx.
      /usr/bin/python3 - "$target" "$dir" "$fixtures"/emlx/Messages/*.emlx <<'PY'
import os, sys
target, out = sys.argv[1], sys.argv[2]
for path in sys.argv[3:]:
    data = open(path, "rb").read()
    line, _, rest = data.partition(b"\n")
    try:
        count = int(line.strip())
    except ValueError:
        continue
    mime, trailer = rest[:count], rest[count:]
    name = os.path.basename(path)
    if target == "property_list":
        part = trailer
    elif target == "mbox":
        part = b"From - Mon Dec  7 10:00:00 2026\n" + mime.replace(b"\r\n", b"\n") + b"\n"
    elif target == "header_text":
        part = mime.split(b"\n\n", 1)[0]
    else:
        part = mime
    open(os.path.join(out, name), "wb").write(part)
PY
      ;;
  esac
}

run_one() {
  local target=$1 bin=$build/tests/fuzz/${1}_fuzz
  local scratch
  scratch=$(mktemp -d "${TMPDIR:-/tmp}/cv-long-$target.XXXXXX")
  mkdir -p "$scratch/corpus" "$scratch/tmp"
  [ -d "$here/corpus/$target" ] && cp -R "$here/corpus/$target"/. "$scratch/corpus/"
  real_seeds "$target" "$scratch/real"
  local dirs=("$scratch/corpus")
  [ -d "$scratch/real" ] && dirs+=("$scratch/real")
  local start=$SECONDS
  TMPDIR=$scratch/tmp nice -n 15 "$bin" -runs=1000000 -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2560 \
    -print_final_stats=1 -artifact_prefix="$out/$target-" "${dirs[@]}" >"$out/$target.log" 2>&1
  local status=$?
  echo "$((SECONDS - start))" >"$out/$target.seconds"
  echo "$status" >"$out/$target.status"
  rm -rf "$scratch"
}

running=0
for t in "${targets[@]}"; do
  if [ ! -x "$build/tests/fuzz/${t}_fuzz" ]; then
    echo "no target $t in $build/tests/fuzz" >&2
    continue
  fi
  if [ "$running" -ge "$parallel" ]; then
    wait -n
    running=$((running - 1))
  fi
  echo "started $t" >&2
  run_one "$t" &
  running=$((running + 1))
done
wait

printf "%-14s %12s %8s %s\n" target executions seconds findings
for t in "${targets[@]}"; do
  [ -f "$out/$t.status" ] || continue
  execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$out/$t.log" | grep -o '[0-9]*$' | tail -1)
  findings=$(find "$out" -maxdepth 1 -name "$t-*" | wc -l)
  printf "%-14s %12s %8s %s (exit %s)\n" "$t" "${execs:-?}" "$(cat "$out/$t.seconds")" "$findings" "$(cat "$out/$t.status")"
done
