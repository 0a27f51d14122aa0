#!/usr/bin/env bash
# Installs the normal build into a staging prefix and uses it the way another
# project would: the example is built with find_package and, separately, with
# pkg-config, and both builds run against the installed simulator on loopback.
# Also checks the installed headers compile on their own and lints the man pages.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

cmake --preset normal >/dev/null
cmake --build --preset normal

work=$root/build/install-check
stage=$work/stage
rm -rf "$work"
mkdir -p "$work"

fail() {
  echo "check-install: $*" >&2
  exit 1
}

echo "== install into $stage"
cmake --install build --prefix "$stage" >"$work/install.log"
for f in bin/camprobe bin/telescope-sim bin/kolvi-decode bin/kolvi share/kolvi/kolvi.proto \
  share/bash-completion/completions/kolvi share/man/man1/kolvi.1 \
  include/kolvi/kolvi.pb.h include/kolvi/api/client.h include/kolvi/proto/text_form.h \
  share/man/man1/camprobe.1 share/man/man1/telescope-sim.1 share/man/man1/kolvi-decode.1; do
  [[ -e $stage/$f ]] || fail "not installed: $f"
done
config=$(find "$stage" -name kolvi-config.cmake)
pc=$(find "$stage" -name kolvi.pc)
[[ -n $config && -n $pc ]] || fail "no CMake package or pkg-config file installed"
# The installed package must stand on its own: no path into this tree.
if grep -rlF "$root" "$(dirname "$config")" "$pc"; then
  fail "installed package files refer to the source or build tree"
fi

echo "== every installed header compiles on its own"
compile_alone() {
  echo "#include \"${1#"$2"/}\"" | g++ -std=c++23 -fsyntax-only -I"$2" -x c++ - ||
    { echo "check-install: installed header does not compile alone: $1" >&2; return 1; }
}
export -f compile_alone
find "$stage/include/kolvi" -name '*.h' -print0 |
  xargs -0 -P 4 -I{} bash -c 'compile_alone "$1" "$2"' _ {} "$stage/include/kolvi" ||
  fail "installed headers are not self-contained"

echo "== man pages"
# For the terminal: camprobe's page shows the check mark that its output prints.
for page in "$stage"/share/man/man1/*.1; do
  warnings=$(groff -man -ww -z -Tutf8 "$page" 2>&1)
  [[ -z $warnings ]] || fail "man page $page: $warnings"
done

echo "== example with find_package"
cmake -S examples/hello-telescope -B "$work/example" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_PREFIX_PATH="$stage" >/dev/null
cmake --build "$work/example"

echo "== example with pkg-config"
# shellcheck disable=SC2046  # the flags are meant to split into words
g++ -std=c++23 -O1 -Wall -Wextra -o "$work/hello-pkgconfig" examples/hello-telescope/main.cpp \
  $(PKG_CONFIG_PATH=$(dirname "$pc") pkg-config --cflags --libs kolvi)

echo "== run both against the installed simulator"
address=127.0.14.1
ready=$work/sim-ready.fifo
mkfifo "$ready"
"$stage/bin/telescope-sim" --addr "$address" >"$ready" 2>"$work/sim.log" &
sim_pid=$!
trap 'kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true' EXIT
# The simulator prints one line once it listens; end of file means it failed.
read -r -t 20 banner <"$ready" || fail "simulator did not start: $(cat "$work/sim.log")"
echo "$banner"

for program in "$work/example/hello-telescope" "$work/hello-pkgconfig"; do
  out=$("$program" "$address" 2>"$work/example.err") ||
    fail "$program failed: $(cat "$work/example.err")"
  echo "$out"
  [[ $(sed -n 1p <<<"$out") == "answer: cmd=12000 type=1" ]] || fail "$program: wrong answer line"
  [[ $(sed -n 2p <<<"$out") == "notification: "*"cmd: 15234 type: 2 "* ]] ||
    fail "$program: wrong notification line"
done

# With nothing listening the example says why and exits 1.
status=0
err=$("$work/hello-pkgconfig" 127.0.14.2 2>&1 >/dev/null) || status=$?
[[ $status == 1 && $err == "hello-telescope: ws dial ws://127.0.14.2:9900/"*"Connection refused" ]] ||
  fail "unreachable address: status $status, $err"

# The installed commands run from the stage.
[[ $("$stage/bin/kolvi-decode" --hex 0802 StreamType) == "stream_type: 2" ]] ||
  fail "installed kolvi-decode"
[[ $("$stage/bin/camprobe" --version) == "camprobe "* ]] || fail "installed camprobe"
[[ $("$stage/bin/kolvi" list wideopen) == "12000 CmdWideOpenCamera CameraWide" ]] ||
  fail "installed kolvi"

kill "$sim_pid"
wait "$sim_pid" || fail "simulator exited with status $?"
trap - EXIT
echo "== install check passed"
