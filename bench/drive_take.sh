#!/usr/bin/env bash
# A take on a drive of its own, which can be slow and can be pulled: an ext4 drive on a loop
# device over an image file (direct I/O, so that what the drive holds is what the image
# holds), the take's folder on it. With BENCH_WRITE_BPS=N the drive writes at most N bytes a
# second (cgroup v1 blkio's write limit on the device: a slow drive). With --pull-after S or
# --pull-when-told among the bench's arguments the drive is pulled then: its writes are held
# (a limit of 1 byte a second), its image copied, the copy mounted as a drive plugged in
# again would be (its journal replayed), and tavmir-long-take-bench prints what each file
# kept. BENCH_MOUNT_OPTIONS mounts the drive with those options (data=writeback: one file's
# sync then carries no other file's data). Needs root, losetup, mkfs.ext4 and the blkio
# controller.
#
#   bench/drive_take.sh [cores, default 13,14] [tavmir-long-take-bench arguments]
#   bench/drive_take.sh 13,14 0.1667 --pull-after 4            # pulled 4 s into a 10 s take
#   bench/drive_take.sh 13,14 0.1667 --pull-when-told          # pulled as the stop is told
#   BENCH_WRITE_BPS=4194304 bench/drive_take.sh 13,14 1 --size 3840x2160 --hz 60
set -euo pipefail
cd "$(dirname "$0")/.."
cores=13,14
if [[ $# -gt 0 && $1 =~ ^[0-9,-]+$ ]]; then cores=$1; shift; fi
build=${BUILD_DIR:-build}
limit=/sys/fs/cgroup/blkio/blkio.throttle.write_bps_device
rate=${BENCH_WRITE_BPS:-0}
work=$(mktemp -d /var/tmp/tavmir-drive.XXXXXX)
img=$work/drive.img
truncate -s 16G "$img"
dev=$(losetup -f --show --direct-io=on "$img")
majmin=$(lsblk -dno MAJ:MIN "$dev" | tr -d ' ')
copy_dev=
cleanup() {
  echo "$majmin 0" >"$limit" || true
  if [[ -n $copy_dev ]]; then umount "$work/pulled" || true; losetup -d "$copy_dev" || true; fi
  if [[ -f $work/copy_dev ]]; then umount "$work/pulled" 2>/dev/null || true; losetup -d "$(cat "$work/copy_dev")" || true; fi
  umount "$work/drive" || true
  losetup -d "$dev" || true
  rm -rf "$work"
}
trap cleanup EXIT
mkfs.ext4 -q -F "$dev"
mkdir -p "$work/drive" "$work/pulled"
mount ${BENCH_MOUNT_OPTIONS:+-o "$BENCH_MOUNT_OPTIONS"} "$dev" "$work/drive"
mkdir "$work/drive/take"
[[ $rate != 0 ]] && echo "$majmin $rate" >"$limit"
cat >"$work/pull" <<PULL
#!/bin/sh
set -e
echo "$majmin 1" >"$limit"
cp --sparse=always "$img" "$work/copy.img"
echo "$majmin $rate" >"$limit"
losetup -f --show "$work/copy.img" >"$work/copy_dev"
mount "\$(cat "$work/copy_dev")" "$work/pulled"
PULL
chmod +x "$work/pull"
# The service's log stays off the drive, as a user's log folder is.
taskset -c "$cores" "$build/bench/tavmir-long-take-bench" --keep "$work/drive/take" --log "$work/service.log" \
  --pull-command "$work/pull" --pulled "$work/pulled/take" "$@"
