#!/bin/sh
# Runs a test program inside its own D-Bus session with a freshly unlocked gnome-keyring (Secret Service),
# so that keychain tests never touch the user's keyring. The keyring files live in a throw-away HOME, and
# the keyring daemon is stopped when the program ends.
set -eu
program="$1"
shift
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export HOME="$scratch"
export XDG_DATA_HOME="$scratch/data" XDG_RUNTIME_DIR="$scratch/run" XDG_CACHE_HOME="$scratch/cache"
mkdir -p "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR" "$XDG_CACHE_HOME"
chmod 700 "$XDG_RUNTIME_DIR"
dbus-run-session -- sh -c '
  scratch="$1"; shift
  # The unlock password only protects this throw-away keyring.
  printf "%s" "test-keyring" | gnome-keyring-daemon --foreground --unlock --components=secrets \
    > "$scratch/keyring.env" &
  keyring=$!
  tries=0
  until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q "boolean true"; do
    tries=$((tries + 1))
    if [ "$tries" -gt 100 ]; then echo "gnome-keyring-daemon did not start" >&2; kill "$keyring"; exit 1; fi
    sleep 0.1
  done
  status=0
  "$@" || status=$?
  kill "$keyring" 2>/dev/null || true
  wait "$keyring" 2>/dev/null || true
  exit "$status"
' keyring-session "$scratch" "$program" "$@"
