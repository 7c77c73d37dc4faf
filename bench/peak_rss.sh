# Sourced by the large-file benchmarks: exports SRC once per format with EXPORT under
# /usr/bin/time and prints a row per format: peak resident memory in MiB, that peak as a multiple
# of the file's SIZE bytes, and the wall time.
#   peak_rss_table EXPORT SRC SIZE FORMAT...
peak_rss_table() {
  local export=$1 src=$2 size=$3 fmt out log rss wall
  shift 3
  printf '%-10s %10s %10s %8s\n' format "peak MiB" "x file" seconds
  for fmt in "$@"; do
    out=$(mktemp -d)
    log=$(mktemp)
    /usr/bin/time -v "$export" --source "$src" --format "$fmt" --out "$out" --quiet >/dev/null 2>"$log" || true
    rss=$(awk -F: '/Maximum resident set size/ {gsub(/ /, "", $2); print $2}' "$log")
    wall=$(awk '/Elapsed \(wall clock\)/ {print $NF}' "$log")
    printf '%-10s %10.0f %10.2f %8s\n' "$fmt" "$(echo "$rss / 1024" | bc -l)" "$(echo "$rss * 1024 / $size" | bc -l)" "$wall"
    rm -rf "$out" "$log"
  done
}
