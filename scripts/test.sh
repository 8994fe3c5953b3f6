#!/usr/bin/env bash
# Runs every test of an already configured and built tree.
set -euo pipefail
BUILD=${1:-build}
cd "$BUILD"
ctest --output-on-failure -j "$(nproc)" --timeout 300
