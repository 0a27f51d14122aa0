#!/usr/bin/env bash
# A bad Wi-Fi between the simulator and a command of the user's: two network
# namespaces of this run's own, the telescope's (10.77.0.1) and the client's
# (10.77.0.2), on a subnet that exists only inside them, shaped with loss, delay
# and outages. See --help and docs/faults.md. Needs root (namespaces, nft).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

usage() {
  cat <<'EOF'
usage: scripts/wifi.sh [options] -- COMMAND [ARGS...]

Builds two network namespaces of this run's own, the telescope's (10.77.0.1/24)
and the client's (10.77.0.2/24), joined on a subnet that exists only inside them
(no default route, nothing bridged to the host), shapes the link between them,
runs build/sim/telescope-sim --addr 10.77.0.1 in the telescope's namespace
(control service on 9900, camera on 8092) and, once it listens, COMMAND in the
client's, with the build's kolvi and camprobe first on PATH and the simulator's
process id in WIFI_SIM_PID (to watch its resources, not to end it). Ends when COMMAND
ends, with its exit status. Removes everything it made on the way out.

  --loss PCT         drop PCT % of the packets (a whole number, 0 to 100) in
                     EACH direction, drawn on their own: nftables in each
                     namespace drops PCT % of what arrives on the link
  --delay MS         delay every packet MS ms in each direction
  --jitter MS        spread the delay uniformly over MS-JITTER to MS+JITTER ms
                     (needs --delay; packets keep their order, so one held long
                     holds back those behind it)
  --outages N:S      N outages of S seconds each
  --outages S1,S2,.. one outage of each length, in that order
  --first S          seconds from COMMAND's start to the first outage (default 20)
  --gap S            seconds from a heal to the next outage (default 30)
  --events FILE      also write every change of the link to FILE, a line each:
                     "start EPOCH", "down I EPOCH", "healed I EPOCH" (EPOCH in
                     seconds with milliseconds; "start" when COMMAND starts)
  --duration S       stop COMMAND after S seconds (SIGINT, then SIGTERM after
                     5 s); the exit status is still COMMAND's
  --sim-args 'ARGS'  more options for telescope-sim (split on spaces), e.g.
                     '--load --rate 20' or '--faults 1 --fault-kinds burst'
  --sim-log FILE     the simulator's standard error (default: thrown away)
  --pings N          pings that measure the shaped link at the start (default 50;
                     0 measures nothing)
  -h, --help         print this text and exit

Every change of the link is logged on standard error with its wall-clock time.
An outage drops every packet that arrives over the link, in both namespaces, so
both ways (on arrival: the sender's TCP sees no error and backs off as over a
real network); a heal lets them through again. What the shaping measures (ping's loss and rtt
min/avg/max/mdev) is printed at the start, before the simulator runs.

Delay needs vde2 (a tap and a vde_switch in each namespace, a wirefilter between
the switches); without --delay the namespaces are joined by a veth pair. Missing
packages (nftables, vde2, iputils-ping) are installed with apt-get.

Exit status: COMMAND's; 2 on a bad argument; 1 if the network or the simulator
could not be set up.

example:
  scripts/wifi.sh --loss 5 --outages 4:40 -- kolvi watch --json --addr 10.77.0.1
EOF
}

die() {
  echo "wifi: $*" >&2
  exit 2
}

loss=0 delay=0 jitter=0 outages=() first=20 gap=30 events='' duration=0
sim_args='' sim_log=/dev/null pings=50
number='^[0-9]+(\.[0-9]+)?$'
while (($# > 0)); do
  case $1 in
    -h | --help) usage; exit 0 ;;
    --) shift; break ;;
    --loss | --delay | --jitter | --outages | --first | --gap | --events | --duration | --sim-args | --sim-log | --pings)
      (($# >= 2)) || die "$1 needs a value"
      case $1 in
        --loss)
          if ! [[ $2 =~ ^[0-9]+$ ]] || (($2 > 100)); then die "--loss takes a whole number from 0 to 100"; fi
          loss=$2 ;;
        --delay) [[ $2 =~ ^[0-9]+$ ]] || die "--delay takes whole milliseconds"; delay=$2 ;;
        --jitter) [[ $2 =~ ^[0-9]+$ ]] || die "--jitter takes whole milliseconds"; jitter=$2 ;;
        --outages)
          if [[ $2 =~ ^([0-9]+):([0-9]+(\.[0-9]+)?)$ ]]; then
            outages=()
            for ((i = 0; i < BASH_REMATCH[1]; i++)); do outages+=("${BASH_REMATCH[2]}"); done
          elif [[ $2 =~ ^[0-9]+(\.[0-9]+)?(,[0-9]+(\.[0-9]+)?)*$ ]]; then
            IFS=, read -ra outages <<<"$2"
          else
            die "--outages takes N:SECONDS or SECONDS,SECONDS,..."
          fi ;;
        --first) [[ $2 =~ $number ]] || die "--first takes seconds"; first=$2 ;;
        --gap) [[ $2 =~ $number ]] || die "--gap takes seconds"; gap=$2 ;;
        --events) events=$2 ;;
        --duration) [[ $2 =~ $number ]] || die "--duration takes seconds"; duration=$2 ;;
        --sim-args) sim_args=$2 ;;
        --sim-log) sim_log=$2 ;;
        --pings) [[ $2 =~ ^[0-9]+$ ]] || die "--pings takes a whole number"; pings=$2 ;;
      esac
      shift 2 ;;
    *) die "unknown option $1 (the command goes after --; see --help)" ;;
  esac
