#!/usr/bin/env bash
# Provides libssh2 >= 1.11.1 and libssh >= 0.11.0 for the build.
#
# Debian 12 ships libssh2 1.10 (no rsa-sha2, so modern OpenSSH servers refuse
# RSA keys) and libssh 0.10 (no SFTP limits extension, no pipelined writes).
# This script fetches Debian 13's source packages through apt and builds them
# as static, position-independent libraries into <repo>/.deps/prefix, which
# cmake/SshLibs.cmake looks at before the system: libssh2 when the system's
# development package is older than that, libssh always, since it is built
# with a larger packet limit (see cmake_flags).
#
# The mirror is taken from the machine's own apt configuration. apt runs with a
# private sources list, lists and cache under .deps/apt, so the machine's apt
# set-up is left alone; Release files are checked against Debian's archive
# keyring as usual.
#
# Idempotent: a stamp per library under the prefix makes a repeated run a no-op.
set -euo pipefail

REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
readonly REPO
readonly DEPS="$REPO/.deps"
readonly PREFIX="$DEPS/prefix"
readonly STAMPS="$PREFIX/share/orvane-deps"
readonly APT_DIR="$DEPS/apt"
readonly WORK="$DEPS/work"
readonly LOGS="$DEPS/logs"
readonly SOURCE_SUITE="trixie"
readonly KEYRING="/usr/share/keyrings/debian-archive-keyring.gpg"
# Bump when the build flags below change, so existing prefixes are rebuilt.
readonly RECIPE=2

readonly LIBSSH2_MIN="1.11.1"
readonly LIBSSH_MIN="0.11.0"

say() { printf '[ssh-libs] %s\n' "$*"; }
die() { printf '[ssh-libs] error: %s\n' "$*" >&2; exit 1; }

# Runs a command with its output in a log file; on failure shows the log's tail.
run_logged() {
  local log="$LOGS/$1.log"
  shift
  if ! "$@" >"$log" 2>&1; then
    printf '[ssh-libs] error: "%s" failed; last lines of %s:\n' "$*" "$log" >&2
    tail -n 30 "$log" >&2
    exit 1
  fi
}

# True when the system's pkg-config module $1 is at least version $2.
system_at_least() {
  PKG_CONFIG_PATH='' pkg-config --atleast-version="$2" "$1" 2>/dev/null
}

# Version recorded in the prefix's pkg-config file of module $1, if any.
prefix_version() {
  local pc="$PREFIX/lib/pkgconfig/$1.pc"
  [[ -f "$pc" ]] && sed -n 's/^Version:[[:space:]]*//p' "$pc" | head -n 1
}

# True when version $1 is at least $2.
version_at_least() {
  [[ -n "$1" ]] && dpkg --compare-versions "$1" ge "$2"
}

# Oldest acceptable version per library. The library names double as their
# pkg-config module, static library and Debian source package names.
lib_min() { case "$1" in libssh2) echo "$LIBSSH2_MIN" ;; libssh) echo "$LIBSSH_MIN" ;; esac; }

# True when library $1 in the prefix was fully built with the current recipe
# and is new enough.
prefix_is_current() {
  local stamp="$STAMPS/$1.stamp"
  [[ -f "$stamp" ]] || return 1
  grep -qx "recipe=$RECIPE" "$stamp" || return 1
  [[ -f "$PREFIX/lib/$1.a" ]] || return 1
  version_at_least "$(prefix_version "$1")" "$(lib_min "$1")"
}

# --- decide what is missing (fast path: no apt, no network) ---------------

command -v pkg-config >/dev/null 2>&1 || die "pkg-config is not installed (scripts/setup.sh installs it)"

needed=()
for lib in libssh2 libssh; do
  # libssh is always built here: no packaged build takes the packets the
  # terminal must take in (see cmake_flags).
  if [[ $lib != libssh ]] && system_at_least "$lib" "$(lib_min "$lib")"; then
    say "$lib: system $(pkg-config --modversion "$lib") is new enough"
  elif prefix_is_current "$lib"; then
    say "$lib: $(prefix_version "$lib") already in .deps/prefix"
  else
    have="$(PKG_CONFIG_PATH='' pkg-config --modversion "$lib" 2>/dev/null || echo none)"
    say "$lib: system has $have, need >= $(lib_min "$lib"); will build it"
    needed+=("$lib")
  fi
