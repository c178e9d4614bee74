#!/usr/bin/env bash
# The program's main job, end to end: installs what it needs, builds it, plays a tone with
# a real PipeWire client, lists the capturable sources, and records a few seconds of that
# one application into a WAV file. Without a running PipeWire or PulseAudio session it starts
# a private PipeWire graph for the demo and stops it afterwards.
#   DEMO_SERVER=pulseaudio   run it against a private PulseAudio server instead
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

seconds=${DEMO_SECONDS:-4}
build=${DEMO_BUILD_DIR:-build}

scripts/install-deps.sh
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target corvanelle-audio-tap
tool=$(cd "$build" && pwd)/src/corvanelle-audio-tap

work=$(mktemp -d "${TMPDIR:-/tmp}/cat-demo-XXXXXXXX")
player=
graph_env=
pulse_env=
play=(pw-play)
finish() {
  set +e
  if [ -n "$player" ]; then
    kill "$player" 2>/dev/null
    wait "$player" 2>/dev/null
  fi
  [ -n "$graph_env" ] && "$repo/scripts/pipewire-stop.sh" "$graph_env"
  [ -n "$pulse_env" ] && "$repo/scripts/pulse-stop.sh" "$pulse_env"
  rm -rf -- "$work"
}
trap finish EXIT

if [ "${DEMO_SERVER:-}" = pulseaudio ]; then
  echo "== Starting a private PulseAudio server"
  pulse_env=$work/pulse.env
  scripts/pulse-start.sh "$pulse_env"
  set -a
  # shellcheck disable=SC1090
  . "$pulse_env"
  set +a
  play=(paplay)
elif timeout 5 pw-cli info 0 >/dev/null 2>&1; then
  echo "== Using the running PipeWire session (the tone is played on your speakers)"
elif timeout 5 pactl info 2>/dev/null | grep -q '^Server Name: pulseaudio'; then
  echo "== Using the running PulseAudio session (the tone is played on your speakers)"
  play=(paplay)
else
  echo "== No PipeWire session is running: starting a private graph"
  graph_env=$work/graph.env
  scripts/pipewire-start.sh "$graph_env"
  set -a
  # shellcheck disable=SC1090
  . "$graph_env"
  set +a
fi

echo "== Playing a 440 Hz tone with ${play[0]}"
sox -n -r 48000 -c 2 -b 16 "$work/tone.wav" synth $((seconds + 10)) sine 440 vol 0.2
"${play[@]}" "$work/tone.wav" &
player=$!
sleep 1

echo "== corvanelle-audio-tap --list"
"$tool" --list
echo

out=$(cd "$build" && pwd)/demo-capture.wav
echo "== corvanelle-audio-tap --capture-app --pid $player, for $seconds seconds"
# The capture runs until its standard input ends: the sleep holds it open.
set +e
sleep "$seconds" | "$tool" --capture-app --pid "$player" |
  sox -t raw -r 48000 -e float -b 32 -c 2 - "$out"
status=("${PIPESTATUS[@]}")
set -e
if [ "${status[1]}" -ne 0 ]; then
  echo "The capture ended with status ${status[1]}" >&2
  exit 1
fi

echo "== Captured $(soxi -D "$out" 2>/dev/null) seconds of the player's audio (left channel):"
sox "$out" -n remix 1 stat 2>&1 | grep -E 'Length|RMS +amplitude|Rough +frequency' || true
echo "The recording is $out"
