# Shared by the scripts that start and stop private sound servers (sourced, not run): the
# daemons they started are known by the pids they recorded, never by name.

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

# stop_recorded PIDS_FILE WHO: every "PID NAME" line of the file, newest first (clients of a
# server before the server), SIGTERM and then, after 3 s, SIGKILL.
stop_recorded() {
  local pid name entries entry
  [ -f "$1" ] || return 0
  mapfile -t entries < <(tac "$1")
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
      echo "$2: $name ($pid) did not stop on SIGTERM; killed" >&2
    fi
  done
}

# stop_private_folder WHO KEY PREFIX ARGS...: what a private server's stop script does. ARGS
# is ENV_FILE (whose KEY=... line names the folder; the file is removed too) or --folder DIR.
# Only a folder named PREFIX-XXXXXXXX, as the start scripts make them, is touched: every
# process recorded in its pids file is stopped, then the folder is removed.
stop_private_folder() {
  local who=$1 key=$2 prefix=$3 dir env_file=
  shift 3
  if [ $# -eq 2 ] && [ "$1" = --folder ]; then
    dir=$2
  elif [ $# -eq 1 ]; then
    env_file=$1
    [ -f "$env_file" ] || { echo "$who: no such environment file: $env_file" >&2; return 0; }
    dir=$(sed -n "s/^$key=//p" "$env_file" | head -n 1)
  else
    echo "usage: $who ENV_FILE | --folder DIR" >&2
    return 64
  fi
  case $(basename -- "${dir:-none}") in
    "$prefix"-????????) ;;
    *) echo "$who: not a folder that its start script made: '$dir'" >&2; return 1 ;;
  esac
  stop_recorded "$dir/pids" "$who"
  rm -rf -- "$dir"
  [ -n "$env_file" ] && rm -f -- "$env_file"
  return 0
}
