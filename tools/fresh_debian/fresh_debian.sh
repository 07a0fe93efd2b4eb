#!/usr/bin/env bash
# A fresh root of a system the README names, to try its commands in as a user of a container
# would:
#
#   tools/fresh_debian/fresh_debian.sh make ROOT [SYSTEM]
#       debootstrap's minimal SYSTEM in ROOT: debian12 (bookworm, the default), debian13
#       (trixie), each with its updates and security suites, or ubuntu24.04 (noble, with
#       universe, its updates and security suites); with this machine's resolver; then a clone
#       of this checkout in ROOT/root/tavmir. The mirror is $FRESH_MIRROR, or else the one of
#       this machine's apt sources that serves the system (Debian's for Debian, Ubuntu's for
#       Ubuntu). Ubuntu's archive key comes from the archive's own ubuntu-keyring package,
#       checked against the archive's index, where this machine has no Ubuntu keyring.
#   tools/fresh_debian/fresh_debian.sh enter ROOT [-c CORES] [-n LOOPS] [-m BYTES] [-- COMMAND...]
#       runs COMMAND (a login shell when none) as root in ROOT, in mount, process, host name
#       and IPC namespaces of its own: /proc of its own, /sys read-only (the control groups
#       shown, read-only), /dev with the usual nodes and a 64 MiB /dev/shm, an empty /run (no
#       session bus, no sound server), no XDG_RUNTIME_DIR, no DISPLAY, the network of this
#       machine. -c: the cores it runs on (taskset's list form); -n: busy loops beside it on
#       those cores (default 0); -m: a memory group of that many bytes around it (a cgroup v1
#       memory hierarchy, or v2 where this process may make one).
#
# Needs root, unshare (util-linux) and, for `make`, debootstrap and git (and, for Ubuntu
# without its keyring, curl or wget, gpgv and dpkg-deb).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
checkout=$(cd "$here/../.." && pwd)

