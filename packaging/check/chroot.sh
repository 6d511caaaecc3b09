#!/usr/bin/env bash
# The package in a clean Debian 12 system: a minimal chroot made with debootstrap (kept for the
# next run), the package installed there with apt as a user would (dependencies and recommends
# from Debian), then inside.sh runs the installed program under Xvfb and under weston's headless
# backend. Screenshots and logs land in OUT. Needs root (chroot, mounts); not part of CI.
#   packaging/check/chroot.sh PACKAGE.deb OUT
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
deb="$(realpath "$1")"
out="$(mkdir -p "$2" && realpath "$2")"
if [ "$(id -u)" -ne 0 ]; then
  echo "package check: needs root (debootstrap, chroot and mounts)" >&2
  exit 2
fi
if ! command -v debootstrap >/dev/null 2>&1; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap >/dev/null
fi
rootfs="${VORLEN_CHECK_ROOTFS:-$out/rootfs}"
if [ ! -x "$rootfs/usr/bin/apt-get" ]; then
  echo "package check: making a Debian 12 system in $rootfs"
  rm -rf "$rootfs"
  debootstrap --variant=minbase bookworm "$rootfs" >"$out/debootstrap.log" 2>&1 ||
    { tail -n 20 "$out/debootstrap.log" >&2; exit 1; }
fi

mounted=()
cleanup() {
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do umount -l "${mounted[$i]}" 2>/dev/null || true; done
}
trap cleanup EXIT
mount -t proc proc "$rootfs/proc" && mounted+=("$rootfs/proc")
mount -t sysfs sys "$rootfs/sys" && mounted+=("$rootfs/sys")
mount --bind /dev "$rootfs/dev" && mounted+=("$rootfs/dev")
mount -t tmpfs tmpfs "$rootfs/dev/shm" && mounted+=("$rootfs/dev/shm")
mount -t tmpfs tmpfs "$rootfs/tmp" && mounted+=("$rootfs/tmp")

stage="$rootfs/var/cache/vorlen-check"
rm -rf "$stage"
mkdir -p "$stage"
cp "$deb" "$here/inside.sh" "$here/../../scripts/lib/headless-session" "$stage/"
in_root() { chroot "$rootfs" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive "$@"; }
echo "package check: installing $(basename "$deb") with its dependencies"
in_root apt-get update -qq >"$out/apt.log" 2>&1 || { tail -n 20 "$out/apt.log" >&2; exit 1; }
# The package as a user installs it, and what the check itself uses to watch it.
in_root apt-get install -y -qq "/var/cache/vorlen-check/$(basename "$deb")" xvfb x11-utils x11-apps weston \
  >>"$out/apt.log" 2>&1 || { tail -n 20 "$out/apt.log" >&2; exit 1; }
in_root dpkg-query -W -f='${Package} ${Version}\n' vorlen qt6-wayland qt6-translations-l10n \
  | sed 's/^/package check: installed /'

status=0
in_root /var/cache/vorlen-check/inside.sh /var/cache/vorlen-check/out || status=$?
cp -r "$stage/out/." "$out/" 2>/dev/null || true
if [ -f "$out/login-x11.xwd" ]; then
  python3 "$here/xwd2png.py" "$out/login-x11.xwd" "$out/login-x11.png" && rm -f "$out/login-x11.xwd"
fi
ls "$out"/login-*.png 2>/dev/null | sed 's/^/package check: screenshot /'
exit "$status"
