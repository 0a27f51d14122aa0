#!/usr/bin/env bash
# The link over a bad Wi-Fi, each run through scripts/wifi.sh (root):
#   - recovery: a reconnecting client with the default options (kolvi-bench
#     arrivals) against the simulator's numbered notifications (10 a second),
#     over outages of 40 to 90 s, longer than the 15 s dead-link time and of
#     lengths that put a heal anywhere in a back-off's cycle, and three of 8 s:
#     for each, the time from the heal to the first packet after it; median and
#     worst of the long ones; whether the short ones were ridden out (no
#     reconnect, nothing lost); beside it, the same for the camera relayed by
#     kolvi ui (a viewer's first frame after each heal);
#   - loss: at 1 %, 5 % and 10 % loss each way with 50 ± 20 ms delay, the round
#     trip p50/p99 (kolvi-bench rtt), notifications lost and reconnects over a
#     steady stream (must both be 0), and the camera's frames per second
#     (kolvi stream) against those of a clean link.
# --short is the profile for CI (under 2 minutes): one outage of 25 s, one of
# 8 s, and 5 % loss with the delay; it checks recovery after the long one, the
# link's and the camera relay's, within WIFI_RECOVERY_BOUND s (default 5), the
# short one ridden out, and no reconnect and nothing lost under the loss. Exits 0 when every check holds, 1 otherwise.
#
#   sudo bash scripts/bench-wifi.sh [--short]
#
# Environment:
#   WIFI_RECOVERY_BOUND  the longest recovery after a long outage that --short
#                        accepts, in seconds (default 5)
#   WIFI_LOSSES          the loss levels of the full run (default "1 5 10")
#   WIFI_OUT             where the runs' logs go (default build/bench-wifi)
set -euo pipefail
cd "$(dirname "$0")/.."

short=0
case ${1:-} in
  '') ;;
  --short) short=1 ;;
  -h | --help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
  *) echo "usage: scripts/bench-wifi.sh [--short]" >&2; exit 2 ;;
esac
bound=${WIFI_RECOVERY_BOUND:-5}
out=${WIFI_OUT:-build/bench-wifi}
mkdir -p "$out"
bench=build/bench/kolvi-bench
# The test command's build leaves the benchmarks out; this turns them on (a
# kolvi-bench left from before would be stale, so the cache decides, not the file).
if ! grep -qx 'KOLVI_BUILD_BENCH:BOOL=ON' build/CMakeCache.txt 2>/dev/null; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOLVI_BUILD_BENCH=ON >/dev/null
fi
cmake --build build --target kolvi-bench telescope-sim kolvi >/dev/null
for f in "$bench" build/sim/telescope-sim build/cmd/kolvi/kolvi; do
  [[ -x $f ]] || { echo "bench-wifi: no $f; build first" >&2; exit 1; }
done
bench=$PWD/$bench
url='ws://10.77.0.1:9900/?client_id=wifi'
# The numbered notifications come with the fault mode; its one fault, a delay of
# the answers for a moment, touches nothing that is measured here.
numbered='--faults 1 --fault-kinds delay --fault-count 1 --fault-span 0.2 --answer-delay 0.1'
failed=0

