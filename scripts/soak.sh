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
  echo "usage: scripts/soak.sh MINUTES   (a whole number of minutes, 1 or more)" >&2
  exit 2
}
(($# == 1)) || usage
[[ $1 =~ ^[1-9][0-9]*$ ]] || usage
minutes=$1
seconds=$((minutes * 60))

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
# Traffic stays on this machine.
if ! [[ $addr =~ ^127\.([0-9]{1,3})\.([0-9]{1,3})\.([0-9]{1,3})$ ]] ||
  ((BASH_REMATCH[1] > 255 || BASH_REMATCH[2] > 255 || BASH_REMATCH[3] > 255)); then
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

# The programs, built if they are not.
bash scripts/setup.sh
[[ -f build/build.ninja ]] || cmake --preset normal >/dev/null
cmake --build --preset normal -j 6 --target telescope-sim kolvi soak-client soak-sequence >/dev/null
sim=build/sim/telescope-sim
kolvi=build/cmd/kolvi/kolvi
client=build/tests/soak/soak-client
sequence=build/tests/soak/soak-sequence


mkdir -p "$dir"
rm -f "$dir"/{sim.log,soak1.json,soak1.log,soak2.json,soak2.log,watch.jsonl,watch.log,record.jsonl,record.log,resources.csv}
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
    if [[ -n ${pid[$n]:-} ]] && kill -0 "${pid[$n]}" 2>/dev/null; then kill "${pid[$n]}" 2>/dev/null || true; fi
  done
}
trap cleanup EXIT

now_us() { echo "${EPOCHREALTIME/./}"; }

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

for n in soak1 soak2; do
  "$client" --url "$url=$n" --duration "$seconds" --sim-log "$dir/sim.log" --sim-start "$sim_start" \
    >"$dir/$n.json" 2>"$dir/$n.log" &
  pid[$n]=$!
done
"$kolvi" watch --json --url "$url=soak-watch" --duration "$seconds" \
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
kill "${pid[sim]}" 2>/dev/null || true
set +e
wait "${pid[sim]}"
status[sim]=$?
set -e
exec {sim_out}<&-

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
echo "  sim: stopped at the end; status ${status[sim]}"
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

echo
echo "== checked"
for c in "${checked[@]}"; do echo "  ok: $c"; done
if ((${#not_checked[@]})); then
  echo "== not checked"
  for c in "${not_checked[@]}"; do echo "  -- $c"; done
fi
if ((${#failures[@]})); then
  echo "== soak FAILED (seed $seed)"
  for f in "${failures[@]}"; do echo "  FAILED: $f"; done
  exit 1
fi
echo "== soak passed (seed $seed)"
