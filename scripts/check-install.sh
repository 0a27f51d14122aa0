#!/usr/bin/env bash
# Installs the library the three ways a user gets it and uses it as another
# project would, building the example and running it against the installed
# simulator on loopback:
#   - the normal (static) build with `cmake --install`: the example with
#     find_package and with pkg-config, beside another library's "common/error.h";
#   - a shared build (-DBUILD_SHARED_LIBS=ON) of the library alone;
#   - the Debian packages that `cpack -G DEB` makes (camprobe, libkolvi-dev,
#     python3-kolvi), unpacked into a throw-away root and checked with lintian.
# In the install and in the packages, the Python module imports with Debian's
# python3 from there, holds the project's version, has no RPATH and sends a
# request to the simulator.
# Also checks that the installed headers are the public ones, each compiling on
# its own without Boost, and lints the man pages.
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
  share/bash-completion/completions/kolvi include/kolvi/proto/kolvi.pb.h include/kolvi/version.h \
  include/kolvi/api/client.h include/kolvi/proto/text_form.h include/kolvi/proto/json.h \
  share/man/man1/camprobe.1.gz share/man/man1/telescope-sim.1.gz share/man/man1/kolvi-decode.1.gz \
  share/man/man1/kolvi.1.gz; do
  [[ -e $stage/$f ]] || fail "not installed: $f"
done
config=$(find "$stage" -name kolvi-config.cmake)
pc=$(find "$stage" -name kolvi.pc)
[[ -n $config && -n $pc ]] || fail "no CMake package or pkg-config file installed"
# The installed package must stand on its own: no path into this tree.
if grep -rlF "$root" "$(dirname "$config")" "$pc"; then
  fail "installed package files refer to the source or build tree"
fi

