#!/usr/bin/env bash
# Installs everything the program and its tests need on Debian 12, and is
# quick when nothing is missing: Debian packages, the two SSH libraries (built
# from Debian 13 sources when the system's are too old) and the front end's
# npm packages.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)

packages=(
  build-essential cmake ninja-build pkg-config git dpkg-dev xz-utils ca-certificates
  libgtk-3-dev libwebkit2gtk-4.1-dev
  libcurl4-openssl-dev nlohmann-json3-dev libfmt-dev libssl-dev libarchive-dev
  libbrotli-dev libsecret-1-dev libsodium-dev zlib1g-dev libidn2-dev
  libgtest-dev libgmock-dev
  openssh-server openssh-client
  xvfb xauth x11-utils dbus dbus-bin dbus-x11 gnome-keyring desktop-file-utils xdg-utils
  chromium-headless-shell webkit2gtk-driver python3 python3-pil fonts-noto-cjk lld
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
command -v node >/dev/null 2>&1 || missing+=(nodejs npm)

as_root() {
  if [ "$(id -u)" = 0 ]; then "$@"; elif command -v sudo >/dev/null 2>&1; then sudo "$@"; else
    echo "setup: need root to run: $*" >&2; exit 1; fi
}

if [ ${#missing[@]} -gt 0 ]; then
  echo "[setup] installing: ${missing[*]}"
  as_root apt-get update -qq
  # Installing openssh-server must not start the machine's own sshd: the tests
  # run a private one, and a system-wide server is not ours to turn on.
  added_policy=0
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    as_root sh -c 'printf "#!/bin/sh\nexit 101\n" > /usr/sbin/policy-rc.d && chmod +x /usr/sbin/policy-rc.d'
    added_policy=1
  fi
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  [ $added_policy = 1 ] && as_root rm -f /usr/sbin/policy-rc.d
fi

# The SSH libraries build while npm installs the front end's packages.
"$repo/scripts/build_ssh_libs.sh" &
ssh_libs=$!
trap 'kill "$ssh_libs" 2>/dev/null || true' EXIT

# npm ci only when the lock file changed since the last install.
if [ -f "$repo/frontend/package-lock.json" ]; then
  stamp="$repo/frontend/node_modules/.orvane-lock-sha256"
  want=$(sha256sum "$repo/frontend/package-lock.json" | cut -d' ' -f1)
  if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
    echo "[setup] npm ci (frontend)"
    (cd "$repo/frontend" && npm ci --no-audit --no-fund --loglevel=error)
    echo "$want" > "$stamp"
  fi
fi
wait "$ssh_libs"
trap - EXIT
echo "[setup] ready"
