#!/usr/bin/env bash
# Runs the README's two set-up commands, `bash scripts/demo.sh` and then
# `bash scripts/test.sh`, in a fresh clone inside a Debian 12 (bookworm) minbase
# tree made with debootstrap, as root, so that an install step that only this
# machine's image provides (or a tool newer than Debian's) shows up as a failure.
#
#   scripts/fresh-check.sh [options]
#
#   --dir DIR     the trees and logs (default /var/tmp/kolvi-fresh): DIR/base is the
#                 debootstrap'd minbase, never run in; DIR/root is the tree of a run,
#                 copied anew from DIR/base unless --quick; DIR/apt-archives keeps
#                 the downloaded .debs between runs (the installs still run)
#   --fresh       debootstrap DIR/base anew even if it is complete
#   --quick       keep DIR/root as the last run left it (its packages installed)
#                 and only clone anew: quicker, but not a fresh machine
#   --repo PATH   the repository to clone (default: this checkout)
#   --commit REV  the commit to check out (default: the repository's HEAD;
#                 uncommitted changes are never seen)
#   --jobs N      CMAKE_BUILD_PARALLEL_LEVEL inside (default: the build's own)
#   --log FILE    the log (default DIR/logs/fresh-check-DATE.log)
#   --only-setup  build the trees and the clone, check namespaces, run nothing
#   --shell       as --only-setup, then a shell in the tree (to look into a failure)
#
# KOLVI_SKIP_SANITIZERS and KOLVI_SKIP_FUZZ are passed through when set. The tree
# reaches the network through this machine's (apt's mirror, the npm registry): its
# CA certificates, the Debian mirrors of its apt sources and its proxy settings are
# copied in. git is installed in the tree as the one package a user has before the
# README (they cloned with it). The run is in a private mount and PID namespace:
# /proc, /sys, /dev, /dev/pts, /dev/shm and /tmp are mounted inside it and unmounted
# on exit, and every process left over is killed. The tree is entered with
# pivot_root rather than chroot, so that user namespaces (unshare -Urm, which the
# tests use for a private /tmp) work as on a real machine.
# shellcheck disable=SC2317 # functions called through traps and timed()
set -euo pipefail

script=$(readlink -f "$0")
dir=/var/tmp/kolvi-fresh
fresh=0 quick=0 only_setup=0 shell=0
repo="" commit="" jobs="" log=""
inner=0

usage() {
  sed -n '/^#   scripts/,/^#   --shell/p' "$script" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

while (($# > 0)); do
  case $1 in
    --dir) dir=${2:?}; shift 2 ;;
    --fresh) fresh=1; shift ;;
    --quick) quick=1; shift ;;
    --repo) repo=${2:?}; shift 2 ;;
    --commit) commit=${2:?}; shift 2 ;;
    --jobs) jobs=${2:?}; shift 2 ;;
    --log) log=${2:?}; shift 2 ;;
    --only-setup) only_setup=1; shift ;;
    --shell) only_setup=1 shell=1; shift ;;
    --inner) inner=1; shift ;;
    -h | --help) usage ;;
    *) echo "fresh-check: unknown option $1" >&2; usage ;;
  esac
done

die() {
  echo "fresh-check: $*" >&2
  exit 1
}

[[ $(id -u) -eq 0 ]] || die "must run as root (debootstrap, mounts)"

