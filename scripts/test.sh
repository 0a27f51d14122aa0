#!/usr/bin/env bash
# Builds everything and runs every test: once in the normal build, then again
# under AddressSanitizer + UndefinedBehaviorSanitizer and under ThreadSanitizer,
# then a few seconds of every fuzz target. Any failing test, sanitizer report or
# fuzzer finding fails the run. KOLVI_SKIP_SANITIZERS=1 leaves out the sanitizer
# builds and the fuzzing, KOLVI_SKIP_FUZZ=1 the fuzzing alone.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
jobs=$(nproc)
# The command's runs take a lock and sleep most of the time, so more tests than
# cores can run at once.
test_jobs=$((jobs * 2 > 8 ? jobs * 2 : 8))

run_suite() {
  local dir=$1
  shift
  echo "== $dir: configure and build"
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir"
  echo "== $dir: test"
  ctest --test-dir "$dir" --output-on-failure -j "$test_jobs"
}

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

run_suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo
if [[ ${KOLVI_SKIP_SANITIZERS:-} != 1 ]]; then
  run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DKOLVI_SANITIZE=address
  run_suite build-tsan -DCMAKE_BUILD_TYPE=Debug -DKOLVI_SANITIZE=thread
  if [[ ${KOLVI_SKIP_FUZZ:-} != 1 ]]; then
    bash scripts/fuzz.sh --smoke
  fi
fi
echo "== all tests passed"
