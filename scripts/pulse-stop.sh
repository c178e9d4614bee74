#!/usr/bin/env bash
# Stops a private PulseAudio server started by pulse-start.sh, by the pid it recorded, then
# removes its folder.
#
# Usage: pulse-stop.sh ENV_FILE     (the file pulse-start.sh wrote; it is removed too)
#        pulse-stop.sh --folder DIR
set -uo pipefail

if [ $# -eq 2 ] && [ "$1" = --folder ]; then
  dir=$2
  env_file=
elif [ $# -eq 1 ]; then
  env_file=$1
  [ -f "$env_file" ] || { echo "pulse-stop: no such environment file: $env_file" >&2; exit 0; }
  dir=$(sed -n 's/^CAT_PULSE_DIR=//p' "$env_file" | head -n 1)
else
  echo "usage: $0 ENV_FILE | --folder DIR" >&2
  exit 64
fi

case $(basename -- "${dir:-none}") in
  cat-pulse-????????) ;;
  *) echo "pulse-stop: not a private PulseAudio folder: '$dir'" >&2; exit 1 ;;
esac

alive() {  # alive PID NAME: the pid still runs the program we started, and has not ended
  local comm stat
  comm=$(cat "/proc/$1/comm" 2>/dev/null) || return 1
  [ "$comm" = "${2:0:15}" ] || return 1
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  [ "${stat%% *}" != Z ]
}

if [ -f "$dir/pids" ]; then
  while read -r pid name; do
    alive "$pid" "$name" || continue
    kill -TERM "$pid" 2>/dev/null
    for _ in $(seq 1 30); do
      alive "$pid" "$name" || break
      sleep 0.1
    done
    if alive "$pid" "$name"; then
      kill -KILL "$pid" 2>/dev/null
      echo "pulse-stop: $name ($pid) did not stop on SIGTERM; killed" >&2
    fi
  done < <(tac "$dir/pids")
fi

rm -rf -- "$dir"
[ -n "$env_file" ] && rm -f -- "$env_file"
exit 0