# recovery NAME FIRST GAP LENGTHS: one wifi.sh run over the outages LENGTHS
# (comma-separated), then a line per outage and the long ones' median/worst.
recovery() {
  local name=$1 first=$2 gap=$3 lengths=$4 total
  total=$(awk -v f="$first" -v g="$gap" -v l="$lengths" \
    'BEGIN { n = split(l, a, ","); s = f + 20 - g; for (i = 1; i <= n; i++) s += a[i] + g; print int(s) }')
  # Beside the arrivals, kolvi ui with a viewer of its camera (frame_times.py),
  # whose relay has to come back after each outage too. wifi.sh appends to the
  # events file: one left from an earlier run would be read as this one's.
  rm -f "$out/$name.events"
  scripts/wifi.sh --pings 0 --first "$first" --gap "$gap" --outages "$lengths" \
    --events "$out/$name.events" --sim-args "$numbered" \
    -- bash -c "kolvi ui --addr 10.77.0.1 --listen 127.0.0.1:8080 >/dev/null 2>'$out/$name-ui.err' &
                ui=\$!
                python3 bench/ui/frame_times.py http://127.0.0.1:8080/api/stream $total >'$out/$name-frames.log' &
                '$bench' arrivals '$url' $total
                wait \$!
                kill -INT \$ui; wait \$ui" >"$out/$name.log" 2>"$out/$name.err" || true
  # The arrivals and the events, merged in time order: a heal's recovery is the
  # first packet after it; a reconnect between an outage's start and the first
  # packet after its heal belongs to it. The camera's is its first frame after it.
  awk -v lengths="$lengths" '
    FNR == 1 { file++ }
    file == 1 && $1 == "down" { down[$2] = $3 }
    file == 1 && $1 == "healed" { healed[$2] = $3; n = $2 > n ? $2 : n }
    file == 2 && $1 == "packet" { pt[++np] = $2 }
    file == 2 && $1 == "event" && tolower($3) == "reconnecting" && $4 == "attempt=1" { dt[++nd] = $2 }
    file == 2 && $1 == "summary" { summary = $0 }
    file == 3 && $1 == "frame" { ft[++nf] = $2 }
    END {
      split(lengths, len, ",")
      for (i = 1; i <= n; i++) {
        first = ""
        for (j = 1; j <= np; j++) if (pt[j] > healed[i]) { first = pt[j]; break }
        drops = 0
        for (j = 1; j <= nd; j++) if (dt[j] >= down[i] && (first == "" || dt[j] <= first)) drops++
        if (first == "") printf "outage %d of %s s: no packet after the heal, reconnects %d\n", i, len[i], drops
        else printf "outage %d of %s s: first packet %.3f s after the heal, reconnects %d\n", i, len[i], first - healed[i], drops
        frame = ""
        for (j = 1; j <= nf; j++) if (ft[j] > healed[i]) { frame = ft[j]; break }
        if (frame == "") printf "camera %d of %s s: no frame after the heal\n", i, len[i]
        else printf "camera %d of %s s: first frame %.3f s after the heal\n", i, len[i], frame - healed[i]
      }
      print summary
    }' "$out/$name.events" "$out/$name.log" "$out/$name-frames.log" | tee "$out/$name.result"
}

# Median and worst of the recoveries after outages of at least 15 s: the
# link's (KIND outage) or the camera relay's (camera).
long_figures() {
  local kind=${2:-outage} label=long
  [[ $kind == camera ]] && label=camera
  awk -v kind="$kind" -v label="$label" '$1 == kind && $4 >= 15 {
         if ($6 == "no") { missing++; next }
         v[++n] = $8
       }
       END {
         if (n == 0) { print label ": none measured"; exit }
         for (i = 2; i <= n; i++) for (j = i; j > 1 && v[j - 1] > v[j]; j--) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
         m = n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
         printf "%s: n=%d median_s=%.3f worst_s=%.3f missing=%d\n", label, n, m, v[n], missing
       }' "$1"
}

# The short outages (under 15 s): ridden out when no reconnect came and nothing
# went missing in the run (the summary's lost: numbers skipped within a
# connection; its dropped: those of them that the client's subscriber queue, 64
# packets by default, had no room for when a backlog came at once).
short_figures() {
  awk '$1 == "outage" && $4 < 15 { n++; if ($NF != 0) bad++; if ($6 != "no") gaps = gaps sep $8; sep = "," }
       $1 == "summary" { for (i = 2; i <= NF; i++) { split($i, kv, "="); s[kv[1]] = kv[2] } }
       END { printf "short: n=%d reconnected=%d first_packet_after_heal_s=%s lost=%s\n", n, bad, gaps, s["lost"] }' "$1"
}

