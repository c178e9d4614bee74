#!/usr/bin/env bash
# Installs what building, testing and running the program need, from Debian's packages.
set -euo pipefail

packages=(
  cmake g++ make ninja-build pkg-config git clang-format dpkg-dev file
  libicu-dev libpipewire-0.3-dev
  libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev
  clang libclang-rt-14-dev clang-tidy
  pipewire pipewire-bin wireplumber pipewire-pulse dbus-daemon pulseaudio-utils sox
  # Players of the end-to-end tests: JACK (jack_simple_client through pw-jack), GStreamer with
  # pulsesink, aplay (PipeWire's ALSA plugin is unpacked by scripts/pipewire-alsa.sh, since
  # pipewire-alsa conflicts with pulseaudio), and libpulse-simple for a tone client of our own.
  jackd2 pipewire-jack gstreamer1.0-tools gstreamer1.0-pulseaudio gstreamer1.0-plugins-base
  gstreamer1.0-plugins-good alsa-utils libpulse-dev libjack-jackd2-dev
  # The PulseAudio server of the tests, the demo and the README examples.
  pulseaudio
  # Reads the PulseAudio server's stream and device memory in the tests of the user's settings.
  tdb-tools
  # The sandbox of the end-to-end tests that run the program as a Flatpak app would.
  bubblewrap
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
$sudo apt-get -o DPkg::Lock::Timeout=600 update
DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=600 install -y --no-install-recommends "${missing[@]}"
