#!/usr/bin/env bash
# Builds the fuzz targets and runs one of them for a while.
#
#   fuzz/run.sh TARGET [SECONDS] [extra libFuzzer flags...]
#
# TARGET is fuzz_serve_request, fuzz_client_replies, fuzz_tls_replies or fuzz_ini_users (default 300 seconds).
# The build folder is build-fuzz (clang++, ASan + UBSan, libFuzzer coverage) unless BUILD_FUZZ
# names another. New inputs go to build-fuzz/corpus/TARGET (the checked-in seeds in
# fuzz/corpus/TARGET are read, never written); a crash is written as build-fuzz/crash-* and the
# script exits non-zero. JOBS=N runs N fuzzing processes side by side (libFuzzer -fork).
# Reproduce a crash with: build-fuzz/bin/TARGET build-fuzz/crash-<hash>
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
TARGET=${1:?usage: fuzz/run.sh TARGET [SECONDS] [libFuzzer flags...]}
SECONDS_TO_RUN=${2:-300}
shift $(( $# >= 2 ? 2 : 1 ))
BUILD_FUZZ=${BUILD_FUZZ:-$ROOT/build-fuzz}

case "$TARGET" in
  fuzz_serve_request) DICT=requests.dict ;;
  fuzz_client_replies) DICT=replies.dict ;;
  fuzz_tls_replies) DICT=replies.dict; SEEDS=fuzz_client_replies ;;  # the same replies, inside TLS
  fuzz_ini_users) DICT=ini.dict ;;
  *) echo "run.sh: unknown target $TARGET" >&2; exit 2 ;;
esac

if [ ! -f "$BUILD_FUZZ/build.ninja" ]; then
  cmake -S "$ROOT" -B "$BUILD_FUZZ" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQV_BUILD_FUZZ=ON -DQV_SANITIZE=address,undefined -DQV_BUILD_GUI=OFF -DQV_BUILD_TESTS=OFF \
    -DQV_BUILD_BENCH=OFF >/dev/null
fi
cmake --build "$BUILD_FUZZ" -j "$(nproc)" --target "$TARGET" >/dev/null

CORPUS="$BUILD_FUZZ/corpus/$TARGET"
mkdir -p "$CORPUS"
FLAGS=(-max_total_time="$SECONDS_TO_RUN" -timeout=10 -rss_limit_mb=2048 -max_len=4096
       -dict="$ROOT/fuzz/$DICT" -print_final_stats=1 -artifact_prefix="$BUILD_FUZZ/")
if [ "${JOBS:-1}" -gt 1 ]; then FLAGS+=(-fork="$JOBS" -ignore_crashes=0); fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:halt_on_error=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
cd "$BUILD_FUZZ"
exec "$BUILD_FUZZ/bin/$TARGET" "${FLAGS[@]}" "$@" "$CORPUS" "$ROOT/fuzz/corpus/${SEEDS:-$TARGET}"