done
(($# > 0)) || die "no command (scripts/wifi.sh [options] -- COMMAND ...; see --help)"
((jitter == 0 || delay > 0)) || die "--jitter needs --delay"
((jitter <= delay)) || die "--jitter must not exceed --delay"
[[ $(id -u) == 0 ]] || die "needs root (network namespaces and nftables)"

sim=$root/build/sim/telescope-sim
[[ -x $sim ]] || { echo "wifi: no $sim; build first (cmake --preset normal && cmake --build build)" >&2; exit 1; }

need=()
command -v nft >/dev/null || need+=(nftables)
command -v ping >/dev/null || need+=(iputils-ping)
if ((delay > 0)); then
  command -v vde_switch >/dev/null && command -v wirefilter >/dev/null || need+=(vde2)
fi
if ((${#need[@]} > 0)); then
  echo "wifi: installing ${need[*]}" >&2
  env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi

now() { date +%s.%3N; }

# What this run made, for the cleanup: namespaces, processes, the temp dir.
# Namespace names are global on the machine while a pid is only unique in its
# pid namespace, so the names carry a random part too, and the cleanup deletes
# only the namespaces this run made.
ns_t='' ns_c=''
pids=() cmd_pid='' sched_pid=''
tmp=$(mktemp -d /tmp/wifi.XXXXXX)
cleanup() {
  local status=$?
  trap - EXIT INT TERM
  for pid in $cmd_pid $sched_pid "${pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in $cmd_pid $sched_pid "${pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  # The daemons of vde2 are not our children: their pid files tell them.
  local daemons=() pid i
  for f in "$tmp"/*.pid; do
    [[ -f $f ]] && daemons+=("$(cat "$f")")
  done
  for pid in "${daemons[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for ((i = 0; i < 50; i++)); do
    for pid in "${daemons[@]}"; do kill -0 "$pid" 2>/dev/null && break; done
    kill -0 "${pid:-0}" 2>/dev/null || break
    sleep 0.1
  done
  if [[ -n $ns_t ]]; then ip netns del "$ns_t" 2>/dev/null || true; fi
  if [[ -n $ns_c ]]; then ip netns del "$ns_c" 2>/dev/null || true; fi
  rm -rf "$tmp"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

log() {
  echo "wifi: $*" >&2
  if [[ -n $events ]]; then echo "$*" >>"$events"; fi
}

# ip netns add fails on a name that exists: another draw then.
make_ns() { # PREFIX: the name made
  local name i
  for ((i = 0; i < 10; i++)); do
    name=$1$$-$(od -An -N3 -tx1 /dev/urandom | tr -d ' \n')
    if ip netns add "$name" 2>/dev/null; then
      echo "$name"
      return 0
    fi
  done
  echo "wifi: could not make a network namespace $1..." >&2
  return 1
}
ns_t=$(make_ns wifi-t)
ns_c=$(make_ns wifi-c)
for ns in "$ns_t" "$ns_c"; do ip -n "$ns" link set lo up; done

if ((delay > 0)); then
  # A tap in each namespace, made by a switch running there; the wirefilter
  # between the switches speaks only over their unix sockets.
  ip netns exec "$ns_t" vde_switch -s "$tmp/sw-t" -t wifi0 -d -p "$tmp/sw-t.pid"
  ip netns exec "$ns_c" vde_switch -s "$tmp/sw-c" -t wifi0 -d -p "$tmp/sw-c.pid"
  shape=$delay
  ((jitter > 0)) && shape="$delay+${jitter}U"
  wirefilter -v "$tmp/sw-t:$tmp/sw-c" -d "$shape" --daemon --pidfile "$tmp/wirefilter.pid" </dev/null
else
  ip link add wifi0 netns "$ns_t" type veth peer name wifi0 netns "$ns_c"
fi
ip -n "$ns_t" addr add 10.77.0.1/24 dev wifi0
ip -n "$ns_c" addr add 10.77.0.2/24 dev wifi0
ip -n "$ns_t" link set wifi0 up
ip -n "$ns_c" link set wifi0 up

# Loss on what arrives over the link, in each namespace: PCT % each way. The
# outage chain is empty while the link is up and holds one drop while it is down.
# Both drop packets on arrival only: a packet dropped on its way out fails its
# send() at once, and TCP then retries every half second without backing off
# instead of waiting for an acknowledgement that never comes.
for ns in "$ns_t" "$ns_c"; do
  lossrule=''
  ((loss > 0)) && lossrule="iifname \"wifi0\" numgen random mod 100 < $loss drop"
  ip netns exec "$ns" nft -f - <<EOF
table inet wifi {
  chain outage {
  }
  chain input {
    type filter hook input priority 0; policy accept;
    iifname "wifi0" jump outage
    $lossrule
  }
}
EOF
done

# The link is up once the client reaches the telescope.
for ((i = 0; i < 50; i++)); do
  ip netns exec "$ns_c" ping -c 1 -W 1 -q 10.77.0.1 >/dev/null 2>&1 && break
done
if ((pings > 0)); then
  # One ping every 200 ms: slower than the delay, so the figures are the
  # link's rather than the queue's.
  stats=$(ip netns exec "$ns_c" ping -c "$pings" -i 0.2 -W 2 -q 10.77.0.1 2>&1 | tail -n 2 | tr '\n' ' ' || true)
  echo "wifi: profile loss=${loss}%/direction delay=${delay}ms jitter=${jitter}ms outages=${outages[*]:-none}" >&2
  echo "wifi: measured ${stats% }" >&2
fi

read -ra sim_extra <<<"$sim_args"
ip netns exec "$ns_t" "$sim" --addr 10.77.0.1 "${sim_extra[@]}" >"$tmp/sim.out" 2>"$sim_log" &
pids+=($!)
for ((i = 0; i < 100; i++)); do
  [[ -s $tmp/sim.out ]] && break
  kill -0 "${pids[-1]}" 2>/dev/null || { echo "wifi: telescope-sim ended before it listened" >&2; exit 1; }
  sleep 0.1
done
[[ -s $tmp/sim.out ]] || { echo "wifi: telescope-sim did not listen within 10 s" >&2; exit 1; }

outage() { # add|flush
  local ns
  for ns in "$ns_c" "$ns_t"; do
    if [[ $1 == add ]]; then
      ip netns exec "$ns" nft add rule inet wifi outage drop
    else
      ip netns exec "$ns" nft flush chain inet wifi outage
    fi
  done
}

# A sleep that the TERM of the cleanup ends with the subshell it runs in.
nap=''
pause() {
  sleep "$1" &
  nap=$!
  wait "$nap" || true
}

path=$root/build/cmd/kolvi:$root/build/cmd/camprobe:$PATH
log "start $(now)"
# Its standard input is ours, not the /dev/null of a background job, and SIGINT
# ends it as it would in the foreground (a background job starts with it ignored).
ip netns exec "$ns_c" env --default-signal=INT,QUIT PATH="$path" WIFI_SIM_PID="${pids[0]}" "$@" <&0 &
cmd_pid=$!

if ((${#outages[@]} > 0)); then
  (
    trap 'kill $nap 2>/dev/null; outage flush 2>/dev/null; exit 0' TERM
    pause "$first"
    for i in "${!outages[@]}"; do
      outage add
      log "down $((i + 1)) $(now)"
      pause "${outages[i]}"
      outage flush
      log "healed $((i + 1)) $(now)"
      if ((i + 1 < ${#outages[@]})); then pause "$gap"; fi
    done
    log "schedule done $(now)"
  ) &
  sched_pid=$!
fi

if [[ $duration != 0 ]]; then
  (
    trap 'kill $nap 2>/dev/null; exit 0' TERM
    pause "$duration"
    kill -INT "$cmd_pid" 2>/dev/null || exit 0
    pause 5
    kill -TERM "$cmd_pid" 2>/dev/null || true
  ) &
  pids+=($!)
fi

status=0
wait "$cmd_pid" || status=$?
cmd_pid=''
exit "$status"
