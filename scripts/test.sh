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
#
# Exits non-zero when a build or any preset's tests fail; a failed build
# stops the run, failed tests do not keep the next preset from running.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
read -ra presets <<<"${ORVANE_PRESET:-release asan}"
build_root=${ORVANE_BUILD_ROOT:-$repo/build}

keyring_home=$(mktemp -d)
# The SSH fixture's stop step removes its throw-away login account; a run that
# ends early (a build error, Ctrl-C, a CI time-out) must do the same.
cleanup() {
  for preset in "${presets[@]}"; do
    "$repo/tests/fixtures/sshd/stop_sshd.sh" "$build_root/$preset/sshd-fixture" >/dev/null 2>&1 || true
  done
  rm -rf "$keyring_home"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

"$repo/scripts/setup.sh"
for preset in "${presets[@]}"; do
  echo "[test] building $preset"
  SECONDS=0
  "$repo/scripts/build.sh" "$preset" "$build_root/$preset"
  echo "[test] built $preset in ${SECONDS} s"
done

# The asan build's findings end the process with a stack; leaks that GTK,
# WebKit and the other system libraries keep on purpose (caches held until
# exit) are suppressed by name in tests/sanitizers, never our own code's.
supp="$repo/tests/sanitizers"
export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:check_initialization_order=1:strict_init_order=1"
export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:suppressions=$supp/ubsan.supp"

jobs=$(nproc)
failed=()
for preset in "${presets[@]}"; do
  echo "[test] testing $preset"
  SECONDS=0
  export ORVANE_KEYRING_HOME="$keyring_home/$preset"
  mkdir -p "$ORVANE_KEYRING_HOME"
  dbus-run-session -- bash -c '
    set -e
    # The keyring lives in a throw-away folder, unlocked with a throw-away password.
    eval "$(echo test-keyring | XDG_DATA_HOME="$ORVANE_KEYRING_HOME" gnome-keyring-daemon --unlock --components=secrets)"
    export GNOME_KEYRING_CONTROL
    ctest --test-dir "$0" --output-on-failure -j "$1"
  ' "$build_root/$preset" "$jobs" || failed+=("$preset")
  echo "[test] tested $preset in ${SECONDS} s"
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "[test] failed: ${failed[*]}"
  exit 1
fi
echo "[test] passed: ${presets[*]}"
