#!/usr/bin/env bash
# Installs every Debian package the project builds, tests and runs with.
# Idempotent and non-interactive: packages already present are left alone.
set -euo pipefail

PACKAGES=(
  # build tools
  build-essential cmake ninja-build pkg-config ccache git
  # fuzz build (libFuzzer)
  clang-14 libclang-rt-14-dev
  # the test builds' linker
  lld-14
  # engine libraries
  libboost-dev libboost-filesystem-dev libboost-system-dev libboost-thread-dev
  libboost-regex-dev libboost-iostreams-dev
  libicu-dev libgmime-3.0-dev libglib2.0-dev libsqlite3-dev libzstd-dev zlib1g-dev
  libzip-dev libgumbo-dev libpugixml-dev libplist-dev
  libxml2-dev libxslt1-dev
  # the programs' allocator
  libjemalloc-dev
  # desktop application
  qt6-base-dev qt6-base-dev-tools libgl-dev xvfb xauth fonts-dejavu-core
  # window-system events delivered as the platform does, in the window's tests
  qt6-base-private-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  # outside readers and command-line checkers used by the tests
  python3 pst-utils pff-tools python3-vobject python3-icalendar libpython3.11-testsuite
  unrtf zstd sqlite3 openssl tzdata
  # system calls counted by the folder-walk test
  strace
  # the manual page: generated from --help, read with man -l by the install test
  help2man man-db
  # recurrence rules expanded by the iCalendar checks
  python3-dateutil
)

# Real vCard and iCalendar files that Debian ships, read by the contacts and calendar tests:
# fetched once into build/deb-cache (or $CV_DEB_CACHE) so that the tests themselves fetch
# nothing. Without it those tests use their other files and say so.
fetch_test_packages() {
  local cache package dir tmp
  cache=${CV_DEB_CACHE:-$(cd "$(dirname "$0")/.." && pwd)/build/deb-cache}
  for package in evolution-data-server-tests; do
    dir="$cache/$package"
    [ -d "$dir/usr" ] && continue
    mkdir -p "$cache"
    tmp=$(mktemp -d "$cache/.fetch.XXXXXX")
    if (cd "$tmp" && { apt-get download "$package" >/dev/null 2>&1 ||
          { $SUDO apt-get update -qq >/dev/null 2>&1 && apt-get download "$package" >/dev/null 2>&1; }; }) &&
       dpkg-deb -x "$tmp"/"$package"_*.deb "$tmp/x"; then
      rm -rf "$dir"
      mv "$tmp/x" "$dir"
    else
      echo "note: $package could not be fetched; the tests that read it use their other files" >&2
    fi
    rm -rf "$tmp"
  done
}

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  fetch_test_packages
  exit 0
fi

export DEBIAN_FRONTEND=noninteractive
echo "Installing: ${missing[*]}" >&2
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fetch_test_packages
