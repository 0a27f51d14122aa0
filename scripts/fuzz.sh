#!/usr/bin/env bash
# Builds the fuzz targets with clang and libFuzzer (in build-fuzz) and runs each.
#
#   scripts/fuzz.sh [--smoke] [SECONDS]
#
# --smoke runs every target for a few seconds (5 unless SECONDS is given), as the
# test command does; otherwise each runs SECONDS (default 600). New inputs go to a
# scratch folder that is removed afterwards, never into the committed corpus; the
# committed corpus and the target's regression cases are read as seeds. Whatever a
# target finds is kept in build-fuzz/findings/<target>/ and fails the run; once it
# is mended, the input belongs in fuzz/regressions/<target>/.
set -euo pipefail
cd "$(dirname "$0")/.."

smoke=0
if [[ ${1:-} == --smoke ]]; then
  smoke=1
  shift
fi
seconds=${1:-$((smoke ? 5 : 600))}
targets=(fuzz_dispatch fuzz_catalogue fuzz_first_read fuzz_ws_reader fuzz_multipart)

bash scripts/setup.sh
echo "== build-fuzz: configure and build"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target "${targets[@]}"

scratch=$(mktemp -d "${TMPDIR:-/tmp}/camprobe-fuzz.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
mkdir -p build-fuzz/logs
status=0
for target in "${targets[@]}"; do
  seeds=("fuzz/corpus/$target")
  [[ -d fuzz/regressions/$target ]] && seeds+=("fuzz/regressions/$target")
  findings=build-fuzz/findings/$target
  log=build-fuzz/logs/$target.log
  mkdir -p "$scratch/$target" "$findings"
  echo "== fuzz $target: ${seconds}s"
  if build-fuzz/fuzz/"$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$findings/" \
      "$scratch/$target" "${seeds[@]}" >"$log" 2>&1; then
    grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -n 1 || true
    grep -E '^stat::(number_of_executed_units|average_exec_per_sec)' "$log" || true
  else
    status=1
    echo "!! $target found a failure (log: $log, input in $findings/):"
    tail -n 60 "$log"
  fi
done
exit "$status"
