#!/usr/bin/env bash
# The main job: installs what is missing, builds the release binaries and runs the
# engine over the project's own sample data, writing into ./out.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build-release.sh
OUT=${1:-out}
mkdir -p "$OUT"
# Until the export pipeline exists: compress the project's own sources through the
# engine's zstd filter and write an export log beside them.
build/release/tools/corvane-dev demo "$OUT"
