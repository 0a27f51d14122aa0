#!/usr/bin/env bash
# Measures the device link against its yardsticks and prints a table of medians.
#
#   bash scripts/bench.sh            # 5 runs of each, then memory, start-up, callgrind
#   RUNS=9 bash scripts/bench.sh     # more runs
#   BUILD=build-x SKIP_CALLGRIND=1 bash scripts/bench.sh
#   BASELINE=../other/build STEADY_RUNS=5 IDLE_SECONDS=30 PIN_CPU=3 bash scripts/bench.sh
#   SKIP_UI=1 bash scripts/bench.sh  # without kolvi ui's figures (scripts/bench-ui.sh)
#   SKIP_PYTHON=1 bash scripts/bench.sh  # without the Python module's (bench/python)
#
# Every peer listens on NET.x (NET default 127.0.18, so that two checkouts can
# measure at once on different ones). In each run, side by side on the same peer:
#   kolvi-bench flood, the baseline build's kolvi-bench flood (BASELINE, default
#   ../wt-baseline/build; skipped when absent), kolvi-ceiling and kolvi-beast-reader
#   (the WebSocket layer alone) on the 16-byte flood, then on the 1024-byte flood;
#   kolvi-bench rtt on the echoing peer and the kolvi-pingpong floor, then both again
#   with client and peer pinned to one CPU (PIN_CPU, default the last one allowed;
#   NRTT1 requests, default 5000).
# In each of STEADY_RUNS runs (default 3), for each RATE:COUNT of STEADY (default
#   "20:200 200:2000 2000:20000"): kolvi-bench steady and kolvi-plain-reader at once,
#   each on its own connection to one peer sending COUNT packets of 4 bytes at RATE
#   a second. Then kolvi-bench idle over IDLE_SECONDS (default 10) on a peer that
#   sends nothing after its first packet.
# Then how the link recovers, each against a peer that kolvi-bench holds in-process
#   on NET.4 (the same clock for both sides), with a ReconnectingClient on the
#   default options (a ping after 5 s of silence, the link dead after 15 s with
#   nothing heard; back-off 0.5 s, doubled after each failed try, each wait moved by
#   up to 20 % at random):
#   kolvi-bench half-open, HALF_OPEN_RUNS times (default 3; 15 s each): the peer
#   answers the handshake, writes one packet and then neither reads nor writes nor
#   closes. The figure is the time from that packet's write to the client's
#   Reconnecting event; target: every run (the worst) within the dead-link time
#   + 1 s.
#   kolvi-bench reconnect, RECONNECT_RUNS times (default 15; 1.5 s each): the peer
#   resets the connection and stops listening, so the client's first try, 0.5 s
#   after the drop, is refused; the peer listens again the moment the client tells
#   of that refusal, just before it starts the wait for its next try: the back-off's
#   second step, 1 s (0.8 to 1.2 s in any one run). The figure is the time from
#   listening again to the Connected event, the step plus the handshake (the peer's
#   accept to Connected, its own row); target: the median within the step + 0.1 s.
#   15 runs because of the jitter: the median of 10 passes 1.1 s by chance about
#   once in 30 times, that of 15 once in 60. 0 runs skips either.
# Then a fleet: for each N of FLEET (default "1 16 64"), kolvi-bench fleet holds N
#   reconnecting clients on one runtime, client i fed 20 packets a second by a load
#   peer of its own on NET.5, port 10000 + i; over 10 s it reads the process's
#   threads, CPU time per packet and resident size. Targets: threads at most 4 for
#   any N; at the largest N, CPU per packet at most 1.5 times that at the smallest
#   and RSS at most 64 KiB a client past the first. FLEET="" skips it.
# Then the Python module against a plain-Python client (websockets + protobuf),
#   bench/python/bench_python.py, on load peers of its own on PY_NET.1 (default
#   127.72.0): the round trip's median and p99 over PY_RTT requests (default 5000)
#   and the notifications a second that reach a Python loop from a flood of
#   PY_FLOOD (default 200000), in each of RUNS runs; goals: kolvi's round trip at
#   most half the plain client's, its flood at least 3 times.
set -euo pipefail
cd "$(dirname "$0")/.."

