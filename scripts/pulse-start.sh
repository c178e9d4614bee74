#!/usr/bin/env bash
# Starts a private PulseAudio server (the real daemon of Debian's pulseaudio package) as an
# ordinary process in a fresh temporary folder, with the same two test devices as the
# private PipeWire graph:
#   "Test Speakers"    stereo null sink test-speakers, the default sink
#   "Test Microphone"  source test-mic, the default source, remapped from the monitor of the
#                      mono null sink test-mic-feed: paplay --device=test-mic-feed feeds it
# It never talks to the user's own session: its runtime, config and state folders lie inside
# the temporary folder, and no client may start a server of its own.
#
# Usage: pulse-start.sh [--distribution-config] [--rate HZ] ENV_FILE
# --distribution-config starts the server with the distribution's own default.pa first (its
# stream, device and card memory, its policy modules), less the modules that would open the
# machine's sound cards, Bluetooth or JACK, or that need a login session or a display; the test
# devices come after it. The server's memory lies in the folder's state/.
# --rate runs the server and its test devices at HZ instead of 48000.
# ENV_FILE receives NAME=VALUE lines (unquoted) that a client needs to reach the server;
# `set -a; . ENV_FILE; set +a` loads them. pulse-stop.sh ENV_FILE stops it again. A server
# that an earlier run left in ENV_FILE is stopped first.
set -euo pipefail

distribution=0
rate=48000
while [ $# -gt 1 ]; do
  case $1 in
    --distribution-config) distribution=1 ;;
    --rate)
      [[ ${2:-} =~ ^[1-9][0-9]{3,5}$ ]] || { echo "pulse-start: --rate takes a rate in Hz" >&2; exit 64; }
      rate=$2
      shift ;;
    *) break ;;
  esac
  shift
done
if [ $# -ne 1 ]; then
  echo "usage: $0 [--distribution-config] [--rate HZ] ENV_FILE" >&2
  exit 64
fi
env_file=$1
if [ -f "$env_file" ] && grep -q '^CAT_PULSE_DIR=' "$env_file"; then
  "$(dirname "$0")/pulse-stop.sh" "$env_file" || true
fi
for tool in pulseaudio pactl; do
  command -v "$tool" >/dev/null || { echo "pulse-start: $tool is not installed (scripts/install-deps.sh)" >&2; exit 69; }
done

dir=$(mktemp -d "${TMPDIR:-/tmp}/cat-pulse-XXXXXXXX")
case $dir in *[[:space:]]*) echo "pulse-start: temporary folder has white space: $dir" >&2; exit 70 ;; esac
chmod 700 "$dir"
runtime=$dir/runtime
mkdir -p "$runtime" "$dir/config/pulse" "$dir/state"
chmod 700 "$runtime"

started_ok=0
cleanup_on_failure() {
  if [ "$started_ok" -ne 1 ]; then
    echo "pulse-start: failed; its log follows" >&2
    [ -f "$dir/pulseaudio.log" ] && tail -n 30 "$dir/pulseaudio.log" >&2
    "$(dirname "$0")/pulse-stop.sh" --folder "$dir" >&2 || true
  fi
}
trap cleanup_on_failure EXIT

cat >"$dir/config/pulse/daemon.conf" <<CONF
# One fixed rate, so that every measurement knows the server's rate.
default-sample-rate = $rate
alternate-sample-rate = $rate
avoid-resampling = yes
exit-idle-time = -1
flat-volumes = no
# Its I/O threads stay real-time, but without the 200 ms CPU budget that the kernel enforces
# with SIGKILL: on a machine whose cores every test is loading, a thread that catches up
# after a stall can spend it, and the server would die under the tests that follow.
rlimit-rttime = -1
CONF
cat >"$dir/config/pulse/client.conf" <<'CONF'
autospawn = no
CONF

