#!/usr/bin/env bash
# Installs what is missing, builds and starts the program. Without a display
# (CI, a server) it runs under a virtual X server; without a session bus it
# gets a private one. SIGTERM, SIGINT and SIGHUP shut the program down as
# closing its window does; during the set-up and the build they end the step
# under way and everything it started, and the script then ends by the same
# signal once all of that has ended.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)

# A stop signal sent to this script's process alone (kill, a service
# manager) would end only the script and leave setup.sh, cmake or ninja
# running: it goes on to the step and every process under it, found in /proc.
# A step stays in the script's process group, so it keeps the terminal (sudo's
# password prompt) and a Ctrl-C there reaches it directly. What still runs 5 s
# after the signal gets SIGTERM (the background jobs of a script ignore
# SIGINT), and SIGKILL 5 s later.
came=""
step=""
declare -A tree=()

# Adds to `tree` every live process under one already in it.
scan_tree() {
  local f line pid fields
  local -A kids=()
  for f in /proc/[0-9]*/stat; do
    read -r line 2>/dev/null <"$f" || continue
    pid=${f#/proc/}
    pid=${pid%/stat}
    fields=${line##*) }
    set -- $fields
    [ "$1" = Z ] || kids[$2]+=" $pid"
  done
  local added=1 p c
  while [ $added = 1 ]; do
    added=0
    for p in "${!tree[@]}"; do
      for c in ${kids[$p]:-}; do
        [ -n "${tree[$c]:-}" ] || { tree[$c]=1; added=1; }
      done
    done
  done
}

# Whether a process of `tree` still runs (an ended one is gone or a zombie).
tree_alive() {
  local p line
  for p in "${!tree[@]}"; do
    read -r line 2>/dev/null <"/proc/$p/stat" || continue
    line=${line##*) }
    [ "${line%% *}" = Z ] || return 0
  done
  return 1
}

signal_tree() {  # signal_tree SIG
  local p
  for p in "${!tree[@]}"; do kill -s "$1" "$p" 2>/dev/null || true; done
}

on_signal() {  # on_signal SIG
  came=$1
  [ -n "$step" ] || return 0
  scan_tree
  signal_tree "$1"
}
for sig in TERM INT HUP; do
  # shellcheck disable=SC2064
  trap "on_signal $sig" "$sig"
done

# Ends the script by the signal that came, once the step's processes have ended.
end_by_signal() {
  local ticks=0
  while scan_tree; tree_alive; do
    [ $ticks = 50 ] && signal_tree TERM
    [ $ticks = 100 ] && signal_tree KILL
    sleep 0.1
    ticks=$((ticks + 1))
  done
  [ -z "$step" ] || wait "$step" 2>/dev/null || true
  trap - "$came"
  kill -s "$came" $$
}

run_step() {  # run_step COMMAND...
  [ -z "$came" ] || end_by_signal
  # As a background job of a script it would ignore SIGINT; its standard
  # input stays the script's.
  env --default-signal=INT,QUIT "$@" <&0 &
  step=$!
  tree=(["$step"]=1)
  [ -z "$came" ] || on_signal "$came"  # one that came as the step started
  local status=0
  # A trapped signal ends a wait early: wait again until the step has ended.
  while :; do
    wait "$step" && status=0 || status=$?
    [ -z "$came" ] || end_by_signal
    kill -0 "$step" 2>/dev/null || break
  done
  step=""
  return "$status"
}

run_step "$repo/scripts/setup.sh"
# The program alone: the tests and benchmarks are test.sh's to build.
run_step "$repo/scripts/build.sh" release "$repo/build/release" orvane-dev
[ -z "$came" ] || end_by_signal
trap - TERM INT HUP
# Under a virtual X server and a private session bus where there are none;
# a stop signal to this process reaches the program (run_in_session.sh).
exec "$repo/scripts/run_in_session.sh" "$repo/build/release/src/platform/orvane-dev" "$@"