RUNS=${RUNS:-5}
BUILD=${BUILD:-build}
N16=${N16:-1000000}
N1024=${N1024:-200000}
NRTT=${NRTT:-20000}
NRTT1=${NRTT1:-5000}
NCALLGRIND=${NCALLGRIND:-20000}
STEADY_RUNS=${STEADY_RUNS:-3}
STEADY=${STEADY:-20:200 200:2000 2000:20000}
IDLE_SECONDS=${IDLE_SECONDS:-10}
HALF_OPEN_RUNS=${HALF_OPEN_RUNS:-3}
RECONNECT_RUNS=${RECONNECT_RUNS:-15}
FLEET=${FLEET-1 16 64}
BASELINE=${BASELINE:-../wt-baseline/build}
PIN_CPU=${PIN_CPU:-$(sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/self/status | sed 's/.*[-,]//')}
NET=${NET:-127.0.18}
ADDR=$NET.1

bash scripts/setup.sh
# The test command's build leaves the benchmarks out; this turns them on (a
# kolvi-bench left from before would be stale, so the cache decides, not the file).
if ! grep -qx 'KOLVI_BUILD_BENCH:BOOL=ON' "$BUILD/CMakeCache.txt" 2>/dev/null; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOLVI_BUILD_BENCH=ON >/dev/null
fi
cmake --build "$BUILD" >/dev/null

B=$BUILD/bench
SIM=$BUILD/sim/telescope-sim
CAMPROBE=$BUILD/cmd/camprobe/camprobe
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# start NAME CMD...: runs a peer in the background until the script ends and
# waits for its first line on standard output (it is listening by then).
start() {
  local name=$1
  shift
  "$@" >"$work/$name.out" 2>"$work/$name.err" &
  pids+=($!)
  for _ in $(seq 100); do
    [[ -s $work/$name.out ]] && return 0
    sleep 0.05
  done
  echo "bench: $name did not start: $(cat "$work/$name.err")" >&2
  exit 1
}

start flood16 "$SIM" --load --addr $ADDR --port 9950 --count "$N16" --payload 16
start flood1024 "$SIM" --load --addr $ADDR --port 9951 --count "$N1024" --payload 1024
start echo "$SIM" --load --addr $ADDR --port 9952 --count 0
start pingpong "$B/kolvi-pingpong" serve $ADDR 9953
# The round trip on one CPU: the peers pinned where their clients will be.
start echo1 taskset -c "$PIN_CPU" "$SIM" --load --addr $ADDR --port 9956 --count 0
start pingpong1 taskset -c "$PIN_CPU" "$B/kolvi-pingpong" serve $ADDR 9957
# The steady streams, one peer for each rate.
steadyPort=9960
for pair in $STEADY; do
  start "steady${pair%%:*}" "$SIM" --load --addr $ADDR --port $steadyPort --count "${pair##*:}" \
    --payload 4 --rate "${pair%%:*}"
  steadyPort=$((steadyPort + 1))
done
BASE_BENCH=$BASELINE/bench/kolvi-bench
if [[ ! -x $BASE_BENCH ]]; then
  echo "bench: no baseline at $BASE_BENCH; the comparison with it is skipped" >&2
  BASE_BENCH=""
fi

url() { echo "ws://$ADDR:$1/?client_id=perf"; }
# field NAME LINE: the value of NAME=... in a line of key=value pairs.
field() { sed -n "s/.*\\b$1=\\([^ ]*\\).*/\\1/p" <<<"$2"; }
median() { sort -g | awk '{v[NR]=$1} END {if (NR%2) print v[(NR+1)/2]; else print (v[NR/2]+v[NR/2+1])/2}'; }

