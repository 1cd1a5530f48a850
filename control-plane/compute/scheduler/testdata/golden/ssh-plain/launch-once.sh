#!/bin/sh
set -eu
record=.quvela-ssh-provider-job-id
lock=.quvela-ssh-launch-lock
if test -s "$record"; then
  cat "$record"
  exit 0
fi
if mkdir "$lock" 2>/dev/null; then
  trap 'rmdir "$lock" 2>/dev/null || true' EXIT HUP INT TERM
  if ! command -v python3 >/dev/null 2>&1; then
    echo 'configured Python command is unavailable' >&2
    exit 69
  fi
  if ! python3 -c 'import sys; sys.exit(sys.version_info < (3, 6))' >/dev/null 2>&1; then
    echo 'configured Python command is older than Python 3.6' >&2
    exit 69
  fi
  nohup python3 remote-supervisor.py . </dev/null >/dev/null 2>&1 &
  temporary="$record.tmp.$$"
  printf '%s\n' ssh-f9655129-b987-5f28-8fc6-4d3c38ebdb35 > "$temporary"
  mv "$temporary" "$record"
  cat "$record"
  exit 0
fi
count=0
while test "$count" -lt 60; do
  if test -s "$record"; then
    cat "$record"
    exit 0
  fi
  count=$((count + 1))
  sleep 1
done
echo 'remote launch lock did not resolve' >&2
exit 75
