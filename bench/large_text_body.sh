#!/usr/bin/env bash
# Peak memory of exporting one message with a large text body (default 100 MB of UTF-8
# text/plain, LF line ends, mostly ASCII with accented and CJK characters), read from a
# folder holding that one .eml file. A measurement, not a test: exits 0 either way (non-zero
# only when it cannot build, generate or export).
#   bench/large_text_body.sh                                   100 MB, formats pst eml mbox
#   CV_BENCH_MB=50 CV_BENCH_FORMATS=pst bench/large_text_body.sh
#   CV_BENCH_ENCODING=quoted-printable bench/large_text_body.sh  (8bit, quoted-printable, base64)
#   CV_BENCH_SKIP_BUILD=1 bench/large_text_body.sh             reuse build/release
#   CV_BENCH_EXPORT=other/corvane-export CV_BENCH_SKIP_BUILD=1 bench/large_text_body.sh
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/peak_rss.sh
MB=${CV_BENCH_MB:-100}
ENCODING=${CV_BENCH_ENCODING:-8bit}
FORMATS=${CV_BENCH_FORMATS:-"pst eml mbox"}
if [ "${CV_BENCH_SKIP_BUILD:-0}" != 1 ]; then
  CV_JOBS=${CV_JOBS:-3} bash scripts/build-release.sh
fi
EXPORT=${CV_BENCH_EXPORT:-build/release/cli/corvane-export}
SRC=build/bench-libs/large-body-$ENCODING-$MB
FILE=$SRC/large.eml
if [ ! -f "$FILE" ]; then
  mkdir -p "$SRC"
  /usr/bin/python3 - "$FILE" "$MB" "$ENCODING" <<'PY'
import base64, quopri, sys
path, mb, encoding = sys.argv[1], int(sys.argv[2]), sys.argv[3]
limit = mb * 1000 * 1000
line = "The quick brown fox jumps over the lazy dog; caf\u00e9 na\u00efve \u65e5\u672c\u8a9e text line number %08d\n"
body, size, i = [], 0, 0
while size < limit:
    text = (line % i).encode()
    body.append(text)
    size += len(text)
    i += 1
body = b"".join(body)
if encoding == "base64":
    flat = base64.b64encode(body)
    body = b"\n".join(flat[k:k + 76] for k in range(0, len(flat), 76)) + b"\n"
elif encoding == "quoted-printable":
    body = quopri.encodestring(body)
with open(path, "wb") as f:
    f.write(b"From: Sender <sender@example.com>\nTo: Receiver <receiver@example.com>\n"
            b"Subject: A large text body\nDate: Tue, 15 Dec 2026 10:00:00 +0000\n"
            b"Message-ID: <large-text-body@example.com>\nMIME-Version: 1.0\n"
            b"Content-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: " + encoding.encode() + b"\n\n")
    f.write(body)
PY
fi
SIZE=$(stat -c %s "$FILE")
printf 'message: %s, %d bytes (%.0f MB), %s\n' "$FILE" "$SIZE" "$(echo "$SIZE / 1000000" | bc -l)" "$ENCODING"
peak_rss_table "$EXPORT" "$SRC" "$SIZE" $FORMATS
