#!/usr/bin/env bash
# A soak of MINUTES minutes against a flaky telescope. telescope-sim --faults
# serves on a loopback address of its own; against it run, all for the whole
# time, two of the library's soak clients (build/tests/soak/soak-client: a
# ReconnectingClient with the default options, its checks described in
# tests/soak/soak_client.cpp), `kolvi watch --json` and `kolvi record` in client
# mode. Two soak clients, because the simulator uses up a notification number
# only when some connection is open: with one client alone, a drop loses no
# number; with two, each back-off jittered on its own, one is often up while the
# other is down, and what the other misses must lie in its reported gaps.
# Every 10 s it samples each process's RSS, open fds, threads and established
# control connections into a CSV. At the end it checks:
#   - each soak client's own checks (its exit status and summary);
#   - memory flat after the first minute: the least-squares slope of each
#     process's RSS, at most SOAK_RSS_BOUND KiB/hour (runs of 3 minutes or more;
#     shorter ones only print it);
#   - fds and threads back to their level: in every sample taken while the
#     process had all its control connections open (and no other) since the
#     sample before, its threads and its fds besides those connections within 1
#     of the first such sample;
#   - that watch and record stayed up, where their --help says they reconnect
#     (--no-reconnect); where not, their end at the first drop is only reported;
#   - the numbered notifications in what watch printed and record wrote: each
#     once, in order, or missing only across a gap line (soak-sequence).
# The resource checks are made only for the processes that stayed up. Exits 0
# when everything checked held, 1 otherwise, 2 on a bad argument.
#
#   bash scripts/soak.sh MINUTES
#   sudo bash scripts/soak.sh --wifi MINUTES
#
# --wifi: the same soak over a bad Wi-Fi (scripts/wifi.sh, root): the clients in
# the client's network namespace, the simulator (10.77.0.1) in the telescope's,
# 5 % loss each way and 50 +- 20 ms delay throughout, and outages 30 s apart
# from 20 s on, long (40 s to 90 s, past the 15 s dead-link time) and short (5 s
# to 10 s) in turn, as many as fit with 30 s after the last heal (2 minutes at
# least). The simulator has no faults of its own (its fault mode gives the
# numbered notifications; its one fault, answers 0.1 s late for 0.2 s, drops
# nothing), so that every drop has an outage behind it. The soak clients are not
# given its log (their drops are judged here instead). Beside the checks above
# it checks, from the link's events (wifi.events) and the clients' (soak
# clients' link events, watch's packets and gap lines: wifi.timeline):
#   - recovery after each long outage's heal, each client's first sign of the
#     link after it (a soak client's "connected", watch's first packet): median
#     at most 2 s, worst at most 5 s;
#   - every short outage ridden out: no drop in any client from its start to
#     15 s after its heal (watch's first packet after the heal is reported);
#   - no reconnect outside the outages (the same spans).
# SOAK_SEED, SOAK_FAULTS and SOAK_ADDR do not apply to it.
#
# Environment:
#   SOAK_SEED   the fault schedule's seed; default 84607, fixed so that runs can
#               be compared and a failure replayed. It was picked for what its
#               schedule holds with the default options: a fault of every kind in
#               the first minute, and in the first three 5 resets, 3 reboots,
#               2 delays, 3 bursts and 6 half-open spans: 2 longer than the
#               client's dead-link time, to be noticed, and 4 shorter, to be
#               ridden out (the client, whose back-off is jittered, is still
#               reconnecting at some of them; the one at 100 s finds it up).
#               "random" draws a seed (printed, so that the run can be replayed).
#   SOAK_FAULTS the simulator's fault options (a --fault-count for the run's
#               length is added unless one is given), default "--fault-every 2
#               --fault-span 20": faults 1 s to 3 s apart, spans of 10 s to 20 s,
#               so that a half-open span can outlast the client's 15 s dead-link
#               time and a 3-minute run meets every kind several times.
#   (No MALLOC_ARENA_MAX: a client keeps one io thread for its whole life, so
#   its reconnects land on no new malloc arena and its memory stays flat with
#   glibc's own settings.)
#   SOAK_ADDR   the loopback address (default 127.0.33.1); 127.0.0.0/8 only
#   SOAK_DIR    where the logs, recordings and CSV go (default build/soak)
#   SOAK_RSS_BOUND  KiB/hour (default 2048 for runs of 30 minutes or more, 16384
#                   for shorter ones); see the memory check below
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  echo "usage: scripts/soak.sh [--wifi] MINUTES   (a whole number of minutes, 1 or more)" >&2
  exit 2
}
wifi=0
if (($# == 2)) && [[ $1 == --wifi ]]; then
  wifi=1
  shift
fi
(($# == 1)) || usage
[[ $1 =~ ^[1-9][0-9]*$ ]] || usage
minutes=$1
seconds=$((minutes * 60))
# --wifi runs in two steps: this script, outside, builds and hands itself to
# scripts/wifi.sh, which runs it again in the client's namespace with
# SOAK_WIFI_EVENTS set (the link's events file) and WIFI_SIM_PID.
inside=0
if ((wifi)) && [[ -n ${SOAK_WIFI_EVENTS:-} && -n ${WIFI_SIM_PID:-} ]]; then inside=1; fi

seed=${SOAK_SEED:-84607}
if [[ $seed == random ]]; then
  seed=$(od -An -N8 -tu8 /dev/urandom | tr -d ' ')
fi
[[ $seed =~ ^[0-9]+$ ]] || { echo "soak: SOAK_SEED must be a number or random" >&2; exit 2; }
read -ra fault_options <<<"${SOAK_FAULTS:---fault-every 2 --fault-span 20}"
# Faults for the whole run: a fault and the pause after it take some 11 s with the
# default options, so one planned every 4 s of the run (at least the simulator's
# 100) outlasts it; a plan of 100 alone ends after some 18 minutes.
if [[ " ${fault_options[*]} " != *" --fault-count "* ]]; then
  fault_options+=(--fault-count $((seconds / 4 > 100 ? seconds / 4 : 100)))
fi
addr=${SOAK_ADDR:-127.0.33.1}
((wifi)) && addr=10.77.0.1  # the telescope's namespace, see scripts/wifi.sh
# Traffic stays on this machine.
if ((!wifi)) && { ! [[ $addr =~ ^127\.([0-9]{1,3})\.([0-9]{1,3})\.([0-9]{1,3})$ ]] ||
  ((BASH_REMATCH[1] > 255 || BASH_REMATCH[2] > 255 || BASH_REMATCH[3] > 255)); }; then
  echo "soak: SOAK_ADDR must be an address in 127.0.0.0/8, not $addr" >&2
  exit 2
fi
dir=${SOAK_DIR:-build/soak}
# A short run cannot tell an allocator's warm-up from a slow leak: one 3-minute
# run on a busy machine saw a soak client rise by 260 KiB in its last two minutes
# (+7.6 MiB/hour) and another by 0 to 16 KiB. Under half an hour the bound only
# catches gross leaks (1 KiB per request is about 35 MiB/hour); the 2 MiB/hour
# bound holds from half an hour on, where the slope is a measure.
if [[ -z ${SOAK_RSS_BOUND:-} ]]; then
  if ((minutes >= 30)); then SOAK_RSS_BOUND=2048; else SOAK_RSS_BOUND=16384; fi
fi
rss_bound=$SOAK_RSS_BOUND
[[ $rss_bound =~ ^[0-9]+$ ]] || { echo "soak: SOAK_RSS_BOUND must be KiB/hour" >&2; exit 2; }

# The programs, built if they are not (outside, for --wifi).
if ((!inside)); then
  bash scripts/setup.sh
  [[ -f build/build.ninja ]] || cmake --preset normal >/dev/null
  cmake --build --preset normal -j 6 --target telescope-sim kolvi soak-client soak-sequence >/dev/null
fi
sim=build/sim/telescope-sim
kolvi=build/cmd/kolvi/kolvi
client=build/tests/soak/soak-client
sequence=build/tests/soak/soak-sequence

mkdir -p "$dir"
if ((wifi && !inside)); then
  [[ $(id -u) == 0 ]] || { echo "soak: --wifi needs root (network namespaces, nft)" >&2; exit 2; }
  # The outages: long ones (40 s to 90 s, past the 15 s dead-link time, of
  # lengths that land a heal anywhere in a back-off's cycle) and short ones (5 s
  # to 10 s, to be ridden out) in turn, 30 s apart, the first after 20 s, as
  # many as fit with 30 s left after the last heal.
  long=(40 55 71 90 47 63 82)
  short=(8 5 10 6 9 7)
  schedule=() t=20 i=0
  while :; do
    if ((i % 2 == 0)); then len=${long[i / 2 % ${#long[@]}]}; else len=${short[i / 2 % ${#short[@]}]}; fi
    ((t + len + 30 <= seconds)) || break
    schedule+=("$len")
    t=$((t + len + 30))
    i=$((i + 1))
  done
  ((${#schedule[@]} > 0)) || { echo "soak: --wifi needs 2 minutes or more (room for one outage)" >&2; exit 2; }
  rm -f "$dir/wifi.events" "$dir/wifi.log"
  outages=$(IFS=,; echo "${schedule[*]}")
  echo "== soak --wifi: 5 % loss each way, 50 ± 20 ms, outages of $outages s (scripts/wifi.sh; its log $dir/wifi.log)"
  # The simulator's fault mode only for its numbered notifications: its one
  # fault, answers 0.1 s late for 0.2 s, drops nothing, so every drop has an
  # outage behind it.
  set +e
  SOAK_WIFI_EVENTS=$dir/wifi.events bash scripts/wifi.sh --loss 5 --delay 50 --jitter 20 \
    --outages "$outages" --first 20 --gap 30 --events "$dir/wifi.events" \
    --sim-args '--faults 1 --fault-kinds delay --fault-count 1 --fault-span 0.2 --answer-delay 0.1' \
    --sim-log "$dir/sim.log" -- bash scripts/soak.sh --wifi "$minutes" 2> >(tee "$dir/wifi.log" >&2)
  status=$?
  set -e
  exit "$status"
fi
((wifi)) || rm -f "$dir/sim.log"  # with --wifi the simulator is writing it
rm -f "$dir"/{soak1.json,soak1.log,soak2.json,soak2.log,watch.jsonl,watch.log,record.jsonl,record.log,resources.csv}
csv=$dir/resources.csv
url="ws://$addr:9900/?client_id"

# Whether a subcommand reconnects by itself: its help offers --no-reconnect.
reconnects() { "$kolvi" "$1" --help 2>&1 | grep -q -- '--no-reconnect'; }
watch_reconnects=0 record_reconnects=0
reconnects watch && watch_reconnects=1
reconnects record && record_reconnects=1

clients=(soak1 soak2 watch record)
names=(sim "${clients[@]}")
declare -A pid status ended_at
cleanup() {
  for n in "${names[@]}"; do
    [[ $n == sim ]] && ((wifi)) && continue  # scripts/wifi.sh's to end
    if [[ -n ${pid[$n]:-} ]] && kill -0 "${pid[$n]}" 2>/dev/null; then kill "${pid[$n]}" 2>/dev/null || true; fi
  done
}
trap cleanup EXIT

now_us() { echo "${EPOCHREALTIME/./}"; }

if ((wifi)); then
  echo "== soak --wifi: $minutes min, the simulator (pid $WIFI_SIM_PID) on $addr in the telescope's namespace; files in $dir"
  pid[sim]=$WIFI_SIM_PID
  start_us=$(now_us)
else
echo "== soak: $minutes min, seed $seed, telescope-sim --faults $seed ${fault_options[*]} on $addr; files in $dir"

# The simulator's times count from the moment it listens, which is when its one
# line on standard output comes: that moment, read here, puts the client's
# events on its clock.
exec {sim_out}< <(exec "$sim" --faults "$seed" --addr "$addr" "${fault_options[@]}" 2>"$dir/sim.log")
pid[sim]=$!
if ! read -r -t 10 -u "$sim_out" first_line || [[ $first_line != "telescope-sim: faults"* ]]; then
  echo "soak: the simulator did not start; its log:" >&2
  cat "$dir/sim.log" >&2
  exit 1
fi
sim_start=$EPOCHREALTIME
start_us=$(now_us)
fi

# With --wifi the soak clients' drops are judged against the link's outages
# below, not against the simulator's faults; their event times count from
# their start, noted here.
declare -A launched
for n in soak1 soak2; do
  launched[$n]=$EPOCHREALTIME
  if ((wifi)); then
    "$client" --url "$url=$n" --duration "$seconds" >"$dir/$n.json" 2>"$dir/$n.log" &
  else
    "$client" --url "$url=$n" --duration "$seconds" --sim-log "$dir/sim.log" --sim-start "$sim_start" \
      >"$dir/$n.json" 2>"$dir/$n.log" &
  fi
  pid[$n]=$!
done
# With --wifi its times in UTC, for the figures.
watch_env=()
((wifi)) && watch_env=(TZ=UTC)
env "${watch_env[@]}" "$kolvi" watch --json --url "$url=soak-watch" --duration "$seconds" \
  >"$dir/watch.jsonl" 2>"$dir/watch.log" &
pid[watch]=$!
"$kolvi" record --url "$url=soak-record" --client-id soak-record --duration "$seconds" --force \
  "$dir/record.jsonl" 2>"$dir/record.log" &
pid[record]=$!

# The control address as /proc/net/tcp writes it: the IPv4 address's bytes in
# the host's order (little-endian here), then the port, in hex.
IFS=. read -r a b c d <<<"$addr"
control_hex=$(printf '%02X%02X%02X%02X:%04X' "$d" "$c" "$b" "$a" 9900)

# The TCP connections of process $1 to or from the control port: "ESTABLISHED
# ALL SOCKETS", ALL counting those in any state but listening (a connection
# closed at one end and held at the other among them), SOCKETS the established
# ones' inodes, sorted and joined by ";" ("-" for none).
connections() {
  local inodes
  inodes=$(find "/proc/$1/fd" -lname 'socket:*' -printf '%l\n' 2>/dev/null | tr -dc '0-9\n' || true)
  awk -v target="$control_hex" -v list="$inodes" '
    BEGIN { n = split(list, a, "\n"); for (i = 1; i <= n; i++) mine[a[i]] = 1 }
    NR > 1 && $4 != "0A" && ($2 == target || $3 == target) && ($10 in mine) {
      all++
      if ($4 == "01") { est++; sockets[est] = $10 }
    }
    END {
      # A few at most: an insertion sort.
      for (i = 2; i <= est; i++)
        for (j = i; j > 1 && sockets[j - 1] + 0 > sockets[j] + 0; j--) { x = sockets[j]; sockets[j] = sockets[j - 1]; sockets[j - 1] = x }
      joined = "-"
      for (i = 1; i <= est; i++) joined = (i == 1 ? "" : joined ";") sockets[i]
      print est + 0, all + 0, joined
    }' "/proc/$1/net/tcp"
}

# Whether process $1 still runs (a zombie does not).
running() {
  [[ -r /proc/$1/status ]] && ! grep -q '^State:[[:space:]]*Z' "/proc/$1/status" 2>/dev/null
}

# Notes the end of each client that has ended.
reap() {
  local n
  for n in "${clients[@]}"; do
    [[ -n ${status[$n]:-} ]] && continue
    running "${pid[$n]}" && continue
    ended_at[$n]=$((($(now_us) - start_us) / 1000000))
    set +e
    wait "${pid[$n]}"
    status[$n]=$?
    set -e
    pid[$n]=""  # reaped: its number may be another process's now
  done
}

echo "t_s,process,pid,rss_kib,fds,threads,established,control_sockets,established_inodes" >"$csv"
# Every half second the clients that ended are noted; every 10 s each process
# is sampled. The last sample comes before the clients' own end, so that none
# is taken as they close.
for ((t = 10; t <= seconds - 5; t += 10)); do
  while ((left_us = start_us + t * 1000000 - $(now_us), left_us > 0)); do
    reap
    ((left_us < 500000)) && sleep "0.$(printf '%06d' "$left_us")" || sleep 0.5
  done
  reap
  for n in "${names[@]}"; do
    p=${pid[$n]}
    [[ -n $p ]] && running "$p" || continue
    rss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$p/status" 2>/dev/null || true)
    [[ -n $rss ]] || continue
    fds=$(find "/proc/$p/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l)
    threads=$(find "/proc/$p/task" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l)
    read -r est all sockets < <(connections "$p")
    echo "$t,$n,$p,$rss,$fds,$threads,$est,$all,$sockets" >>"$csv"
  done
done

# The clients end by themselves after --duration; the soak clients then wait
# for their last requests (2.25 s at most) and judge.
all_ended() {
  local n
  for n in "${clients[@]}"; do [[ -n ${status[$n]:-} ]] || return 1; done
}
deadline_us=$((start_us + (seconds + 30) * 1000000))
while (($(now_us) < deadline_us)); do
  reap
  all_ended && break
  sleep 0.2
done
for n in "${clients[@]}"; do
  if [[ -z ${status[$n]:-} ]]; then
    echo "soak: $n did not end 30 s after the run; stopped" >&2
    kill "${pid[$n]}" 2>/dev/null || true
    set +e
    wait "${pid[$n]}"
    set -e
    status[$n]=killed
    ended_at[$n]=$seconds
  fi
done
if ((wifi)); then
  if running "${pid[sim]}"; then status[sim]=0; else status[sim]="ended early"; fi
else
  kill "${pid[sim]}" 2>/dev/null || true
  set +e
  wait "${pid[sim]}"
  status[sim]=$?
  set -e
  exec {sim_out}<&-
fi

failures=()
checked=()
not_checked=()

# How each process fared: up to the end, or ended early (before the run's last
# 5 s) with its status.
declare -A stayed
echo
echo "== processes"
for n in "${clients[@]}"; do
  if ((ended_at[$n] < seconds - 5)); then
    stayed[$n]=0
    echo "  $n: ended early: status ${status[$n]} after ${ended_at[$n]} s (its log: $dir/$n.log)"
  else
    stayed[$n]=1
    echo "  $n: stayed up; status ${status[$n]}"
  fi
done
stayed[sim]=1
if ((wifi)); then
  echo "  sim: ${status[sim]/#0/up to the end}"
else
  echo "  sim: stopped at the end; status ${status[sim]}"
fi
[[ ${status[sim]} == 0 ]] || failures+=("the simulator ended with status ${status[sim]}")
for n in soak1 soak2; do
  ((stayed[$n])) || failures+=("soak client $n ended early")
done
if ((watch_reconnects)); then
  ((stayed[watch])) && checked+=("kolvi watch stayed up (it reconnects)") ||
    failures+=("kolvi watch, which reconnects, ended early")
else
  not_checked+=("kolvi watch staying up (its --help has no --no-reconnect: it ends at the first drop)")
fi
if ((record_reconnects)); then
  ((stayed[record])) && checked+=("kolvi record stayed up (it reconnects)") ||
    failures+=("kolvi record, which reconnects, ended early")
else
  not_checked+=("kolvi record staying up (its --help has no --no-reconnect: it ends at the first drop)")
fi
watch_lines=$(wc -l <"$dir/watch.jsonl")
watch_gaps=$(grep -c '"event":"gap"' "$dir/watch.jsonl" || true)
record_lines=$(wc -l <"$dir/record.jsonl" 2>/dev/null || echo 0)
echo "  watch printed $watch_lines lines ($watch_gaps gap events); record wrote $record_lines lines"

# Resources. The memory bound (see SOAK_RSS_BOUND above: 16 MiB/hour under half
# an hour, 2 MiB/hour from then on). By the end of the first minute each process has
# met every kind of fault (with the default seed), so its allocator holds what a
# steady state needs and its RSS should not climb after that. 2 MiB/hour over
# the 110 s window of a 3-minute run is a rise of about 60 KiB. The processes
# that stayed up rose by 0 to 20 KiB in that window in the runs made while this
# was written (a few pages: +0 to +830 KiB/hour). Leaks per packet rise
# faster: 100 bytes per numbered notification (10 a second) is 3.4 MiB/hour,
# 200 bytes per request (10 a second) 6.9 MiB/hour; a leak per drop shows from
# some 15 KiB a drop (7 drops in 3 minutes make 2 MiB/hour). Longer runs
# measure the slope with less noise: SOAK_RSS_BOUND can be lower for them. The soak client itself keeps nothing per request or per
# notification, only a few bytes per link event and per fault.
warmup=60
memory_checked=$((seconds >= 180))
echo
echo "== resources (every 10 s; $csv)"
printf '  %-7s %-10s %-28s %-26s %s\n' process rss_KiB "slope after ${warmup} s" "other fds while connected" "threads while connected"
for n in "${names[@]}"; do
  # Connected: the clients with their one control connection and no other, the
  # simulator with one for each client still running at that sample and no
  # other (none left over from a half-open span, none waiting for its end), and
  # the same connections as at the sample before, 10 s earlier: a connection
  # just opened may still be in its handshake, with the client's io thread half
  # set up.
  read -r samples rss_first rss_last slope conn_samples fd_base fd_min fd_max th_base th_min th_max < <(
    awk -F, -v name="$n" -v warm="$warmup" '
      NR == 1 { next }
      { alive[$1]++ }
      # fds: those other than the control connections, which the simulator has
      # as many of as it has clients.
      $2 == name { t[++n] = $1; rss[n] = $4; fds[n] = $5 - $8; th[n] = $6; est[n] = $7; all[n] = $8; sock[n] = $9 }
      END {
        for (i = 1; i <= n; i++) {
          if (t[i] >= warm) { m++; st += t[i]; sr += rss[i]; stt += t[i] * t[i]; str += t[i] * rss[i] }
          # alive[] counts every process sampled at that time, the simulator included.
          want = (name == "sim") ? alive[t[i]] - 1 : 1
          if (est[i] != want || all[i] != want) continue
          if (i == 1 || t[i - 1] != t[i] - 10 || sock[i - 1] != sock[i]) continue
          c++
          if (c == 1) { fb = fds[i]; fmin = fds[i]; fmax = fds[i]; tb = th[i]; tmin = th[i]; tmax = th[i] }
          if (fds[i] < fmin) fmin = fds[i]; if (fds[i] > fmax) fmax = fds[i]
          if (th[i] < tmin) tmin = th[i]; if (th[i] > tmax) tmax = th[i]
        }
        slope = (m >= 2 && m * stt - st * st > 0) ? (m * str - st * sr) / (m * stt - st * st) * 3600 : "none"
        printf "%d %s %s %s %d %s %s %s %s %s %s\n", n, (n ? rss[1] : "-"), (n ? rss[n] : "-"), slope, c,
          (c ? fb : "-"), (c ? fmin : "-"), (c ? fmax : "-"), (c ? tb : "-"), (c ? tmin : "-"), (c ? tmax : "-")
      }' "$csv"
  )
  if [[ $slope == none ]]; then slope_text="-"; else slope_text=$(printf '%+.0f KiB/h' "$slope"); fi
  printf '  %-7s %-10s %-28s %-26s %s\n' "$n" "$rss_first..$rss_last" "$slope_text" \
    "$fd_base ($fd_min..$fd_max), $conn_samples samples" "$th_base ($th_min..$th_max)"
  if ((!stayed[$n])); then
    not_checked+=("$n's resources (it ended early)")
    continue
  fi
  if ((memory_checked)) && [[ $slope != none ]]; then
    if awk -v s="$slope" -v b="$rss_bound" 'BEGIN { exit !(s <= b) }'; then
      checked+=("$n's memory flat after the first minute ($slope_text, bound +$rss_bound KiB/h)")
    else
      failures+=("$n's RSS grows by $slope_text after the first minute (bound +$rss_bound KiB/h)")
    fi
  else
    not_checked+=("$n's memory (slope $slope_text: a run shorter than 3 minutes has too short a window)")
  fi
  if ((conn_samples >= 2)); then
    if ((fd_min >= fd_base - 1 && fd_max <= fd_base + 1 && th_min >= th_base - 1 && th_max <= th_base + 1)); then
      checked+=("$n's fds ($fd_base besides its control connections) and threads ($th_base) at their level while connected, $conn_samples samples")
    else
      failures+=("$n's fds ($fd_min..$fd_max from $fd_base) or threads ($th_min..$th_max from $th_base) off their level while connected")
    fi
  else
    not_checked+=("$n's fds and threads (fewer than 2 samples while connected)")
  fi
done

# The numbered notifications that watch printed and record wrote: each once, in
# order, or missing only across a gap line (tests/soak/soak_sequence.cpp).
echo
echo "== numbered notifications of watch and record"
for n in watch record; do
  if ((stayed[$n])); then
    if line=$("$sequence" "$n" "$dir/$n.jsonl"); then
      checked+=("$n's numbered notifications: $(head -1 <<<"${line#"$n: "}")")
    else
      failures+=("$n's numbered notifications: $(head -1 <<<"${line#"$n: "}")")
    fi
    echo "$line" | sed 's/^/  /'
  else
    not_checked+=("$n's numbered notifications (it ended early)")
  fi
done

for n in soak1 soak2; do
  echo
  echo "== soak client $n (ReconnectingClient; $dir/$n.json, $dir/$n.log)"
  grep -E '^soak: (summary|violation)' "$dir/$n.log" | sed 's/^soak: /  /' || echo "  (no summary: see $dir/$n.log)"
  if [[ ${status[$n]} == 0 ]]; then
    checked+=("$n's checks: $(sed -n 's/^soak: summary: checks: //p' "$dir/$n.log")")
  else
    failures+=("$n's checks failed (status ${status[$n]}): $(sed -n 's/^soak: summary: checks: //p' "$dir/$n.log")")
  fi
done

# With --wifi: every drop must have an outage behind it. The link's events
# (scripts/wifi.sh --events) against each client's: the soak clients' link
# events (times from their start), watch's packets and gap lines (UTC times).
# A drop belongs to an outage from its start to 15 s (the dead-link time) after
# its heal; one outside every such span is a reconnect with no outage behind
# it. A long outage's recovery is the time from its heal to the client's first
# sign of the link after it: a soak client's "connected", watch's first packet.
# A short one is ridden out when no client dropped in its span; watch's first
# packet after the heal is TCP's retransmission, reported.
if ((wifi)); then
  timeline=$dir/wifi.timeline
  {
    for n in soak1 soak2; do
      awk -v name="$n" -v base="${launched[$n]}" '
        $1 == "soak:" && $3 == "s" && $2 ~ /^[0-9.]+$/ {
          if ($4 == "reconnecting" && $5 == "(drop") printf "%s drop %.3f\n", name, base + $2
          else if ($4 == "connected") printf "%s up %.3f\n", name, base + $2
        }' "$dir/$n.log"
    done
    # "2027-01-01T01:50:00.123+00:00" to seconds since the epoch (UTC).
    awk '
      function epoch(s,   y, m, d, era, yoe, doy, doe) {
        y = substr(s, 1, 4) + 0; m = substr(s, 6, 2) + 0; d = substr(s, 9, 2) + 0
        if (m <= 2) y--
        era = int(y / 400); yoe = y - era * 400
        doy = int((153 * (m + (m > 2 ? -3 : 9)) + 2) / 5) + d - 1
        doe = yoe * 365 + int(yoe / 4) - int(yoe / 100) + doy
        return (era * 146097 + doe - 719468) * 86400 + substr(s, 12, 2) * 3600 + substr(s, 15, 2) * 60 + substr(s, 18, 6)
      }
      match($0, /"time":"[^"]*"/) {
        t = epoch(substr($0, RSTART + 8, RLENGTH - 9))
        if ($0 ~ /^\{"event":"gap"/) {
          match($0, /"down_s":[0-9.]+/)
          printf "watch drop %.3f\n", t - substr($0, RSTART + 9, RLENGTH - 9)
        } else {
          printf "watch up %.3f\n", t
        }
      }' "$dir/watch.jsonl"
  } >"$timeline"
  echo
  echo "== the Wi-Fi's outages ($SOAK_WIFI_EVENTS; 5 % loss each way, 50 ± 20 ms throughout)"
  figures=$(awk -v dead=15 '
    FNR == 1 { file++ }
    file == 1 && $1 == "start" { start = $2 }
    file == 1 && $1 == "down" { down[$2] = $3; n = $2 > n ? $2 : n }
    file == 1 && $1 == "healed" { healed[$2] = $3 }
    file == 2 { kind[++m] = $2; at[m] = $3; who[m] = $1; names[$1] = 1 }
    END {
      for (i = 1; i <= n; i++) if (!(i in healed)) { n = i - 1; break }
      outside = 0
      for (j = 1; j <= m; j++) {
        if (kind[j] != "drop") continue
        owner = 0
        for (i = 1; i <= n; i++) if (at[j] >= down[i] && at[j] < healed[i] + dead) owner = i
        if (owner) drops[owner]++
        else { outside++; outside_at = outside_at sprintf(" %s@%.1fs", who[j], at[j] - start) }
      }
      nl = 0; ridden = 0; ns = 0
      for (i = 1; i <= n; i++) {
        len = healed[i] - down[i]
        line = sprintf("  outage %d at %.0f s, %.1f s:", i, down[i] - start, len)
        for (c in names) {
          first = ""
          for (j = 1; j <= m; j++) if (who[j] == c && kind[j] == "up" && at[j] > healed[i]) { first = at[j]; break }
          if (len >= dead) {
            if (first == "") { line = line sprintf(" %s never back;", c); missing++ }
            else { r[++nl] = first - healed[i]; line = line sprintf(" %s %.2f s;", c, first - healed[i]) }
          } else if (c == "watch" && first != "") line = line sprintf(" watch first packet %.2f s after the heal;", first - healed[i])
        }
        if (len >= dead) line = line sprintf(" drops %d (long: expected)", drops[i] + 0)
        else { ns++; if (!drops[i]) ridden++; line = line sprintf(" drops %d (short: %s)", drops[i] + 0, drops[i] ? "NOT ridden out" : "ridden out") }
        print line
      }
      for (i = 2; i <= nl; i++) for (j = i; j > 1 && r[j - 1] > r[j]; j--) { x = r[j]; r[j] = r[j - 1]; r[j - 1] = x }
      med = nl ? (nl % 2 ? r[(nl + 1) / 2] : (r[nl / 2] + r[nl / 2 + 1]) / 2) : -1
      # recoveries median worst missing shorts ridden outside where
      printf "figures %d %.2f %.2f %d %d %d %d%s\n", nl, med, nl ? r[nl] : -1, missing + 0, ns, ridden, outside, outside_at
    }' "$SOAK_WIFI_EVENTS" "$timeline")
  grep -v '^figures' <<<"$figures"
  read -r _ recoveries median worst missing shorts ridden outside outside_at <<<"$(grep '^figures' <<<"$figures")"
  echo "  recovery after the long outages' heals: median $median s, worst $worst s over $recoveries (goal 2 s, 5 s)"
  echo "  short outages ridden out: $ridden of $shorts; reconnects outside outages: $outside${outside_at:+ ($outside_at )}"
  # Numbers missing with no gap around them, from each client's own count.
  lost=$({
    for n in soak1 soak2; do
      sed -n "s/^soak: summary: notifications: .* \([0-9]*\) unexplained.*/$n \1/p" "$dir/$n.log"
    done
    for n in watch record; do
      ((stayed[$n])) || continue
      "$sequence" "$n" "$dir/$n.jsonl" 2>/dev/null | sed -n 's/^\([a-z]*\): .* \([0-9]*\) unexplained.*/\1 \2/p'
    done
  } | tr '\n' ' ')
  echo "  notifications lost outside the reported gaps: ${lost:-none counted}(each client's check above)"
  if ((recoveries == 0)); then
    not_checked+=("recovery after a long outage (none measured)")
  elif ((missing > 0)); then
    failures+=("$missing clients never came back after a long outage")
  elif awk -v m="$median" -v w="$worst" 'BEGIN { exit !(m <= 2 && w <= 5) }'; then
    checked+=("recovery after the long outages' heals: median $median s, worst $worst s (goal 2 s, 5 s)")
  else
    failures+=("recovery after the long outages' heals: median $median s, worst $worst s (goal 2 s, 5 s)")
  fi
  if ((shorts > 0)); then
    ((ridden == shorts)) && checked+=("the $shorts short outages ridden out: no drop in any client") ||
      failures+=("$((shorts - ridden)) of $shorts short outages not ridden out")
  fi
  ((outside == 0)) && checked+=("no reconnect outside the outages") ||
    failures+=("$outside reconnects outside the outages:$outside_at")
fi

echo
echo "== checked"
for c in "${checked[@]}"; do echo "  ok: $c"; done
if ((${#not_checked[@]})); then
  echo "== not checked"
  for c in "${not_checked[@]}"; do echo "  -- $c"; done
fi
if ((${#failures[@]})); then
  if ((wifi)); then echo "== soak --wifi FAILED"; else echo "== soak FAILED (seed $seed)"; fi
  for f in "${failures[@]}"; do echo "  FAILED: $f"; done
  exit 1
fi
if ((wifi)); then echo "== soak --wifi passed"; else echo "== soak passed (seed $seed)"; fi
