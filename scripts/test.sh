#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test. The tests get a
# private D-Bus session with an unlocked keyring, so the secret commands run
# against the real Secret Service; SSH tests start their own sshd, window
# tests their own X server.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
preset=${ORVANE_PRESET:-release}
"$repo/scripts/setup.sh"
"$repo/scripts/build.sh" "$preset"

keyring_home=$(mktemp -d)
trap 'rm -rf "$keyring_home"' EXIT
export ORVANE_KEYRING_HOME="$keyring_home"
jobs=$(nproc)
dbus-run-session -- bash -c '
  set -e
  # The keyring lives in a throw-away folder, unlocked with a throw-away password.
  eval "$(echo test-keyring | XDG_DATA_HOME="$ORVANE_KEYRING_HOME" gnome-keyring-daemon --unlock --components=secrets)"
  export GNOME_KEYRING_CONTROL
  ctest --test-dir "$0/build/$1" --output-on-failure -j "$2"
' "$repo" "$preset" "$jobs"
