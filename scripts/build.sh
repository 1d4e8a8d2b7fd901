#!/usr/bin/env bash
# Configures and builds one preset (default: release) in BUILD_DIR (default:
# the preset's own folder, build/PRESET).
#
#   scripts/build.sh [PRESET [BUILD_DIR]]
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
preset=${1:-release}
build_dir=${2:-$repo/build/$preset}
cd "$repo"
cmake --preset "$preset" -B "$build_dir" >/dev/null
cmake --build "$build_dir"
