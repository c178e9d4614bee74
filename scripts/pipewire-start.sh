#!/usr/bin/env bash
# Starts a private PipeWire graph (dbus-daemon, pipewire, wireplumber, pipewire-pulse) as
# ordinary processes in a fresh temporary folder, with two test devices:
#   "Test Speakers"    stereo null sink (node test-speakers), the default sink
#   "Test Microphone"  virtual microphone (node test-mic), the default source; players feed
#                      it through its sink side: pw-play --target test-mic-feed
# It never talks to the user's own session: every runtime, config and state folder of the
# daemons lies inside the temporary folder.
#
# Usage: pipewire-start.sh [--stack PREFIX] ENV_FILE
# --stack runs the daemons, and points every client of the graph, at the PipeWire stack that
# pipewire-stack.sh unpacked into PREFIX (libraries, plugins, modules, configuration, tools);
# without it the machine's own stack runs.
# ENV_FILE receives NAME=VALUE lines (unquoted; the folder never holds spaces) that a client
# needs to reach the graph; `set -a; . ENV_FILE; set +a` loads them. pipewire-stop.sh ENV_FILE
# stops the graph again. A graph that an earlier run left in ENV_FILE is stopped first.
set -euo pipefail

stack=""
if [ "${1:-}" = --stack ] && [ $# -ge 2 ]; then
  stack=$(realpath -e "$2")
  shift 2
  [ -f "$stack/stack.env" ] || { echo "pipewire-start: no stack in $stack (scripts/pipewire-stack.sh)" >&2; exit 66; }
fi
if [ $# -ne 1 ]; then
  echo "usage: $0 [--stack PREFIX] ENV_FILE" >&2
  exit 64
fi
env_file=$1
if [ -f "$env_file" ] && grep -q '^CAT_GRAPH_DIR=' "$env_file"; then
  "$(dirname "$0")/pipewire-stop.sh" "$env_file" || true
fi
for tool in dbus-daemon pipewire wireplumber pipewire-pulse pw-cli pw-metadata; do
  [ -n "$stack" ] && [ -x "$stack/usr/bin/$tool" ] && continue
  command -v "$tool" >/dev/null || { echo "pipewire-start: $tool is not installed (scripts/install-deps.sh)" >&2; exit 69; }
done

dir=$(mktemp -d "${TMPDIR:-/tmp}/cat-graph-XXXXXXXX")
case $dir in *[[:space:]]*) echo "pipewire-start: temporary folder has white space: $dir" >&2; exit 70 ;; esac
chmod 700 "$dir"
mkdir -p "$dir/runtime" "$dir/config/pipewire/pipewire.conf.d" "$dir/config/wireplumber/main.lua.d" \
  "$dir/config/wireplumber/bluetooth.lua.d" "$dir/state" "$dir/data"
chmod 700 "$dir/runtime"

# Whatever goes wrong below, leave nothing running.
started_ok=0
cleanup_on_failure() {
  if [ "$started_ok" -ne 1 ]; then
    echo "pipewire-start: failed; logs in $dir follow" >&2
    for log in "$dir"/*.log; do
      [ -f "$log" ] && { echo "== $log" >&2; tail -n 20 "$log" >&2; }
    done
    CAT_GRAPH_DIR=$dir "$(dirname "$0")/pipewire-stop.sh" --folder "$dir" >&2 || true
  fi
}
trap cleanup_on_failure EXIT

[ -z "$stack" ] || echo "$stack" >"$dir/stack"
. "$(dirname "$0")/pipewire-lib.sh"
mkdir -p "$pw_conf_dir/pipewire.conf.d" "$wp_conf_dir/wireplumber.conf.d"

cat >"$pw_conf_dir/pipewire.conf.d/50-test-devices.conf" <<'EOF'
# Devices of the private test graph.
context.properties = {
    # One fixed rate, so that every measurement knows the graph's rate.
    default.clock.rate = 48000
    default.clock.allowed-rates = [ 48000 ]
}

context.objects = [
    { factory = adapter
        args = {
            factory.name     = support.null-audio-sink
            node.name        = test-speakers
            node.description = "Test Speakers"
            media.class      = Audio/Sink
            audio.position   = [ FL FR ]
            priority.session = 2000
            priority.driver  = 2000
            monitor.channel-volumes = true
        }
    }
]

context.modules = [
    # A virtual microphone: what players send to test-mic-feed comes out of test-mic.
    { name = libpipewire-module-loopback
        args = {
            node.description = "Test Microphone"
            audio.position   = [ MONO ]
            capture.props = {
                node.name        = test-mic-feed
                node.description = "Test Microphone Feed"
                media.class      = Audio/Sink
                audio.position   = [ MONO ]
                priority.session = 10
                priority.driver  = 10
            }
            playback.props = {
                node.name        = test-mic
                node.description = "Test Microphone"
                media.class      = Audio/Source
                audio.position   = [ MONO ]
                # Above the speakers: WirePlumber 0.5 offers sinks' monitors as default sources too.
                priority.session = 2100
            }
        }
    }
]
EOF

# The private session manager must not open the machine's sound cards, cameras or
# Bluetooth devices, which belong to the user's own session if there is one. WirePlumber 0.4
# reads Lua fragments, 0.5 the profiles of its SPA-JSON configuration.
cat >"$dir/config/wireplumber/main.lua.d/60-no-hardware.lua" <<'EOF'
alsa_monitor.enabled = false
v4l2_monitor.enabled = false
libcamera_monitor.enabled = false
EOF
cat >"$dir/config/wireplumber/bluetooth.lua.d/60-no-hardware.lua" <<'EOF'
bluez_monitor.enabled = false
EOF
cat >"$wp_conf_dir/wireplumber.conf.d/60-no-hardware.conf" <<'EOF'
wireplumber.profiles = {
  main = {
    monitor.alsa = disabled
    monitor.alsa-midi = disabled
    monitor.bluez = disabled
    monitor.bluez-midi = disabled
    monitor.v4l2 = disabled
    monitor.libcamera = disabled
  }
}
EOF

# Flatpak clients keep the session manager's default rules (read and execute; everything when
# they declare media.category "Manager"), except the sandboxed app org.example.StrictHost,
# which gets read and execute even as a Manager: no metadata writes, no changes to others'
# nodes. The first matching rule wins on WirePlumber 0.4; on 0.5 access.rules come before the
# built-in defaults.
cat >"$dir/config/wireplumber/main.lua.d/51-strict-host-access.lua" <<'EOF'
table.insert(default_access.rules, 1, {
  matches = {
    {
      { "pipewire.access", "=", "flatpak" },
      { "pipewire.access.portal.app_id", "=", "org.example.StrictHost" },
    },
  },
  default_permissions = "rx",
})
EOF
cat >"$wp_conf_dir/wireplumber.conf.d/51-strict-host-access.conf" <<'EOF'
access.rules = [
  {
    matches = [
      {
        pipewire.access = "flatpak"
        pipewire.access.portal.app_id = "org.example.StrictHost"
      }
    ]
    actions = { update-props = { default_permissions = "rx" } }
  }
]
EOF

for daemon in "${graph_daemons[@]}"; do
  start_daemon "$daemon"
  # The session manager and the PulseAudio-protocol server start side by side.
  [ "$daemon" = wireplumber ] || wait_daemon_ready "$daemon"
done
wait_daemon_ready wireplumber

{
  echo "CAT_GRAPH_DIR=$dir"
  echo "XDG_RUNTIME_DIR=$runtime"
  echo "PIPEWIRE_RUNTIME_DIR=$runtime"
  echo "PULSE_RUNTIME_PATH=$runtime/pulse"
  echo "PULSE_SERVER=unix:$runtime/pulse/native"
  echo "DBUS_SESSION_BUS_ADDRESS=$bus"
  # Clients keep their own files (a PulseAudio cookie, say) in the folder, too.
  echo "XDG_CONFIG_HOME=$dir/config"
  echo "XDG_STATE_HOME=$dir/state"
  for assignment in "${stack_env[@]}"; do echo "$assignment"; done
} >"$env_file.tmp"
mv "$env_file.tmp" "$env_file"
echo "$env_file" >"$dir/env-file"
started_ok=1
echo "pipewire-start: private PipeWire $(graph pipewire --version | sed -n 's/.*libpipewire //p' | head -n 1) graph in $dir (environment in $env_file)"