done
if ((${#needed[@]} == 0)); then
  exit 0
fi

# --- build tools ------------------------------------------------------------

mkdir -p "$DEPS" "$LOGS"
# One build at a time per checkout.
exec 9>"$DEPS/.build.lock"
flock 9
# Another run may have built them while this one waited for the lock.
still_needed=()
for lib in "${needed[@]}"; do
  prefix_is_current "$lib" || still_needed+=("$lib")
done
needed=("${still_needed[@]}")
if ((${#needed[@]} == 0)); then
  say "built meanwhile by another run"
  exit 0
fi

missing_pkgs=()
command -v dpkg-source >/dev/null 2>&1 || missing_pkgs+=(dpkg-dev)
command -v cmake >/dev/null 2>&1 || missing_pkgs+=(cmake)
command -v ninja >/dev/null 2>&1 || missing_pkgs+=(ninja-build)
command -v cc >/dev/null 2>&1 || missing_pkgs+=(gcc)
command -v xz >/dev/null 2>&1 || missing_pkgs+=(xz-utils)
[[ -f "$KEYRING" ]] || missing_pkgs+=(debian-archive-keyring)
pkg-config --exists openssl 2>/dev/null || missing_pkgs+=(libssl-dev)
pkg-config --exists zlib 2>/dev/null || missing_pkgs+=(zlib1g-dev)
if ((${#missing_pkgs[@]} > 0)); then
  if ((EUID != 0)); then
    die "missing packages: ${missing_pkgs[*]} (install them, or run scripts/setup.sh as root)"
  fi
  say "installing ${missing_pkgs[*]}"
  run_logged apt-install env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y --no-install-recommends -o DPkg::Lock::Timeout=600 "${missing_pkgs[@]}"
fi

# --- private apt configuration for the source packages ----------------------

# The first Debian mirror of the machine's own release, from deb822 .sources
# files or one-line .list files.
find_mirror() {
  local codename
  # shellcheck disable=SC1091
  codename="$(. /etc/os-release && echo "${VERSION_CODENAME:-}")"
  [[ -n "$codename" ]] || return 1
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [[ -f "$f" ]] || continue
    # Stanzas are separated by blank lines; keys are case-insensitive.
    awk -v want="$codename" '
      function flush() {
        if (types ~ /(^|[ \t])deb([ \t]|$)/ && enabled != "no" && uris != "") {
          n = split(suites, s, /[ \t]+/)
          for (i = 1; i <= n; i++) if (s[i] == want) { split(uris, u, /[ \t]+/); print u[1]; found = 1; exit }
        }
        types = suites = uris = ""; enabled = "yes"
      }
      BEGIN { enabled = "yes" }
      /^[ \t]*#/ { next }
      /^[ \t]*$/ { flush(); next }
      {
        key = tolower($1); sub(/:$/, "", key)
        val = $0; sub(/^[^:]*:[ \t]*/, "", val); sub(/[ \t]+$/, "", val)
        if (key == "types") types = val
        else if (key == "suites") suites = val
        else if (key == "uris") uris = val
        else if (key == "enabled") enabled = tolower(val)
      }
      END { if (!found) flush() }
    ' "$f" | head -n 1
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [[ -f "$f" ]] || continue
    # deb [options] URI SUITE COMPONENT...
    sed -E 's/#.*//; s/\[[^]]*\]//' "$f" | awk -v want="$codename" '$1 == "deb" && $3 == want { print $2; exit }'
  done
}

mirror="$(find_mirror | head -n 1 || true)"
mirror="${mirror%/}"
[[ -n "$mirror" ]] || die "no Debian mirror for this release found in /etc/apt/sources.list or /etc/apt/sources.list.d/"
say "source mirror: from the machine's apt configuration"

mkdir -p "$APT_DIR/lists/partial" "$APT_DIR/cache/archives/partial"
printf 'deb-src [signed-by=%s] %s %s main\n' "$KEYRING" "$mirror" "$SOURCE_SUITE" >"$APT_DIR/sources.list"
apt_opts=(
  -o "Dir::Etc::SourceList=$APT_DIR/sources.list"
  -o "Dir::Etc::SourceParts=/dev/null"
  -o "Dir::State::Lists=$APT_DIR/lists"
  -o "Dir::Cache=$APT_DIR/cache"
  -o "Acquire::Languages=none"
)

say "updating the $SOURCE_SUITE source index"
# A Release file that fails its signature check makes apt-get update fail
# (or, for some failures, only warn): stop in both cases.
if ! apt-get "${apt_opts[@]}" update >"$LOGS/apt-update.log" 2>&1 \
    || grep -qE '^(W|E): .*(GPG error|NO_PUBKEY|is not signed|BADSIG)' "$LOGS/apt-update.log"; then
  tail -n 30 "$LOGS/apt-update.log" >&2
  if grep -q 'NO_PUBKEY' "$LOGS/apt-update.log"; then
    die "$KEYRING lacks the $SOURCE_SUITE signing keys: upgrade the debian-archive-keyring package"
  fi
  die "updating the $SOURCE_SUITE source index failed (log: $LOGS/apt-update.log)"
fi

# --- fetch, build, install --------------------------------------------------

jobs="$(nproc)"

cmake_flags() {
  case "$1" in
    libssh2)
      echo -DCRYPTO_BACKEND=OpenSSL -DBUILD_EXAMPLES=OFF -DBUILD_TESTING=OFF ;;
    libssh)
      # The largest packet libssh takes in: 4 MiB instead of 256 KiB. To a
      # tty that reads lines without echo, OpenSSH's server answers every
      # write with an ignored packet as large as the write, and one write
      # of a paste can reach the channel's whole 2 MiB window; a smaller
      # limit ends the terminal's session.
      echo -DWITH_GSSAPI=OFF -DWITH_EXAMPLES=OFF -DUNIT_TESTING=OFF -DCMAKE_C_FLAGS=-DMAX_PACKET_LEN=4194304 ;;
  esac
}

# Fetches, builds and installs one library; the two are built at once (each
# mostly waits on its own serial configure step), into separate files of the
# prefix.
build_lib() {
  local lib=$1 version dl src build
  version="$(apt-cache "${apt_opts[@]}" showsrc --only-source "$lib" 2>/dev/null \
    | awk '/^Version:/ { print $2 }' | sort -V | tail -n 1)"
  [[ -n "$version" ]] || die "no $SOURCE_SUITE source package for $lib"
  say "$lib: fetching source $version"

  dl="$WORK/$lib"
  rm -rf "$dl"
  mkdir -p "$dl"
  # Let apt download as its unprivileged user when it can reach the folder.
  if ((EUID == 0)) && id _apt >/dev/null 2>&1; then
    chown _apt "$dl" 2>/dev/null || true
  fi
  # One apt download at a time: they share apt's cache folders.
  (flock 8 && cd "$dl" && run_logged "$lib-source" apt-get "${apt_opts[@]}" source --only-source "$lib=$version") \
    8>"$DEPS/.fetch.lock"
  src="$(find "$dl" -mindepth 1 -maxdepth 1 -type d -name "$lib-*" | head -n 1)"
  [[ -n "$src" && -f "$src/CMakeLists.txt" ]] || die "unpacking $lib produced no source tree"

  say "$lib: building with $jobs jobs"
  build="$dl/build"
  # shellcheck disable=SC2046  # flags are plain words
  run_logged "$lib-configure" cmake -S "$src" -B "$build" -G Ninja \
    -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$PREFIX" \
    -DCMAKE_INSTALL_LIBDIR=lib \
    -DBUILD_SHARED_LIBS=OFF \
    -DCMAKE_POSITION_INDEPENDENT_CODE=ON \
    $(cmake_flags "$lib")
  run_logged "$lib-build" cmake --build "$build" -j "$jobs"

  say "$lib: installing into .deps/prefix"
  rm -f "$STAMPS/$lib.stamp"
  run_logged "$lib-install" cmake --install "$build"
  version_at_least "$(prefix_version "$lib")" "$(lib_min "$lib")" \
    || die "$lib $version installed but its pkg-config file does not report >= $(lib_min "$lib")"
  [[ -f "$PREFIX/lib/$lib.a" ]] || die "$lib $version installed no $PREFIX/lib/$lib.a"

  mkdir -p "$STAMPS"
  printf 'source=%s\nrecipe=%s\n' "$version" "$RECIPE" >"$STAMPS/$lib.stamp"
  rm -rf "$dl"
  say "$lib: $version ready"
}

pids=()
for lib in "${needed[@]}"; do
  build_lib "$lib" &
  pids+=($!)
done
status=0
for pid in "${pids[@]}"; do wait "$pid" || status=$?; done
exit "$status"
