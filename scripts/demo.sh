#!/usr/bin/env bash
# Builds the commands (camprobe, kolvi, kolvi-decode, the simulator), starts the
# simulator on loopback, runs the probe against it and one request with kolvi;
# then restarts the simulator as one that greets every client and watches what it
# pushes with kolvi watch; shows the saved JPEG. After it, `cmake --install build`
# finds everything it installs.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
# The commands, their man pages and libraries: all that `cmake --install build` puts in place.
if [[ ! -x build/cmd/kolvi/kolvi ]]; then
  echo "demo: the first build takes about 14 minutes on 2 cores; later ones only what changed"
fi
cmake --build build --target kolvi_installed telescope-sim

address=127.0.0.1
sim_log=$(mktemp /tmp/telescope-sim.XXXXXX.log)
ready=$(mktemp -u /tmp/telescope-sim.XXXXXX.fifo)
mkfifo "$ready"
sim_pid=
trap 'kill "$sim_pid" 2>/dev/null || true; rm -f "$ready"' EXIT
# start_sim ARGS...: the simulator on the address, once it listens (it prints one line).
start_sim() {
  build/sim/telescope-sim --addr "$address" "$@" >"$ready" 2>>"$sim_log" &
  sim_pid=$!
  read -r banner <"$ready"
  echo "$banner"
  echo
}
stop_sim() {
  kill "$sim_pid" 2>/dev/null || true
  wait "$sim_pid" 2>/dev/null || true
}
start_sim

status=0
build/cmd/camprobe/camprobe "$address" || status=$?

# The same request by hand, with the answer decoded.
echo
echo "\$ kolvi send CmdWideOpenCamera ReqOpenCamera '{\"rtspEncodeType\": 1}' --reply ComResponse"
build/cmd/kolvi/kolvi send CmdWideOpenCamera ReqOpenCamera '{"rtspEncodeType": 1}' \
  --reply ComResponse --addr "$address" || status=$?

# A telescope sends a client what concerns it: this simulator greets every client
# that connects with an answer and a stream-type notification, which watch shows.
stop_sim
echo
start_sim --scenario greet
echo "\$ kolvi watch --count 2"
build/cmd/kolvi/kolvi watch --count 2 --addr "$address" || status=$?

stop_sim
echo
echo "exit status: $status"
echo "simulator log: $sim_log"
if [[ -f /tmp/mjpeg_test.jpg ]]; then
  echo "saved JPEG: /tmp/mjpeg_test.jpg ($(stat -c %s /tmp/mjpeg_test.jpg) bytes)"
fi
exit "$status"
