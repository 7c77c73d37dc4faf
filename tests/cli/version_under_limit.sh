#!/bin/sh
# Each program given starts under small address-space limits (ulimit -v): --version prints the
# version, or, where memory cannot be had, the program ends with a non-zero status that is not
# a signal and says "out of memory". Under the last limit given it must print the version.
#   version_under_limit.sh "KIB..." PROGRAM...
limits=$1
shift
failed=0
for program in "$@"; do
  last=
  for kib in $limits; do last=$kib; done
  for kib in $limits; do
    out=$( (ulimit -v "$kib" && exec "$program" --version) 2>&1)
    status=$?
    name=$(basename "$program")
    if [ "$status" -eq 0 ]; then
      case $out in
        *[0-9].[0-9]*) ;;
        *) echo "FAIL: $name under ulimit -v $kib printed no version: $out"; failed=1 ;;
      esac
    elif [ "$kib" = "$last" ]; then
      echo "FAIL: $name under ulimit -v $kib exits $status: $out"; failed=1
    elif [ "$status" -ge 128 ]; then
      echo "FAIL: $name under ulimit -v $kib ends by signal $((status - 128)): $out"; failed=1
    else
      case $out in
        *"out of memory"*) ;;
        *) echo "FAIL: $name under ulimit -v $kib exits $status without saying out of memory: $out"; failed=1 ;;
      esac
    fi
    echo "$name, ulimit -v $kib: status $status"
  done
done
exit $failed
