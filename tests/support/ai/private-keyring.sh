#!/bin/bash
# A private session bus with a real gnome-keyring on it, unlocked with the
# password given on the first line of standard input, and an X server of its
# own for the keyring's unlock prompt. Prints "ready <bus address>" when the
# keyring answers, then waits until standard input closes (its starter ended
# or let go of it) and stops what it started by their ids.
# Usage: private-keyring.sh WORK_DIRECTORY
set -u
work=$1
export HOME=$work/home XDG_RUNTIME_DIR=$work/run
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 0700 "$HOME" "$XDG_RUNTIME_DIR"
pids=()
stop() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap stop EXIT

Xvfb -displayfd 3 -nolisten tcp -noreset -screen 0 640x480x24 3>"$work/display" >"$work/xvfb.log" 2>&1 &
pids+=($!)
for _ in $(seq 200); do [ -s "$work/display" ] && break; sleep 0.05; done
[ -s "$work/display" ] || { echo "no X display" >&2; exit 1; }
export DISPLAY=:$(head -n1 "$work/display")

# Services the bus starts on demand (the keyring's prompter) see DISPLAY.
dbus-daemon --session --nofork --nosyslog --address="unix:path=$XDG_RUNTIME_DIR/bus" \
  --print-address=1 >"$work/address" 2>"$work/dbus.log" &
pids+=($!)
for _ in $(seq 200); do [ -s "$work/address" ] && break; sleep 0.05; done
[ -s "$work/address" ] || { echo "no session bus" >&2; exit 1; }
export DBUS_SESSION_BUS_ADDRESS=$(head -n1 "$work/address")

IFS= read -r password
keyring_pid=
start_keyring() {
  printf '%s' "$password" | gnome-keyring-daemon --foreground --unlock --components=secrets \
    >>"$work/keyring.log" 2>&1 &
  keyring_pid=$!
  for _ in $(seq 200); do
    dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true' && break
    sleep 0.05
  done
}
stop_keyring() {
  [ -n "$keyring_pid" ] || return 0
  kill "$keyring_pid" 2>/dev/null
  wait "$keyring_pid" 2>/dev/null
  keyring_pid=
}
trap 'stop_keyring; stop' EXIT
start_keyring
echo "ready $DBUS_SESSION_BUS_ADDRESS"
# Commands, one a line, until standard input closes:
#   restart-keyring  stops the keyring daemon and starts a new one on the
#                    same keyring files, as a crash or a session restart
#                    does; answers "restarted" when the new one answers.
while IFS= read -r command; do
  case $command in
    restart-keyring)
      stop_keyring
      start_keyring
      echo "restarted"
      ;;
  esac
done
