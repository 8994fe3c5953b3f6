#!/usr/bin/env bash
# Runs every test of an already configured and built tree, then the same code again under the
# sanitizers and the fuzzers:
#   1. ctest in BUILD (default build/);
#   2. build-asan: the whole suite built with AddressSanitizer + UndefinedBehaviorSanitizer, leak
#      checking on (every test binary and every server program it starts);
#   3. build-tsan: the tests labelled "threads" or "e2e" built with ThreadSanitizer;
#   4. build-fuzz: the tree built with clang++, and a bounded run of each libFuzzer target.
# Any failure, sanitizer report or fuzzer crash makes the script exit non-zero; it still runs the
# remaining steps first, so one run shows every finding. A short summary closes the output.
#
# QV_FUZZ_SECONDS sets the length of each fuzz run (default 30). Longer runs: fuzz/run.sh.
set -uo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-build}
case "$BUILD" in /*) ;; *) BUILD="$ROOT/$BUILD" ;; esac
JOBS=$(nproc)
FUZZ_SECONDS=${QV_FUZZ_SECONDS:-30}
LOGS="$ROOT/build-logs"
mkdir -p "$LOGS"

declare -a SUMMARY=()
FAILED=0
TESTS_PASSED=0
TESTS_FAILED=0
T0=$SECONDS

note() { printf '\n==== %s\n' "$*"; }
record() {  # step name, status (0 = ok), detail
  local verdict=ok
  [ "$2" -eq 0 ] || { verdict=FAILED; FAILED=1; }
  SUMMARY+=("$(printf '%-28s %-7s %s' "$1" "$verdict" "$3")")
}

# Runs ctest with the given arguments in a build folder; keeps ctest's own output and summary
# lines and adds its counts to the totals.
run_ctest() {  # step name, build dir, ctest args...
  local name=$1 dir=$2; shift 2
  local log="$LOGS/$name.log" start=$SECONDS
  note "$name: ctest $*"
  (cd "$dir" && ctest --output-on-failure --no-tests=error -j "$JOBS" --timeout 600 "$@") 2>&1 | tee "$log"
  local rc=${PIPESTATUS[0]}
  local line passed=0 failed=0 total=0
  line=$(grep -E '[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1)
  if [[ $line =~ ([0-9]+)\ tests?\ failed\ out\ of\ ([0-9]+) ]]; then
    failed=${BASH_REMATCH[1]}; total=${BASH_REMATCH[2]}; passed=$((total - failed))
  fi
  TESTS_PASSED=$((TESTS_PASSED + passed)); TESTS_FAILED=$((TESTS_FAILED + failed))
  [ "$total" -gt 0 ] || rc=1
  record "$name" "$rc" "$passed/$total tests passed, $((SECONDS - start)) s"
}

configure_and_build() {  # step name, build dir, cmake args...
  local name=$1 dir=$2; shift 2
  local log="$LOGS/$name-build.log" start=$SECONDS
  note "$name: configure and build in $dir"
  if cmake -S "$ROOT" -B "$dir" -G Ninja "$@" >"$log" 2>&1 && cmake --build "$dir" -j "$JOBS" >>"$log" 2>&1; then
    grep -E 'warning:' "$log" | sort -u | head -n 40
    echo "$name: built in $((SECONDS - start)) s"
    return 0
  fi
  tail -n 60 "$log"
  record "$name build" 1 "see $log"
  return 1
}

# --- 1. the plain build -----------------------------------------------------------------------
run_ctest ctest "$BUILD"

# --- 2. AddressSanitizer + UndefinedBehaviorSanitizer, the whole suite, leaks included ---------
# Leaks inside system libraries that are not ours (Qt's platform plugins, fontconfig, ...) are
# suppressed by library name in scripts/lsan.supp; nothing of this project is.
export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:abort_on_error=0:detect_stack_use_after_return=1:strict_string_checks=1"
export LSAN_OPTIONS="suppressions=$ROOT/scripts/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
if configure_and_build asan "$ROOT/build-asan" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
     -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" -DQV_SANITIZE=address,undefined -DQV_BUILD_BENCH=OFF; then
  run_ctest asan "$ROOT/build-asan"
fi
unset ASAN_OPTIONS LSAN_OPTIONS

# --- 3. ThreadSanitizer, the concurrency and end-to-end tests ------------------------------------
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$ROOT/scripts/tsan.supp"
if configure_and_build tsan "$ROOT/build-tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
     -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" -DQV_SANITIZE=thread -DQV_BUILD_GUI=OFF -DQV_BUILD_BENCH=OFF; then
  run_ctest tsan "$ROOT/build-tsan" -L 'threads|e2e'
fi
unset TSAN_OPTIONS UBSAN_OPTIONS

# --- 4. clang++ and libFuzzer ----------------------------------------------------------------------
if configure_and_build fuzz "$ROOT/build-fuzz" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
     -DQV_BUILD_FUZZ=ON -DQV_SANITIZE=address,undefined -DQV_BUILD_GUI=OFF -DQV_BUILD_TESTS=OFF \
     -DQV_BUILD_BENCH=OFF; then
  record "clang build" 0 "whole tree (no GUI, no tests) with clang++"
  note "fuzz: each target for $FUZZ_SECONDS s, side by side"
  FUZZ_TARGETS=(fuzz_serve_request fuzz_client_replies fuzz_tls_replies fuzz_ini_users)
  declare -A PIDS=()
  for t in "${FUZZ_TARGETS[@]}"; do
    BUILD_FUZZ="$ROOT/build-fuzz" "$ROOT/fuzz/run.sh" "$t" "$FUZZ_SECONDS" >"$LOGS/$t.log" 2>&1 &
    PIDS[$t]=$!
  done
  for t in "${FUZZ_TARGETS[@]}"; do
    wait "${PIDS[$t]}"; rc=$?
    execs=$(grep -E '^stat::number_of_executed_units' "$LOGS/$t.log" | awk '{print $2}')
    last=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$LOGS/$t.log" | tail -n 1)
    echo "$t: exit $rc; $last"
    grep -E '^stat::' "$LOGS/$t.log"
    if [ "$rc" -ne 0 ]; then
      grep -E -A40 'ERROR: |==[0-9]+==|runtime error|deadly signal|Test unit written' "$LOGS/$t.log" | head -n 80
      TESTS_FAILED=$((TESTS_FAILED + 1))
    else
      TESTS_PASSED=$((TESTS_PASSED + 1))
    fi
    record "$t" "$rc" "${execs:-0} inputs in $FUZZ_SECONDS s"
  done
fi

# --- summary -------------------------------------------------------------------------------------
note "summary ($((SECONDS - T0)) s, $JOBS jobs; logs in $LOGS)"
for s in "${SUMMARY[@]}"; do echo "  $s"; done
echo "total: $TESTS_PASSED passed, $TESTS_FAILED failed"
exit "$FAILED"
