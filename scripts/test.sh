#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the release build,
# then the asan build (AddressSanitizer + UBSan). The tests get a private
# D-Bus session with an unlocked keyring, so the secret commands run against
# the real Secret Service; SSH tests start their own sshd, window tests their
# own X server.
#
#   ORVANE_PRESET=asan scripts/test.sh        one preset only (any of
#                                             CMakePresets.json's)
#   ORVANE_BUILD_ROOT=/tmp/b scripts/test.sh  build folders /tmp/b/PRESET
#                                             instead of build/PRESET
#   ORVANE_TEST_JOBS=N scripts/test.sh        ctest's parallel slots (default:
#                                             one per core, and two more)
#
# Most tests wait on sockets, child processes and browsers rather than
# compute, so while one preset's tests run, the next preset is built beside
# them at the lowest CPU priority: the tests take what CPU they need and the
# compiler the rest.
#
# Exits non-zero when a build or any preset's tests fail; a failed build
# stops the run, failed tests do not keep the next preset from running.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
read -ra presets <<<"${ORVANE_PRESET:-release asan}"
build_root=${ORVANE_BUILD_ROOT:-$repo/build}
cores=$(nproc)
jobs=${ORVANE_TEST_JOBS:-$((cores + 2))}

keyring_home=$(mktemp -d)
build_pid=
# The SSH fixture's stop step removes its throw-away login account; a run that
# ends early (a build error, Ctrl-C, a CI time-out) must do the same.
cleanup() {
  if [ -n "$build_pid" ]; then kill -- "-$build_pid" 2>/dev/null || kill "$build_pid" 2>/dev/null || true; fi
  for preset in "${presets[@]}"; do
    "$repo/tests/fixtures/sshd/stop_sshd.sh" "$build_root/$preset/sshd-fixture" >/dev/null 2>&1 || true
  done
  rm -rf "$keyring_home"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

run_start=$SECONDS
"$repo/scripts/setup.sh"
echo "[test] set-up took $((SECONDS - run_start)) s"

# Builds one preset in the foreground, printing as it goes.
build() {
  local preset=$1 start=$SECONDS
  echo "[test] building $preset"
  "$repo/scripts/build.sh" "$preset" "$build_root/$preset"
  echo "[test] built $preset in $((SECONDS - start)) s"
}

# Starts the build of one preset in the background at the lowest priority,
# its output in a log that is printed when it ends.
build_behind() {
  local preset=$1
  mkdir -p "$build_root"
  echo "[test] building $preset beside the tests (log: $build_root/$preset.build.log)"
  set -m
  nice -n 19 "$repo/scripts/build.sh" "$preset" "$build_root/$preset" >"$build_root/$preset.build.log" 2>&1 &
  build_pid=$!
  set +m
  behind_start=$SECONDS
}

# Waits for the background build; prints its log's end and fails on error.
wait_behind() {
  local preset=$1 status=0
  wait "$build_pid" || status=$?
  build_pid=
  if [ $status -ne 0 ]; then
    tail -n 200 "$build_root/$preset.build.log"
    echo "[test] building $preset failed"
    exit 1
  fi
  tail -n 3 "$build_root/$preset.build.log"
  echo "[test] built $preset in $((SECONDS - behind_start)) s (beside the tests)"
}

# The asan build's findings end the process with a stack; leaks that GTK,
# WebKit and the other system libraries keep on purpose (caches held until
# exit) are suppressed by name in tests/sanitizers, never our own code's.
supp="$repo/tests/sanitizers"
export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:check_initialization_order=1:strict_init_order=1"
export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:suppressions=$supp/ubsan.supp"

failed=()
run_tests() {
  local preset=$1 start=$SECONDS
  echo "[test] testing $preset ($jobs at once)"
  export ORVANE_KEYRING_HOME="$keyring_home/$preset"
  mkdir -p "$ORVANE_KEYRING_HOME"
  dbus-run-session -- bash -c '
    set -e
    # The keyring lives in a throw-away folder, unlocked with a throw-away password.
    eval "$(echo test-keyring | XDG_DATA_HOME="$ORVANE_KEYRING_HOME" gnome-keyring-daemon --unlock --components=secrets)"
    export GNOME_KEYRING_CONTROL
    ctest --test-dir "$0" --output-on-failure -j "$1"
  ' "$build_root/$preset" "$jobs" || failed+=("$preset")
  echo "[test] tested $preset in $((SECONDS - start)) s"
}

build "${presets[0]}"
for i in "${!presets[@]}"; do
  next=$((i + 1))
  if [ $next -lt ${#presets[@]} ]; then build_behind "${presets[$next]}"; fi
  run_tests "${presets[$i]}"
  if [ $next -lt ${#presets[@]} ]; then wait_behind "${presets[$next]}"; fi
done

echo "[test] whole run: $((SECONDS - run_start)) s on $cores cores"
if [ ${#failed[@]} -gt 0 ]; then
  echo "[test] failed: ${failed[*]}"
  exit 1
fi
echo "[test] passed: ${presets[*]}"
