#!/usr/bin/env bash
# Builds everything and runs every test: once in the normal build (then a
# three-minute soak against the flaky simulator, scripts/soak.sh, a short bad
# Wi-Fi, scripts/bench-wifi.sh --short, and a check of the installed package with
# scripts/check-install.sh), then again under
# AddressSanitizer + UndefinedBehaviorSanitizer and under ThreadSanitizer, then a
# few seconds of every fuzz target. Any failing test, sanitizer report or fuzzer
# finding fails the run. The builds are the presets of CMakePresets.json, which
# also carry the sanitizers' options. KOLVI_SKIP_SANITIZERS=1 leaves out the
# sanitizer builds and the fuzzing, KOLVI_SKIP_FUZZ=1 the fuzzing alone.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
jobs=$(nproc)
# The command's runs take a lock and sleep most of the time, so more tests than
# cores can run at once.
test_jobs=$((jobs * 2 > 8 ? jobs * 2 : 8))

# run_suite PRESET [CMAKE_ARG...]; the tests that match $skip (a ctest regex) are
# left out.
run_suite() {
  local preset=$1
  shift
  echo "== $preset: configure and build"
  cmake --preset "$preset" "$@" >/dev/null
  cmake --build --preset "$preset"
  echo "== $preset: test"
  ctest --preset "$preset" -j "$test_jobs" ${skip:+-E "$skip"}
}

# Layout first: it takes a second and fails before any build.
bash scripts/lint.sh --format-only
run_suite normal
# Three minutes against the flaky simulator: the link's clients, watch and record.
echo "== soak: 3 minutes"
bash scripts/soak.sh 3
# A short bad Wi-Fi (a long outage, a short one, 5 % loss with delay) between two
# network namespaces, which only root may make.
if [[ $(id -u) -eq 0 ]]; then
  echo "== wifi: the short profile"
  bash scripts/bench-wifi.sh --short
else
  echo "== wifi: left out (network namespaces need root)"
fi
bash scripts/check-install.sh
if [[ ${KOLVI_SKIP_SANITIZERS:-} != 1 ]]; then
  # The sanitizer suites run the normal build's simulator as their peer: it is
  # test equipment, and building it twice more would cost a third of their time.
  peer=(-DKOLVI_PEER_SIMULATOR="$PWD/build/sim/telescope-sim")
  # They leave out the tests of text and of the page alone (the options' table,
  # completion, describe, the docs' examples, the browser's): the normal suite runs
  # them, and under a sanitizer they cost minutes of start-ups on a small machine
  # while the code they reach is the other tests' too.
  skip='^(KolviOptions|KolviCompletion|KolviDescribe|ReadmeTour)\.|^kolvi_ui_browser_'
  run_suite asan "${peer[@]}"
  run_suite tsan "${peer[@]}"
  if [[ ${KOLVI_SKIP_FUZZ:-} != 1 ]]; then
    bash scripts/fuzz.sh --smoke
  fi
fi
echo "== all tests passed"
