# Shared by pipewire-start.sh and pipewire-daemon.sh (sourced, not run): the private graph's
# daemons, started in one environment that holds nothing of the caller's session.
# The caller sets dir (the graph's folder) before sourcing it.

runtime=$dir/runtime
bus=unix:path=$runtime/bus

# The PipeWire stack of the graph: the machine's own, or one that pipewire-stack.sh unpacked
# (named in the folder's file "stack"). Daemons and clients of an unpacked stack take its
# libraries, plugins, modules and configuration, and find its tools first; its pw-jack wrapper
# loads its own JACK library.
pw_conf_dir=$dir/config/pipewire
wp_conf_dir=$dir/config/wireplumber
stack_env=()
if [ -f "$dir/stack" ]; then
  stack_prefix=$(cat "$dir/stack")
  stack_lib=$(sed -n 's/^CAT_STACK_LIB=//p' "$stack_prefix/stack.env")
  pw_conf_dir=$dir/stack-config/pipewire
  wp_conf_dir=$dir/stack-config/wireplumber
  if [ ! -d "$pw_conf_dir" ]; then
    mkdir -p "$pw_conf_dir" "$wp_conf_dir" "$dir/bin"
    cp -r "$stack_prefix/usr/share/pipewire/." "$pw_conf_dir/"
    cp "$stack_prefix/usr/share/wireplumber/wireplumber.conf" "$wp_conf_dir/"
    mkdir -p "$pw_conf_dir/pipewire.conf.d" "$wp_conf_dir/wireplumber.conf.d"
    printf '#!/bin/sh\nLD_LIBRARY_PATH=%s/pipewire-0.3/jack${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH} exec "$@"\n' \
      "$stack_lib" >"$dir/bin/pw-jack"
    chmod +x "$dir/bin/pw-jack"
  fi
  stack_env=(
    PATH="$dir/bin:$stack_prefix/usr/bin:$PATH"
    LD_LIBRARY_PATH="$stack_lib"
    PIPEWIRE_MODULE_DIR="$stack_lib/pipewire-0.3"
    SPA_PLUGIN_DIR="$stack_lib/spa-0.2"
    PIPEWIRE_CONFIG_DIR="$pw_conf_dir"
    WIREPLUMBER_MODULE_DIR="$stack_lib/wireplumber-0.5"
    WIREPLUMBER_DATA_DIR="$stack_prefix/usr/share/wireplumber"
    WIREPLUMBER_CONFIG_DIR="$wp_conf_dir"
  )
fi
daemon_env=(
  env -i
  PATH="$PATH"
  HOME="$dir"
  XDG_RUNTIME_DIR="$runtime"
  PIPEWIRE_RUNTIME_DIR="$runtime"
  PULSE_RUNTIME_PATH="$runtime/pulse"
  XDG_CONFIG_HOME="$dir/config"
  XDG_STATE_HOME="$dir/state"
  XDG_DATA_HOME="$dir/data"
  DBUS_SESSION_BUS_ADDRESS="$bus"
  # No system bus here (CI runs as root without one); a path that does not exist keeps
  # every daemon from trying the machine's.
  DBUS_SYSTEM_BUS_ADDRESS="unix:path=$dir/no-system-bus"
  DISPLAY=
  WAYLAND_DISPLAY=
  "${stack_env[@]}"
)

graph() { "${daemon_env[@]}" "$@"; }

# The daemons in the order they start; each is started with this command line.
graph_daemons=(dbus-daemon pipewire wireplumber pipewire-pulse)
daemon_command() {  # daemon_command NAME: prints nothing, sets cmd
  case $1 in
    dbus-daemon) cmd=(dbus-daemon --session --nofork --nopidfile --address="$bus") ;;
    pipewire | wireplumber | pipewire-pulse) cmd=("$1") ;;
    *) return 1 ;;
  esac
}

start_daemon() {  # start_daemon NAME: runs it in the background, records its pid
  local name=$1 cmd
  daemon_command "$name" || return 1
  # A daemon started again replaces its line.
  if [ -f "$dir/pids" ]; then
    grep -v " $name\$" "$dir/pids" >"$dir/pids.tmp" || true
    mv "$dir/pids.tmp" "$dir/pids"
  fi
  "${daemon_env[@]}" "${cmd[@]}" </dev/null >>"$dir/$name.log" 2>&1 &
  echo "$! $name" >>"$dir/pids"
}

daemon_pid() {  # daemon_pid NAME
  sed -n "s/^\([0-9]*\) $1\$/\1/p" "$dir/pids" 2>/dev/null | tail -n 1
}

. "$(dirname "${BASH_SOURCE[0]}")/pid-lib.sh"

wait_for() {  # wait_for SECONDS DESCRIPTION COMMAND...
  local seconds=$1 what=$2
  shift 2
  local deadline=$((SECONDS + seconds))
  until "$@" >/dev/null 2>&1; do
    if [ $SECONDS -ge $deadline ]; then
      echo "graph: timed out waiting for $what" >&2
      return 1
    fi
    sleep 0.05
  done
}

defaults_set() {
  local out
  out=$(graph pw-metadata -n default 0 2>/dev/null) || return 1
  grep -q "key:'default.audio.sink'" <<<"$out" && grep -q "key:'default.audio.source'" <<<"$out"
}

# A client of the PulseAudio-protocol server answers (the socket alone may be a dead one's).
pulse_answers() {
  graph env PULSE_SERVER="unix:$runtime/pulse/native" pactl info
}

wait_daemon_ready() {  # wait_daemon_ready NAME
  case $1 in
    dbus-daemon) wait_for 10 "the session bus" test -S "$runtime/bus" ;;
    pipewire) wait_for 10 "pipewire" graph pw-cli info 0 ;;
    wireplumber) wait_for 15 "wireplumber to choose the default devices" defaults_set ;;
    pipewire-pulse) wait_for 10 "pipewire-pulse" pulse_answers ;;
  esac
}
