#!/usr/bin/env bash
# A short libFuzzer run of one target over its corpus, as the test run does it.
#   run-short.sh FUZZ_BINARY CORPUS_DIR SECONDS
# The corpus is copied to a scratch folder, so the run never grows the corpus in the tree.
# Exit 77 (skipped) when the binary is absent; a finding fails the run and is kept as
# findings/<target>-crash-... in the current folder.
set -uo pipefail
bin=$1 corpus=$2 seconds=$3
if [ ! -x "$bin" ]; then
  echo "skipped: no fuzz build at $bin (scripts/test.sh makes it; needs clang-14)"
  exit 77
fi
name=$(basename "$bin")
scratch=$(mktemp -d "${TMPDIR:-/tmp}/cv-$name.XXXXXX")
mkdir -p "$scratch/corpus" findings
if [ -d "$corpus" ]; then cp -R "$corpus"/. "$scratch/corpus/"; fi
# The engine writes its scratch files below TMPDIR; keep them in the scratch folder.
export TMPDIR=$scratch
# libFuzzer's own exit code for a finding is 77, the code that marks a test skipped: a finding
# must fail the run.
"$bin" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2560 -print_final_stats=1 -error_exitcode=1 \
  -artifact_prefix="$PWD/findings/$name-" "$scratch/corpus"
status=$?
rm -rf "$scratch"
exit $status
