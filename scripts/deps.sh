#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, skipping those
# already present. Safe to run again; needs root (or sudo) only when
# something is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  zlib1g-dev
  libbz2-dev liblzma-dev libexpat1-dev # DMG chunks (bzip2, LZMA) and property lists
  dmg2img               # converts the tests' DMG images, to check the DMG reader against
  libgtest-dev libgmock-dev libbenchmark-dev
  libssl-dev            # reference implementations for the benchmarks only
  xorriso genisoimage   # real ISO 9660 / UDF images, multi-session images, isoinfo listings
  # Independent readers: bchunk cuts CUE/BIN discs into tracks; the converters read the
  # NRG, MDS and CCD images the tests make and the NRG and BIN/CUE images the capture writes.
  bchunk nrg2iso iat mdf2iso ccd2iso
  pigz                  # parallel gzip, the reference of the UIF encoder benchmark
  qt6-base-dev          # the Qt 6 forms backend
  # The installed files as the desktop's tools see them, and the Debian package.
  desktop-file-utils shared-mime-info xdg-utils
  libfile-mimeinfo-perl # without it xdg-mime asks file(1) and ignores the MIME types
  groff-base man-db file zsh
  systemd               # systemd-analyze reads the user unit
  lintian
  libfuse3-dev fuse3    # orvikctl fuse: the drives as files (fusermount3 mounts it)
  p7zip-full            # the tests read the fuse view with 7z as users do
  # iSCSI: a user-space initiator and its test suites, a library to link tests against,
  # and qemu-img reading a shared drive through its iscsi:// block driver.
  libiscsi-bin libiscsi-dev qemu-utils qemu-block-extra
  # tvxbus.sys: the driver cross-built for its platform against the toolchain's kernel
  # headers, with zlib's static library; python3 compares our kernel layer with them.
  gcc-mingw-w64-x86-64 g++-mingw-w64-x86-64 mingw-w64-x86-64-dev libz-mingw-w64-dev python3
  # A virtual machine that boots a GRUB rescue ISO from a shared drive (TCG, no KVM).
  qemu-system-x86 grub-pc-bin grub-common mtools
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "deps: installing ${missing[*]}"
sudo=""
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "deps: need root to install ${missing[*]}" >&2; exit 1; }
  sudo="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
