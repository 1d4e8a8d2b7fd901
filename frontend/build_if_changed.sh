#!/usr/bin/env bash
# Builds dist/ with `npm run build` unless it already holds the build of
# exactly these inputs, made by this or another build folder: the release
# and sanitizer builds share one front end, and neither rebuilds it under the
# other's feet (or under the browser tests reading it).
set -euo pipefail
cd "$(dirname "$0")"
# Two build folders built at once take turns: the second finds the first's
# build in place instead of emptying dist/ while it is being written.
exec 9>dist.lock
flock 9
inputs() {
  find src -type f -print0 | LC_ALL=C sort -z | xargs -0 sha256sum
  sha256sum index.html package.json package-lock.json tsconfig.json vite.config.ts
}
want=$(inputs | sha256sum | cut -d' ' -f1)
stamp=dist.inputs.sha256
if [ -f dist/index.html ] && [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then
  exit 0
fi
rm -f "$stamp"
npm run build
echo "$want" > "$stamp"
