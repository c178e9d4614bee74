#!/usr/bin/env bash
# Installs what building, testing and running the program need, from Debian's packages.
set -euo pipefail

packages=(
  cmake g++ make ninja-build pkg-config git clang-format dpkg-dev file
  libicu-dev libpipewire-0.3-dev libpulse-dev
  libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev
  clang libclang-rt-14-dev
  pipewire pipewire-bin wireplumber pipewire-pulse dbus-daemon pulseaudio-utils sox
  pulseaudio
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
$sudo apt-get update
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
