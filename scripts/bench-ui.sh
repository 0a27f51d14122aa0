#!/usr/bin/env bash
# Measures kolvi ui: its CPU per notification against kolvi watch on the same
# stream, the camera relay's added latency per frame, and its memory with a page
# that stopped reading. Prints rows as scripts/bench.sh does (which runs this too).
#
#   bash scripts/bench-ui.sh
#   SOAK_SECONDS=600 BUILD=build-bench bash scripts/bench-ui.sh
#
# Peers on NET.x (default 127.0.19): the load peer (telescope-sim --load) on NET.1
# for the notifications, the simulator on NET.2 for the camera. For each rate of
# RATES (HZ:N, default "200:4000 2000:30000") and each page count of PAGES
# (default "1 10"), on one load peer: kolvi ui (camera on the simulator) with that
# many headless Chromium tabs of its page, and `kolvi watch --json --count N+1`
# to /dev/null on a connection of its own, at once. kolvi ui's CPU comes from
# /proc/PID/stat over the window in which the pages were up and packets still came
# (its count of them read from /api/state), kolvi watch's from kolvi-rusage over
# its whole run; both per packet. Chromium's own CPU is not counted.
# Latency: bench/ui/ui-bench.mjs tap passes the simulator's stream through, noting
# when each frame has arrived there, and reads the same frames through kolvi ui
# for LATENCY_SECONDS (default 20). Memory: a stalled page (its WebSocket and the
# camera stream opened and never read) on kolvi ui fed 200 Hz, RSS sampled every
# SOAK_EVERY seconds (default 5) over SOAK_SECONDS (default 120).
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${BUILD:-build}
NET=${NET:-127.0.19}
RATES=${RATES:-200:4000 2000:30000}
PAGES=${PAGES:-1 10}
LATENCY_SECONDS=${LATENCY_SECONDS:-20}
SOAK_SECONDS=${SOAK_SECONDS:-120}
SOAK_EVERY=${SOAK_EVERY:-5}

if [[ ${KOLVI_BENCH_BUILT:-} != 1 ]]; then
  bash scripts/setup.sh
  if [[ ! -x $BUILD/bench/kolvi-rusage ]]; then
    cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOLVI_BUILD_BENCH=ON >/dev/null
  fi
  cmake --build "$BUILD" >/dev/null
fi

SIM=$BUILD/sim/telescope-sim
KOLVI=$BUILD/cmd/kolvi/kolvi
RUSAGE=$BUILD/bench/kolvi-rusage
DRIVER=bench/ui/ui-bench.mjs
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# start NAME CMD...: runs CMD in the background until stopped (stop NAME) or the
# script ends; its pid goes in the variable pid_NAME.
start() {
  local name=$1
  shift
  "$@" >"$work/$name.out" 2>"$work/$name.err" &
  pids+=($!)
  printf -v "pid_$name" %s $!
}
stop() {
  local p="pid_$1"
  kill "${!p}" 2>/dev/null || true
  wait "${!p}" 2>/dev/null || true
}
# wait_for NAME TEXT: until NAME's output (either stream) holds TEXT.
wait_for() {
  for _ in $(seq 200); do
    grep -q "$2" "$work/$1.out" "$work/$1.err" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "bench-ui: $1 did not start: $(cat "$work/$1.err")" >&2
  exit 1
}
field() { sed -n "s/.*\\b$1=\\([^ ]*\\).*/\\1/p" <<<"$2"; }
met() { awk -v v="$1" -v op="$2" -v t="$3" \
  'BEGIN {ok = (op == "<" ? v < t : v >= t); print ok ? "met" : "NOT met"}'; }

start sim "$SIM" --addr $NET.2
wait_for sim "control ws"
STREAM=http://$NET.2:8092/secondstream
uiPort=8081 loadPort=9970

