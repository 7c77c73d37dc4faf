#!/usr/bin/env bash
# Release build of the engine, the command-line fronts and the application.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${CV_RELEASE_BUILD_DIR:-build/release}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCV_BUILD_TESTS=OFF "$@" >/dev/null
cmake --build "$BUILD" -j"${CV_JOBS:-$(nproc)}"
