#!/usr/bin/env bash
# Configures and builds one preset (default: release).
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
preset=${1:-release}
cd "$repo"
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset"