# The folder must be a plain absolute path that is not / or a system folder,
# since parts of it are removed.
[[ -n $dir && $dir == /* ]] || die "--dir must be an absolute path, not '$dir'"
dir=$(realpath -m "$dir")
case $dir in
  / | /bin | /boot | /dev | /etc | /home | /lib | /lib64 | /opt | /proc | /root | /run | /sbin | /srv | /sys | /tmp | /usr | /var | /var/tmp | /work)
    die "refusing --dir $dir" ;;
esac
base=$dir/base
root=$dir/root
archives=$dir/apt-archives
marker=.kolvi-fresh-check
complete=$base/.kolvi-fresh-base-complete
src_in_root=/root/camprobe

# mounted_under PATH: the mount points at or below PATH, deepest first.
mounted_under() {
  awk -v p="$1" '{ m = $5; gsub(/\\040/, " ", m); if (m == p || index(m, p "/") == 1) print m }' \
    /proc/self/mountinfo | sort -r
}

# remove_tree PATH: rm -rf of a tree of ours, never across a mount.
remove_tree() {
  local t=$1
  [[ $t == "$dir"/* ]] || die "will not remove $t: not under $dir"
  [[ -e $t ]] || return 0
  if [[ -n $(mounted_under "$t") ]]; then
    die "will not remove $t: still mounted there: $(mounted_under "$t" | tr '\n' ' ')"
  fi
  rm -rf --one-file-system -- "$t"
}

# ---------------------------------------------------------------------------
# Inside the private mount and PID namespace (the script runs itself there):
# mount, run the two commands in the tree, unmount.
if ((inner)); then
  mounts=()
  cleanup_inner() {
    trap - EXIT INT TERM HUP
    if [[ -n ${current_step:-} ]]; then
      printf '%s interrupted %d\n' "$current_step" $((SECONDS - step_start)) >>"$dir/.last-steps"
    fi
    # As PID 1 of the namespace, -1 reaches every other process in it (and only
    # there: never outside a PID namespace).
    if (($$ == 1)); then
      kill -KILL -1 2>/dev/null || true
    fi
    sleep 0.2
    local m i
    for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do
      m=${mounts[i]}
      umount "$m" 2>/dev/null || umount -l "$m" 2>/dev/null || echo "fresh-check: could not unmount $m" >&2
    done
    # Anything mounted under the tree by what ran there.
    for m in $(mounted_under "$root"); do
      umount -l "$m" 2>/dev/null || true
    done
  }
  trap cleanup_inner EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM HUP

  mnt() { # mnt TARGET MOUNT-ARGS...
    local target=$1
    shift
    mount "$@" "$target"
    mounts+=("$target")
  }
  # The tree's root must be a mount point for pivot_root.
  mnt "$root" --bind "$root"
  mnt "$root/proc" -t proc proc
  mnt "$root/sys" -t sysfs sysfs
  mnt "$root/dev" --bind /dev
  mnt "$root/dev/pts" --bind /dev/pts
  mnt "$root/dev/shm" -t tmpfs -o mode=1777,nosuid,nodev shm
  mnt "$root/tmp" -t tmpfs -o mode=1777,nosuid,nodev tmp
  mkdir -p "$archives/partial"
  mnt "$root/var/cache/apt/archives" --bind "$archives"

  # in_root CMD...: CMD as root in the tree, with the tree as the root of its own
  # mount namespace (pivot_root; the host's tree is detached), a clean environment.
  envs=(PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root
    TERM="${TERM:-dumb}" DEBIAN_FRONTEND=noninteractive)
  for v in KOLVI_SKIP_SANITIZERS KOLVI_SKIP_FUZZ NODE_EXTRA_CA_CERTS \
    http_proxy https_proxy no_proxy HTTP_PROXY HTTPS_PROXY NO_PROXY; do
    [[ -n ${!v:-} ]] && envs+=("$v=${!v}")
  done
  [[ -n $jobs ]] && envs+=("CMAKE_BUILD_PARALLEL_LEVEL=$jobs")
  # shellcheck disable=SC2016
  pivot='cd "$1" && shift && pivot_root . mnt && exec chroot . /bin/sh -c "umount -l /mnt && exec \"\$@\"" in-root "$@"'
  in_root() {
    unshare --mount --propagation private -- /bin/sh -c "$pivot" fresh-pivot "$root" \
      env -i "${envs[@]}" "$@"
  }

  echo "== namespaces in the tree"
  ns_ok=1
  if in_root unshare -Urm sh -c 'mount -t tmpfs tmpfs /tmp' 2>&1; then
    echo "unshare -Urm with a tmpfs /tmp: works"
  else
    echo "unshare -Urm with a tmpfs /tmp: FAILS (the tests' camprobe runs will take turns)"
    ns_ok=0
  fi
  if in_root unshare -n true 2>&1; then
    echo "unshare -n: works"
  else
    echo "unshare -n: FAILS"
    ns_ok=0
  fi
  echo "namespaces: $ns_ok" >"$dir/.last-ns"
  if ((shell)); then
    echo "== a shell in the tree; the clone is $src_in_root; exit to unmount"
    in_root /bin/bash -c "cd $src_in_root && exec bash -i" || true
  fi
  if ((only_setup)); then
    exit 0
  fi

  # step NAME CMD...: one timed step; its status and time go to DIR/.last-steps.
  step() {
    local name=$1 start=$SECONDS rc=0
    shift
    current_step=$name step_start=$start
    echo "== $name (started $(date -u +%H:%M:%S) UTC)"
    # In the background, so that a signal to this shell is acted on at once
    # (the trap ends every process of the namespace) rather than after the step.
    in_root "$@" </dev/null &
    wait $! || rc=$?
    local took=$((SECONDS - start))
    current_step=""
    printf '%s %d %d\n' "$name" "$rc" "$took" >>"$dir/.last-steps"
    echo "== $name: exit status $rc after $((took / 60))m$(printf %02d $((took % 60)))s"
  }
  step demo.sh /bin/bash -c "cd $src_in_root && exec bash scripts/demo.sh"
  step test.sh /bin/bash -c "cd $src_in_root && exec bash scripts/test.sh"
  echo "== the tree's tools"
  in_root /bin/sh -c 'for t in g++ cmake node npm chromium; do
      printf "%s: " "$t"; command -v "$t" >/dev/null && "$t" --version 2>&1 | head -n 1 || echo "not found"
    done' || true
  exit 0
fi

# ---------------------------------------------------------------------------
# Outside: prepare the trees and the clone, then run the inner part.
if [[ -e $dir && ! -e $dir/$marker ]] && [[ -n $(ls -A "$dir" 2>/dev/null) ]]; then
  die "$dir exists, is not empty and is not one of ours (no $marker): choose another --dir"
fi
mkdir -p "$dir/logs"
touch "$dir/$marker"
exec 9>"$dir/.lock"
flock -n 9 || die "another fresh-check runs on $dir"

[[ -n $log ]] || log=$dir/logs/fresh-check-$(date -u +%Y%m%d-%H%M%S).log
# tee outlives a Ctrl-C, so that the clean-up and the summary are still logged.
exec > >(
  trap '' INT TERM HUP
  exec tee -a "$log"
) 2>&1

if [[ -z $repo ]]; then
  repo=$(git -C "$(dirname "$script")" rev-parse --show-toplevel)
fi
[[ -n $commit ]] || commit=HEAD
rev=$(git -C "$repo" rev-parse --verify "$commit^{commit}") || die "no commit $commit in $repo"

timings=()
timed() { # timed NAME CMD...
  local name=$1 start=$SECONDS
  shift
  "$@"
  timings+=("$name $((SECONDS - start))s")
}

# The host needs debootstrap and Debian's archive keys.
host_tools() {
  local need=()
  command -v debootstrap >/dev/null || need+=(debootstrap)
  [[ -f /usr/share/keyrings/debian-archive-keyring.gpg ]] || need+=(debian-archive-keyring)
  if ((${#need[@]} > 0)); then
    echo "== host: apt-get install ${need[*]}"
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null ||
      { DEBIAN_FRONTEND=noninteractive apt-get update -qq &&
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null; }
  fi
}

# The Debian mirrors of the host's apt sources (deb822 or one-line form): the
# archive's for bookworm, the security archive's for bookworm-security. Sources of
# other archives (a vendor's nodejs, say) are left out: a fresh Debian has none.
read_mirrors() {
  mirror="" security=""
  local files=()
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [[ -f $f ]] && files+=("$f")
  done
  local f line uris suites
  take() { # take URI SUITE
    case $2 in
      bookworm) [[ -n $mirror ]] || mirror=$1 ;;
      bookworm-security | bookworm/updates) [[ -n $security ]] || security=$1 ;;
    esac
  }
  # flush: the pairs of one deb822 paragraph.
  flush() {
    local u s
    for u in $uris; do for s in $suites; do take "$u" "$s"; done; done
    uris="" suites=""
  }
  for f in "${files[@]}"; do
    uris="" suites=""
    while IFS= read -r line || [[ -n $line ]]; do
      case $line in
        '#'* | ' #'*) ;;
        'deb '* | 'deb	'*)
          line=$(sed 's/\[[^]]*\]//' <<<"$line")
          read -r _ u s _ <<<"$line"
          take "$u" "$s"
          ;;
        URIs:*) uris=${line#URIs:} ;;
        Suites:*) suites=${line#Suites:} ;;
        '' | Types:*) [[ $line == Types:* ]] || flush ;;
      esac
    done <"$f"
    flush
  done
  mirror=${mirror:-http://deb.debian.org/debian}
  security=${security:-http://deb.debian.org/debian-security}
  mirror=${mirror%/} security=${security%/}
}

# The host's proxy settings for apt (and its Check-Valid-Until, which a snapshot
# mirror needs), as apt.conf lines.
apt_settings() {
  apt-config dump 2>/dev/null |
    grep -E '^Acquire::((https?|ftp)::Proxy|Check-Valid-Until|Check-Date)' || true
}

make_base() {
  if [[ -f $complete ]] && ((!fresh)); then
    echo "== base: reusing $base (debootstrap'd $(cat "$complete"))"
    return
  fi
  remove_tree "$base"
  read_mirrors
  echo "== base: debootstrap bookworm minbase from $mirror into $base"
  debootstrap --variant=minbase --include=git --components=main \
    --keyring=/usr/share/keyrings/debian-archive-keyring.gpg \
    bookworm "$base" "$mirror" >"$dir/logs/debootstrap.log" 2>&1 ||
    { tail -n 30 "$dir/logs/debootstrap.log"; die "debootstrap failed (log: $dir/logs/debootstrap.log)"; }
  cat >"$base/etc/apt/sources.list.d/debian.sources" <<EOF
Types: deb
URIs: $mirror
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb
URIs: $security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
  rm -f "$base/etc/apt/sources.list"
  # A fresh install's hosts file (debootstrap writes none); localhost must resolve.
  cat >"$base/etc/hosts" <<'EOF'
127.0.0.1	localhost
::1		localhost ip6-localhost ip6-loopback
ff02::1		ip6-allnodes
ff02::2		ip6-allrouters
EOF
  date -u '+%Y-%m-%d %H:%M UTC' >"$complete"
}

# What changes on the host between runs goes into the run's tree each time: the
# CA certificates (this machine's network may need its own), DNS, proxies.
host_settings() {
  local t=$1
  [[ $t == "$dir"/* ]] || die "not a tree of ours: $t"
  mkdir -p "$t/etc/ssl" "$t/usr/share" "$t/usr/local/share"
  rm -rf --one-file-system -- "$t/etc/ssl/certs" "$t/usr/share/ca-certificates" "$t/usr/local/share/ca-certificates"
  cp -a /etc/ssl/certs "$t/etc/ssl/certs"
  [[ -d /usr/share/ca-certificates ]] && cp -a /usr/share/ca-certificates "$t/usr/share/"
  [[ -d /usr/local/share/ca-certificates ]] && cp -a /usr/local/share/ca-certificates "$t/usr/local/share/"
  [[ -f /etc/ca-certificates.conf ]] && cp -a /etc/ca-certificates.conf "$t/etc/"
  cp -L /etc/resolv.conf "$t/etc/resolv.conf" 2>/dev/null || true
  local settings
  settings=$(apt_settings)
  if [[ -n $settings ]]; then
    echo "$settings" >"$t/etc/apt/apt.conf.d/00fresh-check-host"
  fi
  # npm (installed later by setup.sh) reads /etc/npmrc: the CA bundle, and the
  # host's registry and proxies when it has npm.
  {
    echo "cafile=/etc/ssl/certs/ca-certificates.crt"
    if command -v npm >/dev/null; then
      local k v
      for k in registry proxy https-proxy noproxy strict-ssl; do
        v=$(npm config get "$k" 2>/dev/null || true)
        [[ -n $v && $v != null && $v != undefined ]] && echo "$k=$v"
      done
    fi
  } >"$t/etc/npmrc"
}

make_root() {
  if ((quick)) && [[ -f $root/.kolvi-fresh-root ]]; then
    echo "== root: --quick, keeping $root as the last run left it"
  else
    remove_tree "$root"
    echo "== root: copying $base to $root"
    cp -a --reflink=auto "$base" "$root"
    rm -f "$root/$(basename "$complete")"
    touch "$root/.kolvi-fresh-root"
  fi
  host_settings "$root"
}

clone() {
  local dest=$root$src_in_root
  remove_tree "$dest"
  echo "== clone: $repo at $rev into $dest"
  git clone --quiet --no-hardlinks --no-checkout "$repo" "$dest"
  git -C "$dest" cat-file -e "$rev^{commit}" 2>/dev/null || git -C "$dest" fetch --quiet "$repo" "$rev"
  git -C "$dest" -c advice.detachedHead=false checkout --quiet --detach "$rev"
}

start=$SECONDS
echo "fresh-check: $(date -u '+%Y-%m-%d %H:%M:%S') UTC, commit $rev of $repo, tree $dir, log $log"
for v in KOLVI_SKIP_SANITIZERS KOLVI_SKIP_FUZZ; do
  [[ -n ${!v:-} ]] && echo "fresh-check: $v=${!v}"
done
timed host host_tools
timed base make_base
timed root make_root
timed clone clone

rm -f "$dir/.last-steps" "$dir/.last-ns"
inner_args=(--inner --dir "$dir")
((only_setup)) && inner_args+=(--only-setup)
((shell)) && inner_args+=(--shell)
[[ -n $jobs ]] && inner_args+=(--jobs "$jobs")
inner_rc=0
if ((shell)); then
  unshare --mount --propagation private --pid --fork --kill-child -- \
    /bin/bash "$script" "${inner_args[@]}" || inner_rc=$?
else
  # A signal to this script is passed on to the namespace's first process, whose
  # trap ends the run and unmounts (unshare itself ignores SIGINT and SIGTERM).
  unshare --mount --propagation private --pid --fork --kill-child -- \
    /bin/bash "$script" "${inner_args[@]}" &
  unshare_pid=$!
  pass_on() {
    local child
    child=$(cat "/proc/$unshare_pid/task/$unshare_pid/children" 2>/dev/null || true)
    [[ -n $child ]] && kill "-$1" "$child" 2>/dev/null || true
  }
  trap 'pass_on INT' INT
  trap 'pass_on TERM' TERM HUP
  # wait returns early when a trapped signal comes; wait again for the status.
  while :; do
    inner_rc=0
    wait "$unshare_pid" || inner_rc=$?
    kill -0 "$unshare_pid" 2>/dev/null || break
  done
  trap - INT TERM HUP
fi

left=$(mounted_under "$dir")
[[ -z $left ]] || echo "fresh-check: WARNING: still mounted under $dir: $left"

echo
echo "== summary"
for t in "${timings[@]}"; do echo "step ${t% *}: ${t##* }"; done
[[ -f $dir/.last-ns ]] && cat "$dir/.last-ns"
verdict=PASS
declare -A status=()
if [[ -f $dir/.last-steps ]]; then
  while read -r name rc took; do
    status[$name]=$rc
    echo "step $name: exit status $rc, ${took}s"
  done <"$dir/.last-steps"
fi
if ((only_setup)); then
  verdict=SET-UP
elif ((inner_rc != 0)) || [[ ${status[demo.sh]:-x} != 0 || ${status[test.sh]:-x} != 0 ]]; then
  verdict=FAIL
fi
failed=$(sed -n '/The following tests FAILED:/,/^Errors while running CTest/p' "$log" | grep -E '^[[:space:]]+[0-9]+ - ' || true)
if [[ -n $failed ]]; then
  echo "failed tests:"
  echo "$failed"
fi
took=$((SECONDS - start))
echo "fresh-check: $verdict on Debian 12 minbase, commit ${rev:0:12}: demo.sh ${status[demo.sh]:-not run}," \
  "test.sh ${status[test.sh]:-not run}, $((took / 60))m$(printf %02d $((took % 60)))s in all; log $log"
[[ $verdict == FAIL ]] && exit 1
exit 0
