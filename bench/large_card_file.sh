#!/usr/bin/env bash
# Peak memory of exporting one large contacts file (default 200 MB of vCards in one .vcf) or
# calendar file: the export holds at most one copy of a file, so the peak RSS stays under 2.5
# times the file. A measurement, not a test: exits 0 either way (non-zero only when it cannot
# build, generate or export).
#   bench/large_card_file.sh                          200 MB .vcf, formats eml applemail rge
#   CV_BENCH_MB=50 CV_BENCH_KIND=ics bench/large_card_file.sh    a 50 MB .ics with LF line ends
#   CV_BENCH_SKIP_BUILD=1 bench/large_card_file.sh    reuse build/release
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/peak_rss.sh
MB=${CV_BENCH_MB:-200}
KIND=${CV_BENCH_KIND:-vcf}
FORMATS=${CV_BENCH_FORMATS:-"eml applemail rge"}
if [ "${CV_BENCH_SKIP_BUILD:-0}" != 1 ]; then
  bash scripts/build-release.sh
fi
EXPORT=${CV_BENCH_EXPORT:-build/release/cli/corvane-export}
SRC=build/bench-libs/large-$KIND-$MB
FILE=$SRC/large.$KIND
if [ ! -f "$FILE" ]; then
  mkdir -p "$SRC"
  /usr/bin/python3 - "$FILE" "$MB" "$KIND" <<'PY'
import sys
path, mb, kind = sys.argv[1], int(sys.argv[2]), sys.argv[3]
limit = mb * 1000 * 1000
with open(path, "w", newline="") as f:
    written, i = 0, 0
    if kind == "ics":
        head = "BEGIN:VCALENDAR\nVERSION:2.0\nPRODID:-//bench//EN\n"
        f.write(head)
        written += len(head)
    while written < limit:
        if kind == "ics":
            text = (f"BEGIN:VEVENT\nUID:event-{i}@bench\nDTSTAMP:20240101T000000Z\nDTSTART:20240102T100000Z\n"
                    f"SUMMARY:Event number {i}\nDESCRIPTION:" + "x" * 800 + "\nEND:VEVENT\n")
        else:
            text = (f"BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Person {i}\r\nN:{i};Person;;;\r\n"
                    f"EMAIL;TYPE=INTERNET:person{i}@example.com\r\nTEL;TYPE=WORK:+49 30 {i:08d}\r\n"
                    "NOTE:" + "n" * 800 + "\r\nEND:VCARD\r\n")
        f.write(text)
        written += len(text)
        i += 1
    if kind == "ics":
        f.write("END:VCALENDAR\n")
PY
fi
SIZE=$(stat -c %s "$FILE")
printf 'file: %s, %d bytes (%.0f MB)\n' "$FILE" "$SIZE" "$(echo "$SIZE / 1000000" | bc -l)"
peak_rss_table "$EXPORT" "$SRC" "$SIZE" $FORMATS
