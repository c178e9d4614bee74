#!/usr/bin/env bash
# Stops a private PipeWire graph started by graph-start.sh: every process it started, by
# the pid it recorded, then removes its folder.
#
# Usage: graph-stop.sh ENV_FILE     (the file graph-start.sh wrote; it is removed too)
#        graph-stop.sh --folder DIR
set -uo pipefail

if [ $# -eq 2 ] && [ "$1" = --folder ]; then
  dir=$2
  env_file=
elif [ $# -eq 1 ]; then
  env_file=$1
  [ -f "$env_file" ] || { echo "graph-stop: no such environment file: $env_file" >&2; exit 0; }
  dir=$(sed -n 's/^CAT_GRAPH_DIR=//p' "$env_file" | head -n 1)
else
  echo "usage: $0 ENV_FILE | --folder DIR" >&2
  exit 64
fi

# Only ever a folder that graph-start.sh made.
case $(basename -- "${dir:-none}") in
  cat-graph-????????) ;;
  *) echo "graph-stop: not a private graph folder: '$dir'" >&2; exit 1 ;;
esac

alive() {  # alive PID NAME: the pid still runs the program we started
  local comm stat
  comm=$(cat "/proc/$1/comm" 2>/dev/null) || return 1
  # comm holds at most 15 characters.
  [ "$comm" = "${2:0:15}" ] || return 1
  # A zombie has ended; whoever adopted it reaps it.
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  [ "${stat%% *}" != Z ]
}

if [ -f "$dir/pids" ]; then
  # Stop in the reverse order of starting: clients of the server first, the bus last.
  mapfile -t entries < <(tac "$dir/pids")
  for entry in "${entries[@]}"; do
    read -r pid name <<<"$entry"
    alive "$pid" "$name" || continue
    kill -TERM "$pid" 2>/dev/null
    for _ in $(seq 1 30); do
      alive "$pid" "$name" || break
      sleep 0.1
    done
    if alive "$pid" "$name"; then
      kill -KILL "$pid" 2>/dev/null
      echo "graph-stop: $name ($pid) did not stop on SIGTERM; killed" >&2
    fi
  done
fi

rm -rf -- "$dir"
[ -n "$env_file" ] && rm -f -- "$env_file"
exit 0