socket=$runtime/native
: >"$dir/server.pa"
if [ "$distribution" -eq 1 ]; then
  [ -f /etc/pulse/default.pa ] || { echo "pulse-start: no /etc/pulse/default.pa" >&2; exit 69; }
  # The .ifexists blocks of what is left stay as they are (with nothing in them).
  sed -E -e '/load-module module-(udev-detect|detect|bluetooth-[a-z]+|jackdbus-detect|esound-protocol-unix)( |$)/d' \
    -e '/load-module module-(native-protocol-unix|console-kit|systemd-login|x11-[a-z0-9-]+)( |$)/d' \
    /etc/pulse/default.pa >"$dir/server.pa"
  echo ".fail" >>"$dir/server.pa"
fi
cat >>"$dir/server.pa" <<PA
load-module module-native-protocol-unix auth-anonymous=1 socket=$socket
load-module module-null-sink sink_name=test-speakers rate=$rate channels=2 sink_properties=device.description="Test\ Speakers"
load-module module-null-sink sink_name=test-mic-feed rate=$rate channels=1 channel_map=mono sink_properties=device.description="Test\ Microphone\ Feed"
load-module module-remap-source master=test-mic-feed.monitor source_name=test-mic channels=1 channel_map=mono source_properties=device.description="Test\ Microphone"
$([ "$distribution" -eq 1 ] || echo load-module module-suspend-on-idle)
set-default-sink test-speakers
set-default-source test-mic
PA

daemon_env=(
  env -i
  PATH="$PATH"
  HOME="$dir"
  XDG_RUNTIME_DIR="$runtime"
  PULSE_RUNTIME_PATH="$runtime"
  PULSE_STATE_PATH="$dir/state"
  PULSE_CONFIG="$dir/config/pulse/daemon.conf"
  XDG_CONFIG_HOME="$dir/config"
  DBUS_SESSION_BUS_ADDRESS="unix:path=$dir/no-session-bus"
  DBUS_SYSTEM_BUS_ADDRESS="unix:path=$dir/no-system-bus"
  DISPLAY=
  WAYLAND_DISPLAY=
)
# A watcher waits for the server and writes how it ended into its log, so that a server that
# dies under the tests says whether it was killed (status 128+N) or failed.
(
  trap - EXIT
  "${daemon_env[@]}" pulseaudio --daemonize=no -n -F "$dir/server.pa" --use-pid-file=no --log-target=stderr \
    --disallow-exit --exit-idle-time=-1 </dev/null >>"$dir/pulseaudio.log" 2>&1 &
  echo "$! pulseaudio" >>"$dir/pids"
  status=0
  wait $! || status=$?
  echo "pulse-start: the server ended with status $status" >>"$dir/pulseaudio.log"
) </dev/null >/dev/null 2>&1 &

client_env=(
  env -i PATH="$PATH" HOME="$dir" XDG_RUNTIME_DIR="$runtime" PULSE_SERVER="unix:$socket"
  XDG_CONFIG_HOME="$dir/config"
)
deadline=$((SECONDS + 15))
until "${client_env[@]}" pactl get-default-source 2>/dev/null | grep -qx test-mic; do
  if [ $SECONDS -ge $deadline ]; then
    echo "pulse-start: timed out waiting for the server" >&2
    exit 1
  fi
  sleep 0.1
done

{
  echo "CAT_PULSE_DIR=$dir"
  # No PipeWire socket is in this runtime folder: the program finds a PulseAudio server only.
  echo "XDG_RUNTIME_DIR=$runtime"
  echo "PIPEWIRE_RUNTIME_DIR=$runtime"
  echo "PULSE_RUNTIME_PATH=$runtime"
  echo "PULSE_SERVER=unix:$socket"
  echo "XDG_CONFIG_HOME=$dir/config"
  echo "XDG_STATE_HOME=$dir/state"
  echo "PULSE_CLIENTCONFIG=$dir/config/pulse/client.conf"
} >"$env_file.tmp"
mv "$env_file.tmp" "$env_file"
started_ok=1
echo "pulse-start: private PulseAudio server in $dir (environment in $env_file)"