usage() { sed -n '2,24p' "$0" | sed 's/^# \{0,1\}//'; }
[ $# -ge 2 ] || { usage >&2; exit 2; }
command=$1 root=$2
shift 2
[ "$(id -u)" = 0 ] || { echo "fresh_debian: run it as root" >&2; exit 2; }

# The first URI of this machine's apt sources (one-line and deb822 forms) whose path ends in
# /<archive> (debian or ubuntu); nothing when there is none.
host_mirror() {
  local archive=$1 files=()
  [ ! -f /etc/apt/sources.list ] || files+=(/etc/apt/sources.list)
  files+=(/etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources)
  local f
  for f in "${files[@]}"; do
    [ -f "$f" ] || continue
    awk -v archive="$archive" '
      $1 == "deb" { for (i = 2; i <= NF; i++) if ($i !~ /^\[/ && $i !~ /\]$/) { print $i; break } }
      $1 == "URIs:" { for (i = 2; i <= NF; i++) print $i }' "$f"
  done | grep -E "/$archive/?\$" | head -n 1 || true
}

# fetch <url> <file>
fetch() {
  if command -v curl >/dev/null; then curl -fsSL -o "$2" "$1"; else wget -q -O "$2" "$1"; fi
}

# Ubuntu's archive keyring taken from the archive itself: the ubuntu-keyring package of
# <suite>'s main index, its SHA-256 checked against that index, then the archive's release
# file checked with the key it brings.
# ubuntu_keyring <mirror> <suite> <keyring file>
ubuntu_keyring() {
  local mirror=${1%/} suite=$2 out=$3 tmp
  tmp=$(mktemp -d)
  # shellcheck disable=SC2064 # the folder is known now
  trap "rm -rf '$tmp'" RETURN
  fetch "$mirror/dists/$suite/main/binary-amd64/Packages.gz" "$tmp/Packages.gz"
  local file="" sha=""
  read -r file sha < <(gzip -dc "$tmp/Packages.gz" | awk '
    /^Package: / { p = ($2 == "ubuntu-keyring") }
    p && /^Filename: / { f = $2 }
    p && /^SHA256: / { s = $2 }
    /^$/ && p && f != "" { print f, s; exit }') || true
  [ -n "$file" ] || { echo "fresh_debian: no ubuntu-keyring in $mirror $suite" >&2; return 1; }
  fetch "$mirror/$file" "$tmp/keyring.deb"
  echo "$sha  $tmp/keyring.deb" | sha256sum --check --status ||
    { echo "fresh_debian: ubuntu-keyring from $mirror does not match the archive's index" >&2; return 1; }
  dpkg-deb -x "$tmp/keyring.deb" "$tmp/x"
  install -m 0644 "$tmp/x/usr/share/keyrings/ubuntu-archive-keyring.gpg" "$out"
  # The index was read before the key: the release file, checked with it, must list that index.
  fetch "$mirror/dists/$suite/InRelease" "$tmp/InRelease"
  gpgv --keyring "$out" --output "$tmp/Release" "$tmp/InRelease" 2>/dev/null ||
    { echo "fresh_debian: $mirror's release file for $suite is not signed by ubuntu-keyring's key" >&2; return 1; }
  grep -q " $(sha256sum <"$tmp/Packages.gz" | cut -d' ' -f1) .* main/binary-amd64/Packages.gz\$" "$tmp/Release" ||
    { echo "fresh_debian: $mirror's index for $suite is not the one its release file lists" >&2; return 1; }
}

make_root() {
  local system=${1:-debian12}
  command -v debootstrap >/dev/null || { echo "fresh_debian: debootstrap is not installed (apt-get install debootstrap)" >&2; exit 1; }
  [ ! -e "$root/etc/debian_version" ] || { echo "fresh_debian: $root already holds a system" >&2; exit 1; }
  local suite archive components fallback=""
  case $system in
    debian12) suite=bookworm archive=debian components=main ;;
    debian13) suite=trixie archive=debian components=main ;;
    # Debian 12's debootstrap has no script named noble: Ubuntu's own links it to gutsy's.
    ubuntu24.04) suite=noble archive=ubuntu components="main universe" fallback=gutsy ;;
    *) echo "fresh_debian: unknown system $system (known: debian12, debian13, ubuntu24.04)" >&2; exit 2 ;;
  esac
  local script=()
  if [ ! -e "/usr/share/debootstrap/scripts/$suite" ]; then
    [ -n "$fallback" ] || { echo "fresh_debian: this debootstrap cannot make $suite (a newer one can)" >&2; exit 1; }
    script=("/usr/share/debootstrap/scripts/$fallback")
  fi
  local mirror=${FRESH_MIRROR:-$(host_mirror "$archive")}
  [ -n "$mirror" ] ||
    { echo "fresh_debian: no $archive mirror in this machine's apt sources: set FRESH_MIRROR to one" >&2; exit 1; }
  mkdir -p "$root"
  local keyring=()
  if [ "$archive" = ubuntu ] && [ ! -f /usr/share/keyrings/ubuntu-archive-keyring.gpg ]; then
    ubuntu_keyring "$mirror" "$suite" "$root.ubuntu-archive-keyring.gpg"
    keyring=(--keyring="$root.ubuntu-archive-keyring.gpg")
  fi
  debootstrap --variant=minbase --components="${components// /,}" "${keyring[@]}" "$suite" "$root" "$mirror" "${script[@]}"
  # The suites a fresh installation has beside its release.
  local security=${mirror%/}-security
  [ "$archive" = debian ] || security=$mirror
  cat >"$root/etc/apt/sources.list" <<EOF
deb $mirror $suite $components
deb $mirror $suite-updates $components
deb $security $suite-security $components
EOF
  rm -f "$root.ubuntu-archive-keyring.gpg"
  cp -L /etc/resolv.conf "$root/etc/resolv.conf"
  git clone --quiet "$checkout" "$root/root/tavmir"
  git -C "$root/root/tavmir" checkout --quiet "$(git -C "$checkout" rev-parse HEAD)"
}

