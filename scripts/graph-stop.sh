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

. "$(dirname "$0")/pid-lib.sh"
stop_recorded "$dir/pids" graph-stop

rm -rf -- "$dir"
[ -n "$env_file" ] && rm -f -- "$env_file"
exit 0
