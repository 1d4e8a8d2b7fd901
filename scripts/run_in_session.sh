#!/usr/bin/env bash
# run_in_session.sh PROGRAM [ARGS...]
#
# Runs PROGRAM as a desktop program: without a display it gets a virtual X
# server of its own, without a session bus a private D-Bus session. SIGTERM,
# SIGINT and SIGHUP to this script's process go to PROGRAM, which shuts down
# as when its window is closed; this script then ends by the same signal (or
# with PROGRAM's status), and nothing it started stays behind: the X server,
# the bus and whatever the bus started for the program (the keyring, the
# accessibility bus), and any of PROGRAM's own children still running.
#
# The wrappers that do this elsewhere (xvfb-run, dbus-run-session) pass no
# signal on, so a stop signal ended only them and left the rest running.
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: $0 PROGRAM [ARGS...]" >&2; exit 2; }

if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  exec "$@"
fi

# Each job in a process group of its own: a Ctrl-C in the terminal reaches
# this script alone (which passes it on), and the end of a job ends all it
# started.
set -m
tmp=$(mktemp -d "${TMPDIR:-/tmp}/orvane-session.XXXXXX")
x_job="" bus_job="" program=""

# The X server and the bus carry this in their environment, and so does all
# the bus starts (the keyring, the accessibility bus and its registry), also
# what leaves their process group or session: that is how the clean-up finds
# them. The program's own environment does not carry it.
mark="ORVANE_SESSION_HELPERS=$tmp"

marked_processes() {
  local f
  for f in $(grep -lzxF -- "$mark" /proc/[0-9]*/environ 2>/dev/null); do
    f=${f#/proc/}
    echo "${f%/environ}"
  done
}

# Ends the X server, the bus and all the bus started: SIGTERM, SIGKILL to
# what still runs 2 s later, and returns only once none of them runs.
stop_helpers() {
  local sig p ticks
  for sig in TERM KILL; do
    for p in $bus_job $x_job; do kill -s "$sig" -- "-$p" 2>/dev/null || true; done
    for p in $(marked_processes); do kill -s "$sig" "$p" 2>/dev/null || true; done
    for ticks in $(seq 1 20); do
      [ -n "$(marked_processes)" ] || return 0
      sleep 0.1
    done
  done
  # Killed: gone as soon as the kernel has ended them.
  while [ -n "$(marked_processes)" ]; do sleep 0.1; done
}

# SIGKILL to the program's group (what it started: WebKit's processes), and
# back once none of it runs.
stop_program_group() {
  [ -n "$program" ] || return 0
  kill -KILL -- "-$program" 2>/dev/null || return 0
  for _ in $(seq 1 50); do
    kill -0 -- "-$program" 2>/dev/null || return 0
    sleep 0.1
  done
}

# A stop signal before the program runs ends the script by it, after the
# clean-up.
end_early() {  # end_early NAME
  clean_up
  trap - EXIT "$1"
  kill -s "$1" $$
}
for sig in TERM INT HUP; do
  # shellcheck disable=SC2064
  trap "end_early $sig" "$sig"
done

clean_up() {
  stop_program_group
  stop_helpers
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap clean_up EXIT

# Read a line a helper writes to a file once it is up (its display number,
# its bus address), or fail when it ends first.
read_ready_line() {  # read_ready_line FILE PID WHAT
  local file=$1 pid=$2 what=$3
  for _ in $(seq 1 600); do
    if [ -s "$file" ] && [ "$(tail -c 1 "$file" | od -An -c | tr -d ' ')" = '\n' ]; then
      head -n 1 "$file"
      return 0
    fi
    kill -0 "$pid" 2>/dev/null || { echo "$what ended before it was ready" >&2; return 1; }
    sleep 0.1
  done
  echo "$what was not ready within 60 s" >&2
  return 1
}

if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  # The first free display; its number is printed as the server starts.
  env "$mark" Xvfb -displayfd 3 -screen 0 1400x1000x24 -nolisten tcp -noreset 3>"$tmp/display" </dev/null >/dev/null 2>"$tmp/x.err" &
  x_job=$!
  display=$(read_ready_line "$tmp/display" "$x_job" "the virtual X server") || { cat "$tmp/x.err" >&2; exit 1; }
  export DISPLAY=":$display"
  # Saves memory where nothing is shown.
  export WEBKIT_DISABLE_COMPOSITING_MODE=1
  echo "the program runs headless on the virtual X display $DISPLAY" >&2
fi
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  env "$mark" dbus-daemon --session --nofork --nopidfile --print-address=3 3>"$tmp/bus" </dev/null >/dev/null &
  bus_job=$!
  DBUS_SESSION_BUS_ADDRESS=$(read_ready_line "$tmp/bus" "$bus_job" "the session bus")
  export DBUS_SESSION_BUS_ADDRESS
fi

"$@" &
program=$!
# From now on a stop signal goes to the program.
came=""
for sig in TERM INT HUP; do
  # shellcheck disable=SC2064
  trap "came=$sig; kill -s $sig $program 2>/dev/null || true" "$sig"
done

# A trapped signal ends a wait early: wait again until the program has ended.
status=0
while :; do
  wait "$program" && status=0 || status=$?
  kill -0 "$program" 2>/dev/null || break
done
# Its own status, also when the last wait was one a signal cut short.
wait "$program" 2>/dev/null && status=0 || status=$?
trap - TERM INT HUP
clean_up
trap - EXIT
if [ "$status" -gt 128 ] && [ -n "$came" ]; then
  # Ended by the signal that came, as the program did.
  kill -s "$(kill -l $((status - 128)))" $$
fi
exit "$status"