enter_root() {
  local cores="" loops=0 memory=""
  while [ $# -gt 0 ]; do
    case $1 in
      -c) cores=$2; shift 2 ;;
      -n) loops=$2; shift 2 ;;
      -m) memory=$2; shift 2 ;;
      --) shift; break ;;
      *) usage >&2; exit 2 ;;
    esac
  done
  [ -e "$root/etc/debian_version" ] || { echo "fresh_debian: no system in $root (make it first)" >&2; exit 1; }
  [ $# -gt 0 ] || set -- bash -l
  # Globals: the exit trap reads them after this function has returned.
  busy=() group=""
  local status=0
  finish() {
    local pid
    for pid in "${busy[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${busy[@]}"; do wait "$pid" 2>/dev/null || true; done
    # A group is removed once its processes are gone.
    [ -z "$group" ] || rmdir "$group" 2>/dev/null || true
  }
  trap finish EXIT
  if [ -n "$cores" ]; then
    for ((i = 0; i < loops; i++)); do
      taskset -c "$cores" bash -c 'while kill -0 "$1" 2>/dev/null; do for ((n = 0; n < 200000; n++)); do :; done; done' \
        busy-loop $$ &
      busy+=($!)
    done
  fi
  if [ -n "$memory" ]; then
    if [ -d /sys/fs/cgroup/memory ]; then
      group=/sys/fs/cgroup/memory/fresh-debian-$$
      mkdir "$group"
      echo "$memory" >"$group/memory.limit_in_bytes"
    else
      group=/sys/fs/cgroup$(awk -F: '$1 == "0" {print $3}' /proc/self/cgroup)/fresh-debian-$$
      mkdir "$group"
      echo "$memory" >"$group/memory.max" || { echo "fresh_debian: no memory controller for $group" >&2; exit 1; }
    fi
  fi
  # What runs in the namespaces: the mounts, then the command in the root.
  local inside
  inside=$(cat <<'EOF'
set -euo pipefail
root=$1; shift
hostname fresh-debian
mount --bind "$root" "$root"
mount -t proc -o nosuid,nodev,noexec proc "$root/proc"
mount -t sysfs -o ro,nosuid,nodev,noexec sysfs "$root/sys"
if mountpoint -q /sys/fs/cgroup; then
  mount --rbind /sys/fs/cgroup "$root/sys/fs/cgroup"
  awk -v top="$root/sys/fs/cgroup" '$5 == top || index($5, top "/") == 1 {print $5}' /proc/self/mountinfo |
    while read -r point; do mount -o remount,bind,ro "$point"; done
fi
mount -t tmpfs -o mode=755,size=1m,nosuid tmpfs "$root/dev"
for node in null zero full random urandom tty; do
  touch "$root/dev/$node"
  mount --bind "/dev/$node" "$root/dev/$node"
done
mkdir "$root/dev/pts" "$root/dev/shm"
mount -t devpts -o newinstance,ptmxmode=0666,mode=620 devpts "$root/dev/pts"
ln -s pts/ptmx "$root/dev/ptmx"
ln -s /proc/self/fd "$root/dev/fd"
ln -s /proc/self/fd/0 "$root/dev/stdin"
ln -s /proc/self/fd/1 "$root/dev/stdout"
ln -s /proc/self/fd/2 "$root/dev/stderr"
mount -t tmpfs -o size=64m,mode=1777,nosuid,nodev tmpfs "$root/dev/shm"
mount -t tmpfs -o mode=755,nosuid,nodev tmpfs "$root/run"
mkdir -p "$root/run/lock"
# This shell stays the namespace's first process (bash would exec a last command in its
# place), the command a child of it: run as the first process, xvfb-run would wait for ever,
# since Xvfb tells its parent that it is ready only when that parent is not process 1.
status=0
chroot "$root" /usr/bin/env -i HOME=/root TERM="${TERM:-dumb}" LANG=C.UTF-8 \
  PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "$@" || status=$?
exit "$status"
EOF
)
  local run=(unshare --mount --uts --ipc --pid --fork --propagation private bash -c "$inside" inside "$root" "$@")
  [ -z "$cores" ] || run=(taskset -c "$cores" "${run[@]}")
  if [ -n "$group" ]; then
    # The group holds this shell's child, and with it everything that runs inside.
    bash -c 'echo $$ >"$1/cgroup.procs"; shift; exec "$@"' move "$group" "${run[@]}" || status=$?
  else
    "${run[@]}" || status=$?
  fi
  return "$status"
}

case $command in
  make) make_root "$@" ;;
  enter) enter_root "$@" ;;
  *) usage >&2; exit 2 ;;
esac
