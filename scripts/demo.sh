#!/usr/bin/env bash
# Builds camprobe, kolvi and the simulator, starts the simulator on loopback, runs
# the probe against it and one request with kolvi, stops the simulator and shows
# the saved JPEG.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target camprobe telescope-sim kolvi

address=127.0.0.1
sim_log=$(mktemp /tmp/telescope-sim.XXXXXX.log)
ready=$(mktemp -u /tmp/telescope-sim.XXXXXX.fifo)
mkfifo "$ready"
build/sim/telescope-sim --addr "$address" >"$ready" 2>"$sim_log" &
sim_pid=$!
trap 'kill "$sim_pid" 2>/dev/null || true; rm -f "$ready"' EXIT
# The simulator prints one line once it listens.
read -r banner <"$ready"
echo "$banner"
echo

status=0
build/cmd/camprobe/camprobe "$address" || status=$?

# The same request by hand, with the answer decoded.
echo
echo "\$ kolvi send CmdWideOpenCamera ReqOpenCamera '{\"rtspEncodeType\": 1}' --reply ComResponse"
build/cmd/kolvi/kolvi send CmdWideOpenCamera ReqOpenCamera '{"rtspEncodeType": 1}' \
  --reply ComResponse --addr "$address" || status=$?

kill "$sim_pid" 2>/dev/null || true
wait "$sim_pid" 2>/dev/null || true
echo
echo "exit status: $status"
echo "simulator log: $sim_log"
if [[ -f /tmp/mjpeg_test.jpg ]]; then
  echo "saved JPEG: /tmp/mjpeg_test.jpg ($(stat -c %s /tmp/mjpeg_test.jpg) bytes)"
fi
exit "$status"
