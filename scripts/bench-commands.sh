#!/usr/bin/env bash
# A flood through the commands that keep every packet, two builds side by side:
#
#   BASELINE=../other/build bash scripts/bench-commands.sh
#
# Each run starts `telescope-sim --load --count N` and times, from start to exit,
# `kolvi watch --json --count N+1 > FILE` and `kolvi record --count N+1 FILE`
# against it, the baseline's binary and this tree's in turn, and checks that
# the file holds every packet. Prints the median packets/s and CPU µs a packet
# of each, and their ratio.
#
#   RUNS      runs of each (default 5)
#   COUNT     packets of 16 bytes (default 200000)
#   NET       loopback network of the peers (default 127.0.27)
#   CPUS      CPUs the commands run on (taskset list, default all)
set -euo pipefail
cd "$(dirname "$0")/.."

BASELINE=${BASELINE:?set BASELINE to the build folder to compare with}
RUNS=${RUNS:-5}
COUNT=${COUNT:-200000}
NET=${NET:-127.0.27}
CPUS=${CPUS:-}
NOW=build
for b in "$BASELINE" "$NOW"; do
  [[ -x $b/cmd/kolvi/kolvi && -x $b/sim/telescope-sim ]] || { echo "bench-commands: no kolvi or telescope-sim in $b" >&2; exit 2; }
done

dir=$(mktemp -d)
peer=
cleanup() {
  [[ -n $peer ]] && kill "$peer" 2>/dev/null && wait "$peer" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT
pin=()
[[ -n $CPUS ]] && pin=(taskset -c "$CPUS")

# One timed run: the peer on NET.1, the command's time into $dir/time.
run() { # base|now KIND
  local side=$1 kind=$2 out=$dir/out build
  build=$([[ $1 == now ]] && echo "$NOW" || echo "$BASELINE")
  rm -f "$out"
  "$NOW/sim/telescope-sim" --load --addr "$NET.1" --count "$COUNT" >"$dir/peer.log" 2>&1 &
  peer=$!
  for _ in $(seq 100); do grep -q . "$dir/peer.log" && break; sleep 0.05; done
  local cmd=("$build/cmd/kolvi/kolvi")
  if [[ $kind == watch ]]; then
    /usr/bin/time -f "%e %U %S" -o "$dir/time" "${pin[@]}" "${cmd[@]}" watch --json \
      --addr "$NET.1" --count $((COUNT + 1)) >"$out" 2>"$dir/err"
  else
    /usr/bin/time -f "%e %U %S" -o "$dir/time" "${pin[@]}" "${cmd[@]}" record \
      --addr "$NET.1" --count $((COUNT + 1)) "$out" 2>"$dir/err"
  fi
  kill "$peer" && wait "$peer" 2>/dev/null || true
  peer=
  local lines
  lines=$(grep -c '15234' "$out" || true)
  if ((lines != COUNT)); then
    echo "bench-commands: $build $kind kept $lines of $COUNT packets" >&2
    exit 1
  fi
  read -r wall user sys <"$dir/time"
  echo "$wall $user $sys" >>"$dir/$kind.$side"
}

for kind in watch record; do
  for _ in $(seq "$RUNS"); do
    run base "$kind"
    run now "$kind"
  done
done

median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
printf "%-7s %-22s %-22s %s\n" flood "before: packets/s, µs" "now: packets/s, µs" "now/before"
for kind in watch record; do
  declare -A rate cpu
  for side in base now; do
    f=$dir/$kind.$side
    rate[$side]=$(awk -v n="$COUNT" '{print n / $1}' "$f" | median)
    cpu[$side]=$(awk -v n="$COUNT" '{print ($2 + $3) * 1e6 / n}' "$f" | median)
  done
  printf "%-7s %-22s %-22s %.2f\n" "$kind" \
    "$(printf '%.0f, %.1f' "${rate[base]}" "${cpu[base]}")" \
    "$(printf '%.0f, %.1f' "${rate[now]}" "${cpu[now]}")" \
    "$(awk -v a="${rate[now]}" -v b="${rate[base]}" 'BEGIN {print a / b}')"
done