# loss PCT SECONDS: rtt, stream of notifications and camera at PCT % with 50 ± 20 ms.
loss() {
  local pct=$1 seconds=$2 shaping=(--delay 50 --jitter 20)
  ((pct > 0)) && shaping+=(--loss "$pct")
  ((pct < 0)) && shaping=()
  local name=loss$pct
  ((pct < 0)) && name=clean
  # Side by side, each in namespaces of its own: the round trips against an
  # echoing peer, and the stream and the camera against the numbered one.
  scripts/wifi.sh "${shaping[@]}" --sim-args '--load --count 0' \
    -- "$bench" rtt "$url" 200 >"$out/$name-rtt.log" 2>"$out/$name-rtt.err" &
  scripts/wifi.sh --pings 0 "${shaping[@]}" --sim-args "$numbered" \
    -- bash -c "kolvi stream --addr 10.77.0.1 --out /dev/null --duration 20 2>'$out/$name-stream.log' &
                '$bench' arrivals '$url' $seconds; wait" \
    >"$out/$name-arrivals.log" 2>"$out/$name-arrivals.err" || true
  wait $! || true
  local rtt frames summary
  rtt=$(awk '{ for (i = 1; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] } }
             END { if (v["p50_us"] == "") print "rtt failed"
                   else printf "rtt_p50_ms=%.1f rtt_p99_ms=%.1f", v["p50_us"] / 1000, v["p99_us"] / 1000 }' \
    "$out/$name-rtt.log")
  frames=$(grep -oE '[0-9]+ frames?' "$out/$name-stream.log" | head -1 | grep -oE '^[0-9]+' || echo 0)
  summary=$(grep '^summary' "$out/$name-arrivals.log" || echo 'summary missing')
  grep -h 'measured' "$out/$name-rtt.err" | sed "s/^wifi: /$name: /" || true
  echo "$name: $rtt fps=$(awk -v f="$frames" 'BEGIN { printf "%.1f", f / 20 }') $summary" | tee "$out/$name.result"
}

# Whether a result line says no reconnect and nothing lost.
steady_ok() {
  grep -q ' drops=0 ' "$1" && grep -q ' lost=0 ' "$1" && grep -q ' backwards=0' "$1"
}

if ((short)); then
  recovery short 10 20 25,8 >/dev/null &
  loss 5 45 >/dev/null &
  wait
  cat "$out/short.result" "$out/loss5.result"
  long=$(long_figures "$out/short.result")
  camera=$(long_figures "$out/short.result" camera)
  shorts=$(short_figures "$out/short.result")
  echo "$long"
  echo "$camera"
  echo "$shorts"
  for figures in "$long" "$camera"; do
    worst=$(sed -n 's/.*worst_s=\([0-9.]*\) missing=0$/\1/p' <<<"$figures")
    if [[ -z $worst ]] || awk -v w="$worst" -v b="$bound" 'BEGIN { exit !(w > b) }'; then
      echo "FAIL: ${figures%%:*} recovery after the long outage ${worst:-missing} s, bound $bound s"
      failed=1
    fi
  done
  if ! grep -q 'reconnected=0 .* lost=0$' <<<"$shorts"; then
    echo "FAIL: the short outage was not ridden out"
    failed=1
  fi
  if ! steady_ok "$out/loss5.result"; then
    echo "FAIL: a reconnect or a lost notification under 5 % loss"
    failed=1
  fi
  exit "$failed"
fi

# The full run: the outages in one run, the loss levels one after another
# beside it (each in namespaces of its own).
recovery full 20 25 40,47,55,63,71,90,8,8,8 >/dev/null &
(
  loss -1 30
  for pct in ${WIFI_LOSSES:-1 5 10}; do loss "$pct" 120; done
) >/dev/null
wait
cat "$out/full.result"
long_figures "$out/full.result"
long_figures "$out/full.result" camera
short_figures "$out/full.result"
cat "$out/clean.result"
for pct in ${WIFI_LOSSES:-1 5 10}; do
  cat "$out/loss$pct.result"
  steady_ok "$out/loss$pct.result" || { echo "FAIL: a reconnect or a lost notification at $pct % loss"; failed=1; }
done
exit "$failed"