echo "bench: $RUNS runs; load average $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores" >&2
for run in $(seq "$RUNS"); do
  for size in 16 1024; do
    if [[ $size == 16 ]]; then port=9950 n=$N16; else port=9951 n=$N1024; fi
    base="skipped"
    # The baseline goes first in every other run, so that neither build always
    # meets the peer just after the other.
    if [[ -n $BASE_BENCH ]] && ((run % 2 == 0)); then
      base=$("$BASE_BENCH" flood "$(url $port)" "$n" | tail -1)
    fi
    lib=$("$B/kolvi-bench" flood "$(url $port)" "$n" | tail -1)
    if [[ -n $BASE_BENCH ]] && ((run % 2 == 1)); then
      base=$("$BASE_BENCH" flood "$(url $port)" "$n" | tail -1)
    fi
    if [[ -n $BASE_BENCH ]]; then
      # Current / baseline, this run: packets/s as the table counts them (read,
      # delivered or dropped), and those delivered to the consumer alone.
      awk -v r="$(field received "$lib")" -v d="$(field dropped "$lib")" \
        -v t="$(field elapsed_s "$lib")" -v br="$(field received "$base")" \
        -v bd="$(field dropped "$base")" -v bt="$(field elapsed_s "$base")" \
        'BEGIN {printf "%.2f\n", 100 * ((r + d) / t) / ((br + bd) / bt)}' >>"$work/vbase$size"
      awk -v r="$(field received "$lib")" -v t="$(field elapsed_s "$lib")" \
        -v br="$(field received "$base")" -v bt="$(field elapsed_s "$base")" \
        'BEGIN {printf "%.2f\n", 100 * (r / t) / (br / bt)}' >>"$work/vbased$size"
    fi
    ceil=$("$B/kolvi-ceiling" "$(url $port)" | tail -1)
    beast=$("$B/kolvi-beast-reader" "$(url $port)" | tail -1)
    rec=$(field received "$lib") drop=$(field dropped "$lib") t=$(field elapsed_s "$lib")
    awk -v r="$rec" -v d="$drop" -v t="$t" 'BEGIN {printf "%.0f\n", (r + d) / t}' >>"$work/lib$size"
    awk -v d="$drop" -v n="$n" 'BEGIN {printf "%.4f\n", 100 * d / n}' >>"$work/loss$size"
    awk -v r="$(field received "$ceil")" -v t="$(field elapsed_s "$ceil")" \
      'BEGIN {printf "%.0f\n", r / t}' >>"$work/ceil$size"
    awk -v r="$(field received "$beast")" -v t="$(field elapsed_s "$beast")" \
      'BEGIN {printf "%.0f\n", r / t}' >>"$work/beast$size"
    # The ratios of this run, library, ceiling and Beast on the same stream side by side.
    awk -v a="$(tail -1 "$work/lib$size")" -v b="$(tail -1 "$work/ceil$size")" \
      'BEGIN {printf "%.2f\n", 100 * a / b}' >>"$work/ratio$size"
    awk -v a="$(tail -1 "$work/beast$size")" -v b="$(tail -1 "$work/ceil$size")" \
      'BEGIN {printf "%.2f\n", 100 * a / b}' >>"$work/bratio$size"
    awk -v a="$(tail -1 "$work/lib$size")" -v b="$(tail -1 "$work/beast$size")" \
      'BEGIN {printf "%.2f\n", 100 * a / b}' >>"$work/lbratio$size"
    echo "  run $run, $size B: kolvi-bench $lib | baseline $base | ceiling $ceil | Beast alone $beast" >&2
  done
  rtt=$("$B/kolvi-bench" rtt "$(url 9952)" "$NRTT" | tail -1)
  floor=$("$B/kolvi-pingpong" ping $ADDR 9953 "$NRTT" 32 | tail -1)
  field p50_us "$rtt" >>"$work/rtt50"
  field p99_us "$rtt" >>"$work/rtt99"
  field p50_us "$floor" >>"$work/floor50"
  field p99_us "$floor" >>"$work/floor99"
  awk -v a="$(field p50_us "$rtt")" -v b="$(field p50_us "$floor")" \
    'BEGIN {printf "%.3f\n", a / b}' >>"$work/q50"
  awk -v a="$(field p99_us "$rtt")" -v b="$(field p99_us "$floor")" \
    'BEGIN {printf "%.3f\n", a / b}' >>"$work/q99"
  echo "  run $run, rtt: kolvi-bench $rtt | ping-pong $floor" >&2
  rtt=$(taskset -c "$PIN_CPU" "$B/kolvi-bench" rtt "$(url 9956)" "$NRTT1" | tail -1)
  floor=$(taskset -c "$PIN_CPU" "$B/kolvi-pingpong" ping $ADDR 9957 "$NRTT1" 32 | tail -1)
  field p50_us "$rtt" >>"$work/one50"
  field p50_us "$floor" >>"$work/onefloor50"
  awk -v a="$(field p50_us "$rtt")" -v b="$(field p50_us "$floor")" \
    'BEGIN {printf "%.3f\n", a / b}' >>"$work/oneq50"
  echo "  run $run, rtt on CPU $PIN_CPU: kolvi-bench $rtt | ping-pong $floor" >&2
