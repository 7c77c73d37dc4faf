#!/usr/bin/env bash
# Pictures of the window's pages and sheets, one PNG each, named after the page or sheet
# (LicenseView.png, LoadingSheet.png, FolderView.png, WelcomeView.png, WelcomeViewDrop.png with
# a library folder dragged over the drop target, FolderAccessSheet.png,
# WelcomeViewAccountsLocked.png with an accounts folder that cannot be read, MailDBView.png,
# FormatSelectionView.png, ProgressSheet.png, ReportView.png, FeedbackView.png), made with the
# window's own grab under a virtual X display. The folder page shows a generated sample library.
#   scripts/screenshots.sh OUTDIR
# Binaries come from $BUILD_DIR (default build/release); the release build is made only when
# the window's binary is missing there.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ $# -ne 1 ]; then
  echo "usage: scripts/screenshots.sh OUTDIR" >&2
  exit 64
fi
OUT=$(realpath -m "$1")
BUILD=${BUILD_DIR:-build/release}
APP="$BUILD/app/corvane-mail-export"
if [ ! -x "$APP" ]; then
  CV_RELEASE_BUILD_DIR="$BUILD" bash scripts/build-release.sh
fi
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
/usr/bin/python3 tools/generators/applemail_gen.py "$WORK" --sample >/dev/null
mkdir -p "$OUT"
# A fixed size and font make the pictures comparable between runs.
export QT_SCALE_FACTOR=1 QT_FONT_DPI=96
# For a sanitized build: leak reports say nothing about the pictures, and the X keyboard
# library reads strings that are not NUL-terminated with strndup, which strict string checks
# report (later options win).
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0:strict_string_checks=0"
xvfb-run -a -s "-screen 0 1280x900x24" \
  "$APP" --screenshots "$OUT" --library "$WORK/sample/Library/Mail"
