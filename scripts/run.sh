#!/usr/bin/env bash
# Installs what is missing, builds and starts the program. Without a display
# (CI, a server) it runs under a virtual X server; without a session bus it
# gets a private one. SIGTERM, SIGINT and SIGHUP shut the program down as
# closing its window does.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
"$repo/scripts/setup.sh"
# The program alone: the tests and benchmarks are test.sh's to build.
"$repo/scripts/build.sh" release "$repo/build/release" orvane-dev
# Under a virtual X server and a private session bus where there are none;
# a stop signal to this process reaches the program (run_in_session.sh).
exec "$repo/scripts/run_in_session.sh" "$repo/build/release/src/platform/orvane-dev" "$@"
