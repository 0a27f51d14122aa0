#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, only those missing.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config
  protobuf-compiler libprotobuf-dev
  libboost-dev zlib1g-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libjpeg62-turbo-dev
  groff-base                    # lints the man pages
  dpkg-dev fakeroot lintian     # cpack -G DEB, dpkg-shlibdeps, checking the packages
  clang-format-19 clang-tidy-19 # scripts/lint.sh; clang 14's cannot parse std::expected
  valgrind
  clang-19 libclang-rt-19-dev
  chromium nodejs               # the browser tests of kolvi ui (driven by playwright-core)
  python3-dev pybind11-dev python3-pybind11 python3-protobuf # the kolvi Python module (python/)
  python3-pytest python3-pytest-asyncio python3-mypy
  python3-websockets            # the plain-Python client that bench/python measures against
  iproute2 nftables vde2 iputils-ping # scripts/wifi.sh: namespaces, loss and outages, delay, what they give
  curl                          # tests that read kolvi ui's /api/state from a script
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

# npm comes with some builds of nodejs; Debian's own is a package of its own.
command -v npm >/dev/null 2>&1 || dpkg-query -W -f='${Status}' npm 2>/dev/null | grep -q 'install ok installed' || missing+=(npm)

sudo=()
if [[ $(id -u) -ne 0 ]]; then
  sudo=(sudo)
fi
if ((${#missing[@]} > 0)); then
  echo "setup: installing ${missing[*]}" >&2
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# playwright-core for the browser tests, at the version of the committed lock
# file, into tests/browser/node_modules; it drives Debian's chromium and
# downloads no browser of its own.
browser_dir="$(cd "$(dirname "$0")/.." && pwd)/tests/browser"
installed_lock="$browser_dir/node_modules/.package-lock.json"
if [[ ! -f $installed_lock || $browser_dir/package-lock.json -nt $installed_lock ]]; then
  echo "setup: npm ci in tests/browser" >&2
  (cd "$browser_dir" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --ignore-scripts >/dev/null)
fi
