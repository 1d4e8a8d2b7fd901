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
# The next presets are built beside the first preset's build and tests, at
# the lowest CPU priority: the first build and its tests take what CPU they
# need (a build's last steps and most tests, which wait on sockets, child
# processes and browsers, leave cores idle) and the other compilers the rest.
# Each later preset's tests start as soon as it is built, beside the tests
# still running. Each later preset's output goes to a
# log in the build root, printed when its tests end.
#
# Exits non-zero when a build or any preset's tests fail; failed tests do not
# keep the next preset from running.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
read -ra presets <<<"${ORVANE_PRESET:-release asan}"
build_root=${ORVANE_BUILD_ROOT:-$repo/build}
cores=$(nproc)
jobs=${ORVANE_TEST_JOBS:-$((cores + 2))}

keyring_home=$(mktemp -d)
outcomes=$(mktemp -d)
behind_pid=
# The SSH fixture's stop step removes its throw-away login account; a run that
# ends early (a build error, Ctrl-C, a CI time-out) must do the same.
cleanup() {
  if [ -n "$behind_pid" ]; then kill -- "-$behind_pid" 2>/dev/null || kill "$behind_pid" 2>/dev/null || true; fi
  if [ -n "${frontend_pid:-}" ]; then kill "$frontend_pid" 2>/dev/null || true; fi
  for preset in "${presets[@]}"; do
    "$repo/tests/fixtures/sshd/stop_sshd.sh" "$build_root/$preset/sshd-fixture" >/dev/null 2>&1 || true
  done
  rm -rf "$keyring_home" "$outcomes"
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

# The asan build's findings end the process with a stack; leaks that GTK,
# WebKit and the other system libraries keep on purpose (caches held until
# exit) are suppressed by name in tests/sanitizers, never our own code's.
supp="$repo/tests/sanitizers"
export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:check_initialization_order=1:strict_init_order=1"
export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:suppressions=$supp/ubsan.supp"

# Runs one preset's tests; its outcome (the exit status) goes to $outcomes.
run_tests() {
  local preset=$1 start=$SECONDS status=0
  echo "[test] testing $preset ($jobs at once)"
  export ORVANE_KEYRING_HOME="$keyring_home/$preset"
  mkdir -p "$ORVANE_KEYRING_HOME"
  dbus-run-session -- bash -c '
    set -e
    # The keyring lives in a throw-away folder, unlocked with a throw-away password.
    eval "$(echo test-keyring | XDG_DATA_HOME="$ORVANE_KEYRING_HOME" gnome-keyring-daemon --unlock --components=secrets)"
    export GNOME_KEYRING_CONTROL
    ctest --test-dir "$0" --output-on-failure -j "$1"
  ' "$build_root/$preset" "$jobs" || status=$?
  echo "[test] tested $preset in $((SECONDS - start)) s"
  echo "$status" >"$outcomes/$preset"
}

# Builds the later presets one after another at the lowest priority, each
# one's tests started once it is built; its own process group, so the cleanup
# can end all of it.
build_and_test_behind() {
  local preset start
  for preset in "$@"; do
    start=$SECONDS
    echo "[test] building $preset beside the first (log: $build_root/$preset.build.log)"
    if ! nice -n 19 "$repo/scripts/build.sh" "$preset" "$build_root/$preset" >"$build_root/$preset.build.log" 2>&1; then
      echo "[test] building $preset failed"
      echo build >"$outcomes/$preset"
      return
    fi
    echo "[test] built $preset in $((SECONDS - start)) s (beside the first)"
    run_tests "$preset" >"$build_root/$preset.test.log" 2>&1 &
  done
  wait
}

mkdir -p "$build_root"
# The front end, which every preset embeds, is built once, first and at
# normal priority; the builds' own front-end steps wait for it (a lock) and
# find it in place, so a niced build never holds the first build up there.
"$repo/frontend/build_if_changed.sh" >"$build_root/frontend.build.log" 2>&1 &
frontend_pid=$!
if [ ${#presets[@]} -gt 1 ]; then
  set -m
  build_and_test_behind "${presets[@]:1}" &
  behind_pid=$!
  set +m
fi
build "${presets[0]}"
# Its outcome shows in the build's own front-end step, which builds it again
# when this one failed.
wait "$frontend_pid" || true
run_tests "${presets[0]}"
if [ -n "$behind_pid" ]; then
  wait "$behind_pid" || true
  behind_pid=
fi

failed=()
for preset in "${presets[@]}"; do
  outcome=$(cat "$outcomes/$preset" 2>/dev/null || echo missing)
  if [ "$preset" != "${presets[0]}" ]; then
    if [ "$outcome" = build ]; then
      tail -n 200 "$build_root/$preset.build.log"
    else
      tail -n 3 "$build_root/$preset.build.log"
      cat "$build_root/$preset.test.log"
    fi
  fi
  [ "$outcome" = 0 ] || failed+=("$preset")
done

echo "[test] whole run: $((SECONDS - run_start)) s on $cores cores"
if [ ${#failed[@]} -gt 0 ]; then
  echo "[test] failed: ${failed[*]}"
  exit 1
fi
echo "[test] passed: ${presets[*]}"
