#!/usr/bin/env bash
# Installs the Debian packages one purpose needs, and only those still missing:
#   deps.sh run    what building and running the programs needs (make run, make install)
#   deps.sh deb    that, and what making the Debian packages needs (make deb)
#   deps.sh test   that, and what the tests, the sanitizer and fuzz builds and the packaging
#                  tests need (make test, make build)
set -euo pipefail

PURPOSE=${1:-test}

# Compilers, build tools and the libraries the programs link.
RUN=(
  g++ cmake ninja-build pkg-config make
  libssl-dev libsqlite3-dev
  libutfcpp-dev libsystemd-dev
  qt6-base-dev
  libedit-dev
)
# dpkg-shlibdeps (the packages' dependencies) and file, which CPack's DEB generator runs.
DEB=(dpkg-dev file)
# GoogleTest; clang and its libFuzzer runtime for the fuzz build; systemd-analyze for the unit
# files; an X server for drawing the windows by hand; and, for the window test on xcb, that X
# server with a window manager, xprop and the xcb headers (the other GUI tests run offscreen).
TEST=(
  googletest libgtest-dev libgmock-dev
  clang libclang-rt-14-dev
  systemd
  xvfb xauth
  openbox x11-utils libxcb1-dev
)

case "$PURPOSE" in
  run) PACKAGES=("${RUN[@]}") ;;
  deb) PACKAGES=("${RUN[@]}" "${DEB[@]}") ;;
  test) PACKAGES=("${RUN[@]}" "${DEB[@]}" "${TEST[@]}") ;;
  *) echo "usage: $0 [run|deb|test]" >&2; exit 2 ;;
esac

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "deps ($PURPOSE): all ${#PACKAGES[@]} packages present"
  exit 0
fi

echo "deps ($PURPOSE): installing missing packages: ${missing[*]}"
SUDO=()
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then SUDO=(sudo); else
    echo "deps: not root and no sudo; install these by hand: ${missing[*]}" >&2; exit 1
  fi
fi
"${SUDO[@]}" apt-get update
DEBIAN_FRONTEND=noninteractive "${SUDO[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
