#!/usr/bin/env bash
# Kills and starts again the daemons of a private graph that pipewire-start.sh started, by the
# pids it recorded, in the same environment and with the same configuration: for tests of
# what a client does when its sound server or session manager goes away.
#
# Usage: pipewire-daemon.sh ENV_FILE kill NAME [SIGNAL]   signal (default KILL) and wait until it has ended
#        pipewire-daemon.sh ENV_FILE start NAME           start it again (if it is not running) and wait until it answers
#        pipewire-daemon.sh ENV_FILE restore              start every daemon that no longer runs, in order
#        pipewire-daemon.sh ENV_FILE pid NAME
# NAME is one of dbus-daemon, pipewire, wireplumber, pipewire-pulse.
set -uo pipefail

if [ $# -lt 2 ]; then
  sed -n 's/^# \{0,1\}//;6,10p' "$0" >&2
  exit 64
fi
env_file=$1 action=$2 name=${3:-}
dir=$(sed -n 's/^CAT_GRAPH_DIR=//p' "$env_file" 2>/dev/null | head -n 1)
case $(basename -- "${dir:-none}") in
  cat-graph-????????) ;;
  *) echo "pipewire-daemon: no private graph in '$env_file'" >&2; exit 1 ;;
esac
. "$(dirname "$0")/pipewire-lib.sh"

running() { local pid; pid=$(daemon_pid "$1"); [ -n "$pid" ] && alive "$pid" "$1"; }

case $action in
  pid) daemon_pid "$name" ;;
  kill)
    pid=$(daemon_pid "$name")
    [ -n "$pid" ] && alive "$pid" "$name" || exit 0
    kill "-${4:-KILL}" "$pid"
    for _ in $(seq 1 100); do
      alive "$pid" "$name" || exit 0
      sleep 0.02
    done
    echo "pipewire-daemon: $name ($pid) did not end" >&2
    exit 1
    ;;
  start)
    running "$name" || start_daemon "$name" || exit 64
    wait_daemon_ready "$name"
    ;;
  restore)
    # The session manager and the PulseAudio-protocol server of a dead server are of no use
    # (the latter lingers on without it).
    if ! running pipewire; then
      for daemon in pipewire-pulse wireplumber; do
        pid=$(daemon_pid "$daemon")
        if [ -n "$pid" ] && alive "$pid" "$daemon"; then
          kill -KILL "$pid"
          for _ in $(seq 1 100); do alive "$pid" "$daemon" || break; sleep 0.02; done
        fi
      done
    fi
    for daemon in "${graph_daemons[@]}"; do
      running "$daemon" || start_daemon "$daemon"
    done
    for daemon in "${graph_daemons[@]}"; do
      wait_daemon_ready "$daemon" || exit 1
    done
    ;;
  *) echo "pipewire-daemon: unknown action: $action" >&2; exit 64 ;;
esac
