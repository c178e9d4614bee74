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

. "$(dirname "$0")/pid-lib.sh"
stop_recorded "$dir/pids" pulse-stop

rm -rf -- "$dir"
[ -n "$env_file" ] && rm -f -- "$env_file"
exit 0
