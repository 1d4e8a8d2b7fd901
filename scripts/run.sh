#!/usr/bin/env bash
# Installs what is missing, builds and starts the program. Without a display
# (CI, a server) it runs under a virtual X server; without a session bus it
# gets a private one.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
"$repo/scripts/setup.sh"
# The program alone: the tests and benchmarks are test.sh's to build.
"$repo/scripts/build.sh" release "$repo/build/release" orvane-dev
bin="$repo/build/release/src/platform/orvane-dev"
cmd=("$bin" "$@")
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then cmd=(dbus-run-session -- "${cmd[@]}"); fi
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  export WEBKIT_DISABLE_COMPOSITING_MODE=1
  cmd=(xvfb-run -a -s "-screen 0 1400x1000x24" "${cmd[@]}")
fi
exec "${cmd[@]}"