# CPU: one load peer, kolvi ui with its pages and kolvi watch on it at once.
rows=()
for pair in $RATES; do
  rate=${pair%%:*} n=${pair##*:}
  for pages in $PAGES; do
    start load "$SIM" --load --addr $NET.1 --port $loadPort --count "$n" --payload 4 --rate "$rate"
    wait_for load "."
    url="ws://$NET.1:$loadPort/?client_id=perf"
    start ui "$KOLVI" ui --url "$url" --stream-url "$STREAM" --listen $NET.3:$uiPort
    "$RUSAGE" "$KOLVI" watch --json --url "$url" --count $((n + 1)) >/dev/null 2>"$work/watch.rusage" &
    wp=$!
    wait_for ui "serving"
    ui=$(node "$DRIVER" cpu "http://$NET.3:$uiPort/" "$pid_ui" "$n" "$pages" | tail -1)
    wait $wp || { echo "bench-ui: kolvi watch failed: $(cat "$work/watch.rusage")" >&2; exit 1; }
    wcpu=$(sed -n 's/.*cpu_ms=\([0-9.]*\).*/\1/p' "$work/watch.rusage")
    wpp=$(awk -v c="$wcpu" -v n="$n" 'BEGIN {printf "%.2f", 1000 * c / (n + 1)}')
    upp=$(field cpu_us_per_packet "$ui")
    ratio=$(awk -v a="$upp" -v b="$wpp" 'BEGIN {printf "%.2f", a / b}')
    echo "  $rate Hz, $pages page(s): kolvi ui $ui | kolvi watch cpu_ms=$wcpu packets=$((n + 1))" >&2
    target="" verdict=""
    if [[ $pages == 1 ]]; then target="<= 2.00" verdict=$(met "$ratio" "<" 2.0001); fi
    rows+=("$rate Hz, $pages page(s): CPU us/packet, ui, watch|$upp, $wpp||")
    rows+=("$rate Hz, $pages page(s): kolvi ui / kolvi watch|$ratio|$target|$verdict")
    stop ui
    stop load
    uiPort=$((uiPort + 1)) loadPort=$((loadPort + 1))
  done
done

# Latency: the frames through kolvi ui against the same frames at the tap.
start tap node "$DRIVER" tap "$STREAM" $NET.4 8092 "http://$NET.3:$uiPort/" "$LATENCY_SECONDS"
wait_for tap "tap: listening"
start ui "$KOLVI" ui --addr $NET.1 --stream-url "http://$NET.4:8092/secondstream" --listen $NET.3:$uiPort
wait $pid_tap || true
lat=$(tail -1 "$work/tap.out")
echo "  relay latency: $lat" >&2
stop ui
uiPort=$((uiPort + 1))

# Memory: a page that stopped reading, notifications at 200 Hz, the camera on.
soakN=$((200 * (SOAK_SECONDS + 60)))
start load "$SIM" --load --addr $NET.1 --port $loadPort --count "$soakN" --payload 4 --rate 200
wait_for load "."
start ui "$KOLVI" ui --url "ws://$NET.1:$loadPort/?client_id=perf" --stream-url "$STREAM" \
  --listen $NET.3:$uiPort
wait_for ui "serving"
start stall node "$DRIVER" stall "http://$NET.3:$uiPort/"
wait_for stall "stall: ready"
: >"$work/rss"
for ((t = 0; t <= SOAK_SECONDS; t += SOAK_EVERY)); do
  sed -n 's/^VmRSS:[[:space:]]*\([0-9]*\).*/\1/p' "/proc/$pid_ui/status" >>"$work/rss"
  ((t < SOAK_SECONDS)) && sleep "$SOAK_EVERY"
done
viewers=$(curl -s "http://$NET.3:$uiPort/api/state" | sed -n 's/.*"viewers":\([0-9]*\).*/\1/p')
echo "  RSS of kolvi ui (kB), every $SOAK_EVERY s: $(tr '\n' ' ' <"$work/rss")" >&2
echo "  camera viewers left at the end: $viewers" >&2
rssmax=$(sort -n "$work/rss" | tail -1)
# Flat: the last quarter's highest against the sample at the first quarter.
quarter=$(($(wc -l <"$work/rss") / 4 + 1))
rssq=$(sed -n "${quarter}p" "$work/rss")
lastq=$(tail -n "$quarter" "$work/rss" | sort -n | tail -1)
growth=$((lastq - rssq))

printf '\n%-50s %-32s %-12s %s\n' "figure (kolvi ui, one run each)" "value" "target" "verdict"
row() { printf '%-50s %-32s %-12s %s\n' "$@"; }
for r in "${rows[@]}"; do
  IFS='|' read -r a b c d <<<"$r"
  row "$a" "$b" "$c" "$d"
done
p50=$(field p50_ms "$lat")
row "relay: added latency per frame, median" "$p50 ms ($(field frames "$lat") frames)" "< 5 ms" "$(met "$p50" "<" 5)"
row "relay: added latency, p90 / p99 / max" "$(field p90_ms "$lat") / $(field p99_ms "$lat") / $(field max_ms "$lat") ms" "" ""
row "RSS, stalled page, highest in $SOAK_SECONDS s" "$rssmax kB" "< 51200 kB" "$(met "$rssmax" "<" 51200)"
row "RSS, stalled page, growth after the first quarter" "$growth kB" "< 2048 kB" "$(met "$growth" "<" 2048)"
