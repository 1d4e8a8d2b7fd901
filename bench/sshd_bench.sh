# Sourced by the benchmark scripts that measure against a private sshd on
# 127.0.0.1 (tests/fixtures/sshd); expects $repo and $build to be set.
#
#   run_bench_against_sshd TARGET [ARGUMENTS...]
#
# Builds TARGET optimised in $build, starts the sshd and runs TARGET with the
# arguments against it. The sshd and its state folder go when the script
# exits.
run_bench_against_sshd() {
  local target=$1
  shift
  state=$(mktemp -d "${TMPDIR:-/tmp}/orvane-bench-sshd.XXXXXX")
  trap '"$repo/tests/fixtures/sshd/stop_sshd.sh" "$state" >/dev/null 2>&1; rm -rf "$state"' EXIT

  cmake -S "$repo/bench" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" --target "$target" >/dev/null

  "$repo/tests/fixtures/sshd/start_sshd.sh" "$state" >/dev/null
  ORVANE_SSHD_ENV="$state/env" "$build/$target" "$@"
}
