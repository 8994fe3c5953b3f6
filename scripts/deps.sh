#!/usr/bin/env bash
# Installs the Debian packages the project builds, tests and runs with, and only those still missing.
set -euo pipefail

PACKAGES=(
  g++ cmake ninja-build pkg-config make
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libssl-dev libsqlite3-dev libicu-dev
  libutfcpp-dev libsimpleini-dev libsystemd-dev
  qt6-base-dev xvfb xauth
  clang libclang-rt-14-dev
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "deps: all ${#PACKAGES[@]} packages present"
  exit 0
fi

echo "deps: installing missing packages: ${missing[*]}"
SUDO=()
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then SUDO=(sudo); else
    echo "deps: not root and no sudo; install these by hand: ${missing[*]}" >&2; exit 1
  fi
fi
"${SUDO[@]}" apt-get update
DEBIAN_FRONTEND=noninteractive "${SUDO[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
