#!/usr/bin/env bash
# Installs what is missing, builds once with AddressSanitizer and UndefinedBehaviorSanitizer
# at -O1 (clang 14), builds the fuzz targets with clang (libFuzzer), and runs every test, among
# them a short run of each fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

BUILD=${CV_TEST_BUILD_DIR:-build/asan}
JOBS=${CV_JOBS:-$(nproc)}
FUZZ_BUILD=$(realpath -m "${CV_FUZZ_BUILD_DIR:-build/fuzz}")
CC=clang-14 CXX=clang++-14 cmake -S . -B "$FUZZ_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCV_FUZZ=ON >/dev/null
cmake --build "$FUZZ_BUILD" -j"$JOBS"
# The test build uses clang as the fuzz build does: with the sanitizers it compiles the engine and
# the tests in about half the time GCC takes. A test build configured earlier with another
# compiler starts afresh: CMake ignores CC/CXX over an existing cache, and when it drops a cache
# for a new compiler itself it keeps none of the options given here (the sanitizers among them).
if [ -f "$BUILD/CMakeCache.txt" ] && ! grep -q '^CMAKE_CXX_COMPILER:[A-Z]*=.*clang++-14$' "$BUILD/CMakeCache.txt"; then
  rm -rf "$BUILD/CMakeCache.txt" "$BUILD/CMakeFiles"
fi
CC=clang-14 CXX=clang++-14 cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCV_SANITIZE=ON \
  -DCV_FUZZ_BUILD_DIR="$FUZZ_BUILD" >/dev/null
cmake --build "$BUILD" -j"$JOBS"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/tests/lsan.supp:print_suppressions=0}
# The JUnit report keeps each test's output: the tests that skipped for want of the optional
# real-file fixtures (CV_SHARED_FIXTURES, default ../shared/fixtures) are counted from it.
JUNIT=$(realpath -m "$BUILD/ctest-report.xml")
status=0
ctest --test-dir "$BUILD" --output-on-failure -j"$JOBS" --timeout 900 --output-junit "$JUNIT" || status=$?
/usr/bin/python3 scripts/fixture_skips.py "$JUNIT" >&2 || true
exit "$status"