echo "== the installed headers: the public ones, each compiling alone without Boost"
# Only include/kolvi of the source tree and the two generated headers.
while IFS= read -r -d '' h; do
  rel=${h#"$stage/include/"}
  [[ -e include/$rel || $rel == kolvi/version.h || $rel == kolvi/proto/kolvi.pb.h ]] ||
    fail "installed header is not a public one: $rel"
done < <(find "$stage/include" -name '*.h' -print0)
compile_alone() {
  local used
  used=$(echo "#include <${1#"$2"/}>" | g++ -std=c++23 -fsyntax-only -H -I"$2" -x c++ - 2>&1 >/dev/null) ||
    { echo "check-install: installed header does not compile alone: $1: $used" >&2; return 1; }
  if grep -E '^\.+ .*/boost/' <<<"$used" >&2; then
    echo "check-install: installed header includes Boost: $1" >&2
    return 1
  fi
}
export -f compile_alone
find "$stage/include/kolvi" -name '*.h' -print0 |
  xargs -0 -P 4 -I{} bash -c 'compile_alone "$1" "$2"' _ {} "$stage/include" ||
  fail "installed headers are not self-contained or include Boost"
pc_flags=$(PKG_CONFIG_PATH=$(dirname "$pc") pkg-config --cflags --libs kolvi)
[[ $pc_flags != *boost* ]] || fail "pkg-config flags name Boost: $pc_flags"

echo "== man pages"
for page in man/*.1; do
  warnings=$(groff -man -ww -z -Tutf8 "$page" 2>&1)
  [[ -z $warnings ]] || fail "man page $page: $warnings"
done

# Headers of another library with the same short names, first on the include
# path: a consumer that took one of them instead of the library's would fail.
other=$work/other-library
for h in common/error.h api/client.h api/commands.h transport/client.h proto/codec.h kolvi.pb.h; do
  mkdir -p "$(dirname "$other/$h")"
  echo "#error \"another library's $h was included\"" >"$other/$h"
done

# build_example DIR PREFIX: the example built with find_package against PREFIX,
# with the other library's headers first on the include path.
build_example() {
  cmake -S examples/hello-telescope -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_PREFIX_PATH="$2" -DCMAKE_CXX_FLAGS="-I$other" >/dev/null
  cmake --build "$1" >/dev/null
}

echo "== example with find_package"
build_example "$work/example" "$stage"

echo "== example with pkg-config"
# shellcheck disable=SC2086  # the flags are meant to split into words
g++ -std=c++23 -O1 -Wall -Wextra -I"$other" -o "$work/hello-pkgconfig" \
  examples/hello-telescope/main.cpp $pc_flags

echo "== the simulator, installed"
address=127.0.14.1
ready=$work/sim-ready.fifo
mkfifo "$ready"
"$stage/bin/telescope-sim" --addr "$address" >"$ready" 2>"$work/sim.log" &
sim_pid=$!
trap 'kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true' EXIT
# The simulator prints one line once it listens; end of file means it failed.
read -r -t 20 banner <"$ready" || fail "simulator did not start: $(cat "$work/sim.log")"
echo "$banner"

# run_example PROGRAM: runs it against the simulator and checks what it prints.
run_example() {
  local out
  out=$("$1" "$address" 2>"$work/example.err") || fail "$1 failed: $(cat "$work/example.err")"
  echo "$out"
  [[ $(sed -n 1p <<<"$out") == "answer: cmd=12000 type=1" ]] || fail "$1: wrong answer line"
  [[ $(sed -n 2p <<<"$out") == "notification: cmd=15234 StreamType stream_type: 1 cam_id: 1" ]] ||
    fail "$1: wrong notification line"
  [[ $(sed -n 3p <<<"$out") == "library: $version (headers $version)" ]] ||
    fail "$1: wrong library line"
}
version=$(sed -n 's/^project(camprobe VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)

echo "== the example against the static install"
run_example "$work/example/hello-telescope"
run_example "$work/hello-pkgconfig"

# check_python PREFIX: the kolvi package installed under PREFIX, with Debian's
# python3 and nothing but PREFIX's folder on its path: it must load from there
# (not from build/python), be the project's version, have no RPATH (into the
# build tree, say) and get the simulator's reply.
check_python() {
  local site=$1/lib/python3/dist-packages out
  local so=("$site"/kolvi/_kolvi.cpython-*.so)
  [[ -f ${so[0]} ]] || fail "no compiled module in $site/kolvi"
  if readelf -d "${so[0]}" | grep -E 'RPATH|RUNPATH'; then
    fail "the installed module has an RPATH: ${so[0]}"
  fi
  # shellcheck disable=SC2016  # Python code, not shell
  out=$(cd "$work" && PYTHONPATH=$site PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 -s -c '
import sys
import kolvi, kolvi.pb, kolvi.aio
print(kolvi.__version__)
for module in (kolvi, kolvi._kolvi, kolvi.pb, kolvi.pb.kolvi_pb2, kolvi.aio):
    print(module.__file__)
with kolvi.connect(sys.argv[1], reconnect=False, timeout=10.0) as t:
    reply = t.send("CmdWideOpenCamera", kolvi.pb.ReqOpenCamera(rtsp_encode_type=1))
    print(reply.cmd, reply.type)
' "$address" 2>&1) || fail "the module under $1: $out"
  echo "$out" | sed -n '1p;$p'
  [[ $(sed -n 1p <<<"$out") == "$version" ]] || fail "kolvi.__version__ under $1: $out"
  if sed -n 2,6p <<<"$out" | grep -v "^$site/kolvi/"; then
    fail "the module under $1 loads files from elsewhere"
  fi
  [[ $(sed -n 7p <<<"$out") == "12000 response" ]] || fail "the module under $1: wrong reply: $out"
}

echo "== the Python module, installed"
check_python "$stage"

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

echo "== shared libraries"
shared=$root/build-shared
stage_shared=$work/stage-shared
# Unoptimised and without debug information: this build is here for its linking,
# and it compiles in a quarter of the time.
cmake -S . -B "$shared" -G Ninja -DCMAKE_BUILD_TYPE=None -DBUILD_SHARED_LIBS=ON \
  -DKOLVI_BUILD_TESTS=OFF -DKOLVI_BUILD_BENCH=OFF >/dev/null
cmake --build "$shared" --target kolvi_link kolvi_proto
cmake --install "$shared" --prefix "$stage_shared" --component dev >"$work/install-shared.log"
link_so=$(find "$stage_shared" -name 'libkolvi_link.so.*.*')
[[ -n $link_so ]] || fail "no versioned libkolvi_link.so installed"
soname=$(readelf -d "$link_so" | sed -n 's/.*SONAME.*\[\(.*\)\]/\1/p')
[[ $soname == libkolvi_link.so.${version%%.*} ]] || fail "libkolvi_link's SONAME is '$soname'"
# The public API is exported and the insides are not (the standard library's own
# templates, instantiated for them, keep their default visibility).
exported=$(nm -DC --defined-only "$link_so" | cut -d' ' -f3-)
grep -q 'kolvi::transport::Client::Send(' <<<"$exported" || fail "Client::Send is not exported"
if grep -E '^kolvi::(transport::(Dispatcher|Link|Waiter)|log)::' <<<"$exported" | head -3 | grep .; then
  fail "libkolvi_link exports its insides"
fi
build_example "$work/example-shared" "$stage_shared"
ldd "$work/example-shared/hello-telescope" | grep -q "libkolvi_link.so.0 => $stage_shared" ||
  fail "the shared example does not run with the installed libkolvi_link.so.0"
run_example "$work/example-shared/hello-telescope"

echo "== Debian packages"
rm -f build/*.deb
(cd build && cpack -G DEB >"$work/cpack.log") || fail "cpack: $(tail -5 "$work/cpack.log")"
debs=(build/*.deb)
((${#debs[@]} == 3)) || fail "cpack made ${#debs[@]} packages: ${debs[*]}"
for deb in "${debs[@]}"; do
  echo "$(dpkg-deb -f "$deb" Package): $(dpkg-deb -f "$deb" Depends)"
  report=$(lintian --fail-on error "$deb") || fail "lintian reports errors on $deb: $report"
  # Every warning kept is listed, with the reason, in packaging/lintian-kept.
  while read -r tag; do
    grep -q "^$tag " packaging/lintian-kept || fail "lintian warns on $deb: $report"
  done < <(sed -n 's/^W: [^:]*: \([^ ]*\).*/\1/p' <<<"$report" | sort -u)
done
packages=$(for deb in "${debs[@]}"; do dpkg-deb -f "$deb" Package; done | sort | xargs)
[[ $packages == "camprobe libkolvi-dev python3-kolvi" ]] || fail "cpack made the packages $packages"
# The module holds the ABI of the python3 it was built for: that minor version alone.
py=$(/usr/bin/python3 -c 'import sys; print(*sys.version_info[:2])')
read -r major minor <<<"$py"
python_deb=$(ls build/python3-kolvi_*.deb)
depends=$(dpkg-deb -f "$python_deb" Depends)
for want in "python3 (>= $major.$minor)" "python3 (<< $major.$((minor + 1)))" python3-protobuf \
  "libprotobuf32 " "libstdc++6 " "libc6 "; do
  [[ "$depends, " == *"$want"* ]] || fail "python3-kolvi does not depend on $want: $depends"
done
[[ $(dpkg-deb -f "$python_deb" Section) == python ]] || fail "python3-kolvi's section"
debroot=$work/debroot
for deb in "${debs[@]}"; do dpkg-deb -x "$deb" "$debroot"; done
build_example "$work/example-deb" "$debroot/usr"
run_example "$work/example-deb/hello-telescope"
[[ $("$debroot/usr/bin/camprobe" --version) == "camprobe "* ]] || fail "packaged camprobe"
zcat "$debroot/usr/share/man/man1/camprobe.1.gz" | grep -q '^\.TH CAMPROBE' ||
  fail "packaged man page"
check_python "$debroot/usr"

kill "$sim_pid"
wait "$sim_pid" || fail "simulator exited with status $?"
trap - EXIT
echo "== install check passed"
