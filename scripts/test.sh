#!/usr/bin/env bash
# Builds everything and runs every test: once in the normal build (then checks the
# installed package with scripts/check-install.sh), then again under
# AddressSanitizer + UndefinedBehaviorSanitizer and under ThreadSanitizer.
# Any failing test or sanitizer report fails the run. The builds are the presets of
# CMakePresets.json, which also carry the sanitizers' options.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
jobs=$(nproc)
# The command's runs take a lock and sleep most of the time, so more tests than
# cores can run at once.
test_jobs=$((jobs * 2 > 8 ? jobs * 2 : 8))

run_suite() {
  local preset=$1
  echo "== $preset: configure and build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  echo "== $preset: test"
  ctest --preset "$preset" -j "$test_jobs"
}

run_suite normal
bash scripts/check-install.sh
if [[ ${KOLVI_SKIP_SANITIZERS:-} != 1 ]]; then
  run_suite asan
  run_suite tsan
fi
echo "== all tests passed"
