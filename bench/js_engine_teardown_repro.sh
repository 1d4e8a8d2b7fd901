#!/usr/bin/env bash
# How often WebKit's release of its shared JavaScript context after a quiet
# page crashes a WebKitGTK program, with a JavaScript engine of the program's
# own beside WebKit's ("own": answers built in a context the program keeps;
# "kept": in WebKit's context of the message, kept until the answer) and
# without ("none": answers run as scripts in the page). Prints, per mode,
# the teardowns the processes lived through and the crashes; asserts nothing.
#
#   bench/js_engine_teardown_repro.sh [PROCESSES [CYCLES [MODES]]]   (6 20 "own kept none")
#
# Each mode runs PROCESSES copies of bench/js_engine_teardown_repro.cc at
# once, CYCLES quiet pages each (about 12 s per cycle), under WebKit's own
# system allocator (Malloc=1; unset it with ORVANE_REPRO_MALLOC=), on one
# virtual X server. A crash ends a copy; the others go on. Set
# ORVANE_REPRO_BIN to a built copy to skip the build (build/release's).
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
processes=${1:-6}
cycles=${2:-20}
modes=${3:-own kept none}
bin=${ORVANE_REPRO_BIN:-}
if [ -z "$bin" ]; then
  "$repo/scripts/build.sh" release "$repo/build/release" js_engine_teardown_repro >/dev/null
  bin=$repo/build/release/bench/js_engine_teardown_repro
fi
malloc=${ORVANE_REPRO_MALLOC-1}
out=$(mktemp -d "${TMPDIR:-/tmp}/orvane-repro.XXXXXX")

# Inside the X server: every copy of every mode at once, then one line per copy.
inner='
bin=$1; processes=$2; cycles=$3; out=$4; shift 4
pids=()
for mode in "$@"; do
  for i in $(seq "$processes"); do
    "$bin" "$mode" "$cycles" >"$out/$mode.$i.out" 2>"$out/$mode.$i.err" &
    pids+=("$!:$mode.$i")
  done
done
for entry in "${pids[@]}"; do
  pid=${entry%%:*}
  status=0
  wait "$pid" || status=$?
  echo "$status" >"$out/${entry#*:}.status"
done
'
env ${malloc:+Malloc=$malloc} WEBKIT_DISABLE_COMPOSITING_MODE=1 \
  xvfb-run -a -s "-screen 0 1280x1024x24" bash -c "$inner" repro "$bin" "$processes" "$cycles" "$out" $modes

for mode in $modes; do
  lived=0
  crashes=0
  for i in $(seq "$processes"); do
    status=$(cat "$out/$mode.$i.status")
    done_cycles=$(grep -c '^cycle ' "$out/$mode.$i.out" || true)
    # A copy that crashed did so in the teardown before the cycle it did
    # not finish; every finished cycle had one teardown behind it.
    lived=$((lived + done_cycles))
    if [ "$status" -ne 0 ]; then
      crashes=$((crashes + 1))
      echo "$mode copy $i: status $status after $done_cycles cycles (its output: $out/$mode.$i.*)"
    fi
  done
  echo "$mode: $crashes crashes in $((lived + crashes)) quiet pages ($processes copies of $cycles cycles, Malloc=${malloc:-unset})"
  total_crashes=$((${total_crashes:-0} + crashes))
done
# What the copies wrote stays for a look when one crashed.
[ "${total_crashes:-0}" -eq 0 ] && rm -rf "$out"
exit 0
