#!/usr/bin/env bash
# Installs with apt-get whatever the build and the tests need and is missing. Quick when all is there.
set -euo pipefail
packages=(
  cmake ninja-build g++ git pkg-config
  libgtest-dev libgmock-dev googletest libbenchmark-dev zlib1g-dev libfftw3-dev libsoxr-dev libopenal-dev
  sox ffmpeg libdca-utils zip unzip python3 python3-scipy
  g++-mingw-w64-i686 g++-mingw-w64-x86-64 binutils-mingw-w64 libz-mingw-w64-dev
  wine64 xvfb xauth imagemagick
  clang libclang-rt-14-dev
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
echo "deps: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; fi
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
