#!/usr/bin/env bash
# The main job: installs what is missing, builds the release binaries, generates the sample
# Apple Mail library into ./sample when it is not there yet, and exports it with
# corvane-export into ./out, as Outlook PST files by default.
#   scripts/run-sample.sh [pst|applemail|mbox|eml|eml-thunderbird] [OUT]   (default: pst out)
set -euo pipefail
cd "$(dirname "$0")/.."
FORMAT=${1:-pst}
OUT=${2:-out}
bash scripts/setup.sh
bash scripts/build-release.sh
LIBRARY=sample/sample/Library/Mail
if [ ! -d "$LIBRARY" ]; then
  /usr/bin/python3 tools/generators/applemail_gen.py sample --sample >/dev/null
fi
# Prints a short summary: the counts, the output folder and the log's path (--report: the whole report).
# The sample holds a message Apple Mail never downloaded: its placeholder makes the run end
# "completed with warnings" (3), which is the expected outcome here.
status=0
build/release/cli/corvane-export --source "$LIBRARY" --accounts sample/sample/Library/Accounts \
  --format "$FORMAT" --out "$OUT" || status=$?
if [ "$status" -ne 0 ] && [ "$status" -ne 3 ]; then exit "$status"; fi
