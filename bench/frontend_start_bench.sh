#!/usr/bin/env bash
# Median time from process start to the front end being there ("frontend
# ready" and the mounted page) and the memory of the process tree 6 s after
# the start, for the real program and for a minimal WebKitGTK program, and
# their ratios; the scripts' sizes raw, brotli and gzip. Prints figures;
# asserts nothing.
#
#   bench/frontend_start_bench.sh [ITERATIONS [ORVANE_DEV [DIST]]]     (9)
#
# ORVANE_DEV and DIST measure another build of the program (and its
# frontend/dist) against the same minimal program, e.g. one kept from before
# a change.
#
# Builds the release preset in build/bench-frontend (or $ORVANE_BENCH_BUILD),
# front end included, and runs under a virtual X server with a private D-Bus
# session and an unlocked keyring, as the end-to-end tests do; every program
# start gets a HOME of its own.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build=${ORVANE_BENCH_BUILD:-$repo/build/bench-frontend}
home=$(mktemp -d "${TMPDIR:-/tmp}/orvane-bench-frontend.XXXXXX")
trap 'rm -rf "$home"' EXIT

(cd "$repo" && cmake --preset release -B "$build" >/dev/null)
cmake --build "$build" -j4 --target frontend_start_bench >/dev/null

inner='eval "$(echo bench-keyring | gnome-keyring-daemon --unlock --components=secrets)"; export GNOME_KEYRING_CONTROL; exec "$0" "$@"'
env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS -u XDG_DATA_HOME -u XDG_CONFIG_HOME -u XDG_CACHE_HOME \
  HOME="$home" dbus-run-session -- xvfb-run -a -s "-screen 0 1400x1000x24" \
  sh -c "$inner" "$build/bench/frontend_start_bench" "${1:-9}" "${@:2}"
