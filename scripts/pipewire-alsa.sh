#!/usr/bin/env bash
# Makes PipeWire's ALSA plugin usable by ALSA players (aplay) without installing it: Debian's
# pipewire-alsa conflicts with pulseaudio, so its package is downloaded and unpacked into a
# private folder, beside an ALSA configuration that names the plugin as device cat_pipewire:
#   HOME=DEST/home aplay -D cat_pipewire tone.wav
#
# Usage: pipewire-alsa.sh DEST [--stack PREFIX]
# With --stack, the plugin of the PipeWire stack that pipewire-stack.sh unpacked into PREFIX is
# named instead (it matches that stack's library).
# When the package cannot be had, DEST/unavailable says why, and the script still succeeds (a
# test that needs the plugin skips itself).
set -euo pipefail

if [ $# -ne 1 ] && { [ $# -ne 3 ] || [ "$2" != --stack ]; }; then
  echo "usage: $0 DEST [--stack PREFIX]" >&2
  exit 64
fi
dest=$(realpath -m "$1")
if [ -f "$dest/home/.asoundrc" ]; then exit 0; fi
rm -rf "$dest"
mkdir -p "$dest/download"

name_plugin() {
  mkdir -p "$dest/home"
  printf 'pcm_type.pipewire { lib "%s" }\npcm.cat_pipewire { type pipewire }\n' "$1" >"$dest/home/.asoundrc.new"
  mv "$dest/home/.asoundrc.new" "$dest/home/.asoundrc"
}

unavailable() {
  echo "$*" >"$dest/unavailable"
  echo "pipewire-alsa.sh: $*" >&2
  exit 0
}

if [ $# -eq 3 ]; then
  plugin=$(find "$3" -name libasound_module_pcm_pipewire.so | head -n 1)
  [ -n "$plugin" ] || unavailable "the stack in $3 holds no libasound_module_pcm_pipewire.so"
  name_plugin "$(realpath "$plugin")"
  exit 0
fi

command -v apt-get >/dev/null || unavailable "apt-get is not here"
command -v dpkg-deb >/dev/null || unavailable "dpkg-deb is not here"
# The package lists may be missing on a fresh system: refresh them once if the download fails.
if ! (cd "$dest/download" && apt-get download pipewire-alsa >"$dest/download.log" 2>&1); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo -n"
  $sudo apt-get -o DPkg::Lock::Timeout=600 update >>"$dest/download.log" 2>&1 || true
  (cd "$dest/download" && apt-get download pipewire-alsa >>"$dest/download.log" 2>&1) ||
    unavailable "apt-get download pipewire-alsa failed: $(tail -n 1 "$dest/download.log")"
fi
dpkg-deb -x "$dest"/download/pipewire-alsa_*.deb "$dest/root" || unavailable "dpkg-deb could not unpack the package"
plugin=$(find "$dest/root" -name libasound_module_pcm_pipewire.so | head -n 1)
[ -n "$plugin" ] || unavailable "the package holds no libasound_module_pcm_pipewire.so"
name_plugin "$plugin"
