#!/usr/bin/env bash
# The Debian package on a fresh Debian 12: builds it (make package), makes a
# minimal bookworm root with debootstrap, installs the package there with
# its dependencies (apt-get), and runs both programs inside the root on a
# movie made by the host's ffmpeg: rivetta with the handset example (as
# make demo does) and one pressova export with the 3GPP AMR-NB example. The
# outputs are checked with the host's ffprobe. Needs root and the network;
# takes a few minutes. Not part of the tests.
#
#   scripts/check-package.sh [BUILD]      (BUILD: the build folder, default build)
#
# LUNVIK_DEBIAN_MIRROR names another mirror (default http://deb.debian.org/debian);
# LUNVIK_KEEP_ROOT=1 keeps the root (its path is printed); the log of
# debootstrap and apt-get is BUILD/check-package.log.
set -uo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
mirror=${LUNVIK_DEBIAN_MIRROR:-http://deb.debian.org/debian}
host=${mirror#*://}
host=${host%%/*}
port=80
[ "${mirror%%://*}" = https ] && port=443
mkdir -p "$build"
log=$PWD/$build/check-package.log

say() { echo "== $*"; }
give_up() { echo "check-package: $*" >&2; exit 2; }

[ "$(id -u)" -eq 0 ] || give_up "needs root (debootstrap and chroot); run it with sudo"
command -v ffmpeg >/dev/null && command -v ffprobe >/dev/null ||
  give_up "needs the host's ffmpeg and ffprobe (scripts/install-deps.sh installs them)"

say "network"
if ! timeout 15 bash -c "exec 3<>/dev/tcp/$host/$port" 2>/dev/null; then
  give_up "$host cannot be reached on port $port: a fresh root needs the network"
fi
echo "$host reachable"

if ! command -v debootstrap >/dev/null; then
  say "installing debootstrap"
  { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq debootstrap; } >/dev/null ||
    give_up "debootstrap is not installed and apt-get could not install it"
fi

say "package"
make --no-print-directory package BUILD="$build" >"$log" 2>&1 || { tail -20 "$log"; give_up "make package failed"; }
deb=$(ls -t "$build"/lunvik_*_amd64.deb 2>/dev/null | head -1)
[ -n "$deb" ] || give_up "no $build/lunvik_*_amd64.deb after make package"
echo "$deb"
dpkg-deb -f "$deb" Package Version Architecture Depends

root=$(mktemp -d /var/tmp/lunvik-check-root.XXXXXX)
cleanup() {
  if mountpoint -q "$root/proc"; then umount "$root/proc" || umount -l "$root/proc"; fi
  if [ "${LUNVIK_KEEP_ROOT:-0}" = 1 ]; then
    echo "root kept: $root"
  elif mountpoint -q "$root/proc"; then
    echo "root left in place ($root/proc still mounted): $root"
  else
    rm -rf --one-file-system "$root"
  fi
}
trap cleanup EXIT

say "debootstrap --variant=minbase bookworm (a few minutes)"
start=$SECONDS
debootstrap --variant=minbase bookworm "$root" "$mirror" >>"$log" 2>&1 ||
  { tail -20 "$log"; give_up "debootstrap failed (log: $log)"; }
echo "root made in $((SECONDS - start)) s: $(chroot "$root" cat /etc/debian_version), $(chroot "$root" dpkg-query -f '.\n' -W | wc -l) packages"

say "apt-get install ./$(basename "$deb") in the root"
mount -t proc proc "$root/proc"
cp /etc/resolv.conf "$root/etc/resolv.conf"
cp "$deb" "$root/tmp/"
before=$(chroot "$root" dpkg-query -f '.\n' -W | wc -l)
start=$SECONDS
chroot "$root" sh -c "cd /tmp && apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq ./$(basename "$deb")" \
  >>"$log" 2>&1 || { tail -20 "$log"; give_up "apt-get could not install the package in the root (log: $log)"; }
after=$(chroot "$root" dpkg-query -f '.\n' -W | wc -l)
echo "installed in $((SECONDS - start)) s with $((after - before - 1)) dependencies: $(chroot "$root" dpkg-query -W -f '${Package} ${Version} ${Status}' lunvik)"
chroot "$root" sh -c 'ls -l /usr/bin/rivetta /usr/bin/pressova; ls /usr/lib/lunvik'

say "a movie made by the host's ffmpeg"
work=$root/tmp/check
mkdir -p "$work"
ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc=size=176x144:rate=15 \
  -f lavfi -i sine=frequency=440:sample_rate=16000 -t 3 \
  -c:v mpeg4 -b:v 64k -c:a aac -b:a 24k -ac 1 -ar 16000 "$work/sample.3gp" || give_up "ffmpeg failed"
ffprobe -v error -show_entries stream=codec_name,width,height,sample_rate -of compact "$work/sample.3gp"

failed=0
# Runs a program inside the root, its console shown in UTF-8.
in_root() {
  echo "\$ $*"
  chroot "$root" env LUNVIK_CODEPAGE=UTF-8 "$@" </dev/null | tr -d '\r'
  local status=${PIPESTATUS[0]}
  echo "(exit status $status)"
  return "$status"
}

say "rivetta in the root, with the installed handset example (a name relative to /usr/lib/lunvik)"
in_root rivetta /tmp/check/sample.3gp /tmp/check/handset.3gp ../../share/lunvik/examples/handset.ini || failed=1
if [ -s "$work/handset.3gp" ]; then
  ffprobe -v error -show_entries stream=codec_name,width,height,sample_rate -of compact "$work/handset.3gp" || failed=1
  if cmp -s <(ffmpeg -nostdin -loglevel error -ignore_editlist 1 -i "$work/sample.3gp" -map 0 -c copy -f framemd5 -) \
            <(ffmpeg -nostdin -loglevel error -ignore_editlist 1 -i "$work/handset.3gp" -map 0 -c copy -f framemd5 -); then
    echo "every sample reads the same as the input's (ffmpeg framemd5)"
  else
    echo "the samples differ from the input's"; failed=1
  fi
  # The profile atom first, the new index last.
  [ "$(head -c 12 "$work/handset.3gp" | tail -c 8)" = uuidPROF ] && echo "the output opens with the PROF profile atom" ||
    { echo "the output does not open with the PROF profile atom"; failed=1; }
else
  echo "no output"; failed=1
fi

say "pressova in the root: a 3GPP export with the installed AMR-NB example"
in_root pressova /tmp/check/sample.3gp /tmp/check/amr.3gp -c ../../share/lunvik/examples/pressova-3gpp-amr.ini || failed=1
streams=$(ffprobe -v error -show_entries stream=codec_name,width,height,sample_rate,channels -of compact "$work/amr.3gp" 2>&1)
echo "$streams"
grep -q 'codec_name=mpeg4|width=176|height=144' <<<"$streams" &&
  grep -q 'codec_name=amr_nb|sample_rate=8000|channels=1' <<<"$streams" ||
  { echo "amr.3gp is not MPEG-4 Visual 176x144 with AMR-NB 8000 Hz mono"; failed=1; }

if [ -x "$root/usr/bin/lunvik-atoms" ]; then
  say "lunvik-atoms in the root"
  in_root lunvik-atoms /tmp/check/handset.3gp >"$work/atoms.txt" || failed=1
  head -12 "$work/atoms.txt"
  [ "$(wc -l <"$work/atoms.txt")" -le 12 ] || { echo "..."; tail -1 "$work/atoms.txt"; }
fi

if [ "$failed" -eq 0 ]; then
  say "the package installs on a fresh Debian 12 and both programs run there"
else
  say "FAILED"
fi
exit "$failed"
