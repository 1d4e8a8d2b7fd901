#!/usr/bin/env bash
# Configures and builds one preset (default: release) in BUILD_DIR (default:
# the preset's own folder, build/PRESET): every target, or only the TARGETs
# named (and what they need).
#
#   scripts/build.sh [PRESET [BUILD_DIR [TARGET...]]]
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
preset=${1:-release}
build_dir=${2:-$repo/build/$preset}
targets=("${@:3}")
cd "$repo"
cmake --preset "$preset" -B "$build_dir" >/dev/null
if [ ${#targets[@]} -gt 0 ]; then
  cmake --build "$build_dir" --target "${targets[@]}"
else
  cmake --build "$build_dir"
fi