done

# Steady streams: the library and the plain reader at the same time on the same
# peer, each on a connection of its own, so both see the machine as it is then.
for run in $(seq "$STEADY_RUNS"); do
  port=9960
  for pair in $STEADY; do
    rate=${pair%%:*} n=${pair##*:}
    "$B/kolvi-bench" steady "$(url $port)" "$n" >"$work/steady.lib" &
    lp=$!
    "$B/kolvi-plain-reader" "$(url $port)" "$n" >"$work/steady.plain" &
    pp=$!
    status=0
    wait $lp || status=$?
    wait $pp || status=$?
    if ((status != 0)); then
      echo "bench: the steady stream at $rate Hz failed (status $status)" >&2
      exit 1
    fi
    lib=$(tail -1 "$work/steady.lib") plain=$(tail -1 "$work/steady.plain")
    field cpu_us_per_packet "$lib" >>"$work/scpu$rate"
    field cpu_us_per_packet "$plain" >>"$work/spcpu$rate"
    field lost "$lib" >>"$work/slost$rate"
    field lost "$plain" >>"$work/splost$rate"
    awk -v a="$(field cpu_us_per_packet "$lib")" -v b="$(field cpu_us_per_packet "$plain")" \
      'BEGIN {printf "%.3f\n", a / b}' >>"$work/sratio$rate"
    echo "  steady run $run, $rate Hz: kolvi-bench $lib | plain reader $plain" >&2
    port=$((port + 1))
  done
done

# Idle: the echoing peer sends one packet on connecting and then nothing.
idle=$("$B/kolvi-bench" idle "$(url 9952)" "$IDLE_SECONDS" | tail -1)
echo "  idle: kolvi-bench $idle" >&2
# The same with liveness on: a ping after 5 s of silence, and its pong.
idlelive=$("$B/kolvi-bench" idle-live "$(url 9952)" "$IDLE_SECONDS" | tail -1)
echo "  idle with liveness: kolvi-bench $idlelive" >&2

# Recovery: kolvi-bench listens on NET.4 itself.
halfopen="" reconnect=""
if ((HALF_OPEN_RUNS > 0)); then
  halfopen=$("$B/kolvi-bench" half-open "ws://$NET.4:9970/?client_id=perf" "$HALF_OPEN_RUNS" | tail -1)
  echo "  half-open: kolvi-bench $halfopen" >&2
fi
if ((RECONNECT_RUNS > 0)); then
  reconnect=$("$B/kolvi-bench" reconnect "ws://$NET.4:9971/?client_id=perf" "$RECONNECT_RUNS" | tail -1)
  echo "  reconnect: kolvi-bench $reconnect" >&2
fi

# A fleet of reconnecting clients on one runtime, one load peer each.
fleetmax=0
for n in $FLEET; do ((n > fleetmax)) && fleetmax=$n; done
for ((i = 0; i < fleetmax; i++)); do
  start "fleet$i" "$SIM" --load --addr $NET.5 --port $((10000 + i)) --rate 20 --count 100000000 \
    --payload 4
done
for n in $FLEET; do
  "$B/kolvi-bench" fleet "ws://$NET.5:10000/?client_id=perf" "$n" | tail -1 >"$work/fleet$n"
  echo "  fleet $n: kolvi-bench $(cat "$work/fleet$n")" >&2
done

# Memory and start-up.
rss() { sed -n 's/.*maxrss_kb=\([0-9]*\).*/\1/p' "$1"; }
"$B/kolvi-rusage" "$B/kolvi-bench" flood "$(url 9950)" "$N16" >/dev/null 2>"$work/rss_bench"
start sim "$SIM" --addr $NET.2
"$B/kolvi-rusage" "$CAMPROBE" $NET.2 >/dev/null 2>"$work/rss_camprobe" || true
for _ in $(seq "$RUNS"); do
  # Nothing listens on NET.3: the run ends with status 1.
  "$B/kolvi-rusage" "$CAMPROBE" $NET.3 >/dev/null 2>"$work/cpu" || true
  sed -n 's/.*cpu_ms=\([0-9.]*\).*/\1/p' "$work/cpu" >>"$work/cpums"
  "$B/kolvi-startup" >"$work/startup"
  field registration_us "$(cat "$work/startup")" >>"$work/reg"
  field first_reflection_us "$(cat "$work/startup")" >>"$work/refl"
done

# Instructions per flood packet: a flood of NCALLGRIND packets less an empty one.
# Counted for the reader's thread alone (read, decode, dispatch: the figure that is
# repeatable) and for all threads (adding the consumer, whose waiting spins count).
ipp="skipped" ippall="skipped" top=""
if [[ ${SKIP_CALLGRIND:-} != 1 ]]; then
  start cg "$SIM" --load --addr $ADDR --port 9954 --count "$NCALLGRIND" --payload 16
  start cg0 "$SIM" --load --addr $ADDR --port 9955 --count 0 --payload 16
  instructions() {
    valgrind --tool=callgrind --separate-threads=yes --callgrind-out-file="$work/$2.cg" \
      "$B/kolvi-bench" flood "$(url "$1")" "$3" >/dev/null 2>"$work/$2.vg"
    sed -n 's/.*Collected : \([0-9]*\).*/\1/p' "$work/$2.vg"
  }
  summary() { sed -n 's/^summary: \([0-9]*\).*/\1/p' "$1" 2>/dev/null || echo 0; }
  full=$(instructions 9954 full "$NCALLGRIND")
  empty=$(instructions 9955 empty 0)
  # Past the main thread (01), the one with the most instructions is the reader.
  reader=$(for f in "$work"/full.cg-*; do
    [[ $f == *-01 ]] && continue
    echo "$(summary "$f") $f"
  done | sort -n | tail -1 | cut -d' ' -f2)
  rfull=$(summary "$reader") rempty=$(summary "$work/empty.cg-${reader##*-}")
  ipp=$(awk -v f="$rfull" -v e="${rempty:-0}" -v n="$NCALLGRIND" 'BEGIN {printf "%.0f", (f - e) / n}')
  ippall=$(awk -v f="$full" -v e="$empty" -v n="$NCALLGRIND" 'BEGIN {printf "%.0f", (f - e) / n}')
  # Function names without their file, template arguments or parameters.
  top=$( (callgrind_annotate --inclusive=no "$reader" 2>/dev/null || true) |
    awk '/^-+$/ {s++; next} s >= 3 && NF > 1 && $1 ~ /[0-9]/ {print}' | sed -n 2,16p |
    sed -E 's/ \[[^]]*\]$//; s/  [^ :]*:/  /' |
    perl -pe '1 while s/<[^<>]*>//g; s/\([^()]*\)( const)?$//' 2>/dev/null || true)
fi

m() { median <"$work/$1"; }
worst() { sort -g "$work/$1" | tail -1; }
met() { awk -v v="$1" -v op="$2" -v t="$3" \
  'BEGIN {ok = (op == "<" ? v < t : v >= t); print ok ? "met" : "NOT met"}'; }

l16=$(m lib16) c16=$(m ceil16) l1k=$(m lib1024) c1k=$(m ceil1024)
r16=$(m ratio16) r1k=$(m ratio1024)
b16=$(m beast16) b1k=$(m beast1024) br16=$(m bratio16) br1k=$(m bratio1024)
lb16=$(m lbratio16) lb1k=$(m lbratio1024)
loss16=$(m loss16) loss1k=$(m loss1024)
rtt50=$(m rtt50) rtt99=$(m rtt99) f50=$(m floor50) f99=$(m floor99)
q50=$(m q50) q99=$(m q99)
rssb=$(rss "$work/rss_bench") rssc=$(rss "$work/rss_camprobe")
cpu=$(m cpums) reg=$(m reg) refl=$(m refl)
one50=$(m one50) onef50=$(m onefloor50) oneq50=$(m oneq50)
vb16="skipped" vb1k="skipped" vbok16="(no baseline)" vbok1k="(no baseline)"
if [[ -n $BASE_BENCH ]]; then
  vb16="$(m vbase16) % (delivered $(m vbased16) %)" vb1k="$(m vbase1024) % (delivered $(m vbased1024) %)"
  vbok16=$(met "$(m vbase16)" ">=" 80) vbok1k=$(met "$(m vbase1024)" ">=" 80)
fi
idlew=$(field wakeups "$idle") idles=$(field seconds "$idle") idlet=$(field threads "$idle")
idlemin=$(awk -v w="$idlew" -v s="$idles" 'BEGIN {printf "%.1f", 60 * w / s}')
idlelw=$(field wakeups "$idlelive")
# Each ping costs its timer's wake-up and the pong's read: two per 5 s at most.
idlelmax=$(awk -v s="$idles" 'BEGIN {printf "%d", 2 * (int(s / 5) + 1)}')
hov="skipped" hotarget="" hook="" rcv="skipped" rctarget="" rcok="" rchs="skipped"
if [[ -n $halfopen ]]; then
  hodead=$(field dead_link_s "$halfopen") howorst=$(field worst_s "$halfopen")
  hov="$(field median_s "$halfopen"), worst $howorst s ($(field n "$halfopen") runs)"
  holimit=$(awk -v d="$hodead" 'BEGIN {print d + 1}')
  hotarget="<= $holimit s (dead-link $hodead s + 1 s)"
  hook=$(met "$howorst" "<" "$(awk -v l="$holimit" 'BEGIN {print l + 0.0001}')")
fi
if [[ -n $reconnect ]]; then
  rcstep=$(field step_s "$reconnect") rcmed=$(field median_s "$reconnect")
  rcv="$rcmed, worst $(field worst_s "$reconnect") s ($(field n "$reconnect") runs)"
  rclimit=$(awk -v s="$rcstep" 'BEGIN {printf "%.1f", s + 0.1}')
  rctarget="<= $rclimit s (step $(awk -v s="$rcstep" 'BEGIN {printf "%.1f", s}') s + 0.1 s)"
  rcok=$(met "$rcmed" "<" "$(awk -v l="$rclimit" 'BEGIN {print l + 0.0001}')")
  rchs="$(field handshake_ms "$reconnect") ms (median)"
fi

printf '\n%-50s %-32s %-32s %s\n' "figure (median of $RUNS runs; steady: of $STEADY_RUNS)" "value" "target" "verdict"
row() { printf '%-50s %-32s %-32s %s\n' "$@"; }
row "flood 16 B: library, packets/s" "$l16" "" ""
row "flood 16 B: ceiling, packets/s" "$c16" "" ""
row "flood 16 B: library / ceiling, per run" "$r16 %" ">= 15 %" "$(met "$r16" ">=" 15)"
row "flood 16 B: Beast alone, packets/s" "$b16 ($br16 % of ceiling)" "" ""
row "flood 16 B: library / Beast alone, per run" "$lb16 %" "" ""
row "flood 16 B: lost by the consumer" "$loss16 %" "< 1 %" "$(met "$loss16" "<" 1)"
row "flood 16 B: library / baseline build, per run" "$vb16" ">= 80 %" "$vbok16"
row "flood 1024 B: library, packets/s" "$l1k" "" ""
row "flood 1024 B: ceiling, packets/s" "$c1k" "" ""
row "flood 1024 B: library / ceiling, per run" "$r1k %" ">= 50 %" "$(met "$r1k" ">=" 50)"
row "flood 1024 B: Beast alone, packets/s" "$b1k ($br1k % of ceiling)" "" ""
row "flood 1024 B: library / Beast alone, per run" "$lb1k %" "" ""
row "flood 1024 B: lost by the consumer" "$loss1k %" "< 1 %" "$(met "$loss1k" "<" 1)"
row "flood 1024 B: library / baseline build, per run" "$vb1k" ">= 80 %" "$vbok1k"
row "rtt p50: library, ping-pong (us)" "$rtt50, $f50" "" ""
row "rtt p50: library / ping-pong, per run" "$q50" "<= 1.10" "$(met "$q50" "<" 1.1001)"
row "rtt p99: library, ping-pong (us)" "$rtt99, $f99" "" ""
row "rtt p99: library / ping-pong, per run" "$q99" "<= 1.25" "$(met "$q99" "<" 1.2501)"
row "rtt p50 on CPU $PIN_CPU alone: library, ping-pong (us)" "$one50, $onef50" "" ""
row "rtt p50 on CPU $PIN_CPU alone: library / ping-pong" "$oneq50" "<= 1.30" "$(met "$oneq50" "<" 1.3001)"
for pair in $STEADY; do
  rate=${pair%%:*} n=${pair##*:}
  sr=$(m "sratio$rate") sl=$(worst "slost$rate") spl=$(worst "splost$rate")
  row "steady $rate Hz: CPU us/packet, library, plain" "$(m "scpu$rate"), $(m "spcpu$rate")" "" ""
  row "steady $rate Hz: library / plain reader, per run" "$sr" "<= 1.50" "$(met "$sr" "<" 1.5001)"
  row "steady $rate Hz: lost of $n, library, plain" "$sl, $spl (worst run)" "0" "$(met "$sl" "<" 1)"
done
row "idle: wake-ups of the link's $idlet threads" "$idlew in $idles s ($idlemin/min)" "0 / min" \
  "$(met "$idlew" "<" 1)"
row "idle, liveness on: wake-ups of the link's threads" "$idlelw in $idles s" "<= $idlelmax" \
  "$(met "$idlelw" "<" $((idlelmax + 1)))"
row "half-open: the peer's last byte to link lost" "$hov" "$hotarget" "$hook"
row "reconnect: the peer back to Connected" "$rcv" "$rctarget" "$rcok"
row "reconnect: the peer's accept to Connected" "$rchs" "" ""
fleetmin=""
for n in $FLEET; do
  f=$(cat "$work/fleet$n")
  th=$(field threads "$f") cpp=$(field cpu_us_per_packet "$f") kib=$(field rss_kib "$f")
  [[ -z $fleetmin ]] && fleetmin=$n fcpu1=$cpp frss1=$kib
  row "fleet of $n: threads" "$th" "<= 4" "$(met "$th" "<" 5)"
  row "fleet of $n: CPU us/packet, lost" "$cpp, $(field dropped "$f")" "" ""
  if ((n > fleetmin)); then
    fr=$(awk -v a="$cpp" -v b="$fcpu1" 'BEGIN {printf "%.2f", a / b}')
    per=$(awk -v a="$kib" -v b="$frss1" -v n="$n" -v m="$fleetmin" 'BEGIN {printf "%.0f", (a - b) / (n - m)}')
    row "fleet of $n: CPU per packet / fleet of $fleetmin" "$fr" "<= 1.50" "$(met "$fr" "<" 1.5001)"
    row "fleet of $n: RSS a client past the first" "$per KiB ($kib KiB)" "<= 64 KiB" "$(met "$per" "<" 64.0001)"
  else
    row "fleet of $n: RSS" "$kib KiB" "" ""
  fi
done
row "peak RSS, kolvi-bench flood" "$rssb kB" "< 10240 kB" "$(met "$rssb" "<" 10240)"
row "peak RSS, camprobe run against telescope-sim" "$rssc kB" "< 10240 kB" "$(met "$rssc" "<" 10240)"
row "CPU, camprobe with nothing listening" "$cpu ms" "< 5 ms" "$(met "$cpu" "<" 5)"
row "catalogue registration (static init)" "$reg us" "< 1000 us" "$(met "$reg" "<" 1000)"
row "first reflection (descriptors built)" "$refl us" "" ""
row "instructions per flood packet, reader thread" "$ipp" "" "(callgrind)"
row "instructions per flood packet, all threads" "$ippall" "" "(callgrind)"
if [[ -n $top ]]; then
  echo
  echo "callgrind, the reader thread's top functions by own instructions ($NCALLGRIND packets of 16 B):"
  echo "$top"
fi

if [[ ${SKIP_MICRO:-} != 1 ]]; then
  echo
  echo "microbenchmarks (Google Benchmark, median of 5 repetitions):"
  "$B/kolvi-micro" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true 2>/dev/null |
    grep -E '_median' || true
fi

if [[ ${SKIP_PYTHON:-} != 1 ]]; then
  echo
  echo "Python: the kolvi module against a plain-Python client (bench/python, per-run lines on stderr):"
  /usr/bin/python3 bench/python/bench_python.py --build "$BUILD" --addr "${PY_NET:-127.72.0}.1" \
    --runs "$RUNS" --rtt "${PY_RTT:-5000}" --flood "${PY_FLOOD:-200000}" | sed 1d
fi

if [[ ${SKIP_UI:-} != 1 ]]; then
  echo
  KOLVI_BENCH_BUILT=1 BUILD=$BUILD bash scripts/bench-ui.sh
fi
