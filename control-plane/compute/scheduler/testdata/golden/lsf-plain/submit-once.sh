#!/bin/sh
set -eu
record=.quvela-provider-job-id
lock=.quvela-submit-lock
if test -s "$record"; then cat "$record"; exit 0; fi
if mkdir "$lock" 2>/dev/null; then
  trap 'rmdir "$lock" 2>/dev/null || true' EXIT HUP INT TERM
  job_id="$(bsub < submit.lsf)"
  temporary="$record.tmp.$$"
  printf '%s\n' "$job_id" > "$temporary"
  mv "$temporary" "$record"
  cat "$record"
  exit 0
fi
count=0
while test "$count" -lt 60; do
  if test -s "$record"; then cat "$record"; exit 0; fi
  count=$((count + 1)); sleep 1
done
echo 'submission lock did not resolve' >&2
exit 75
