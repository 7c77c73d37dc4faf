#!/bin/sh
# Each program given, run with --version under small address-space limits (ulimit -v), prints
# its version or ends with a non-zero status that is not a signal, saying why: "out of memory",
# or the dynamic loader's "failed to map segment" where the shared libraries themselves do not
# fit. Under each limit after --prints the version must print.
#   version_under_limit.sh "KIB..." [--prints "KIB..."] PROGRAM...
limits=$1
shift
printing=
if [ "$1" = "--prints" ]; then
  printing=$2
  shift 2
fi
failed=0
for program in "$@"; do
  name=$(basename "$program")
  for kib in $limits $printing; do
    out=$( (ulimit -v "$kib" && exec "$program" --version) 2>&1)
    status=$?
    echo "$name, ulimit -v $kib: status $status"
    must_print=0
    for p in $printing; do [ "$p" = "$kib" ] && must_print=1; done
    if [ "$status" -eq 0 ]; then
      case $out in
        *[0-9].[0-9]*) ;;
        *) echo "FAIL: $name printed no version: $out"; failed=1 ;;
      esac
    elif [ "$must_print" -eq 1 ]; then
      echo "FAIL: $name does not start under $kib KB: status $status: $out"; failed=1
    elif [ "$status" -ge 128 ]; then
      echo "FAIL: $name ends by signal $((status - 128)): $out"; failed=1
    else
      # Libraries say it in either case ("libgomp: Out of memory allocating ...").
      case $(printf '%s' "$out" | tr 'A-Z' 'a-z') in
        *"out of memory"* | *"failed to map segment"*) ;;
        *) echo "FAIL: $name exits $status without saying it is out of memory: $out"; failed=1 ;;
      esac
    fi
  done
done
exit $failed
