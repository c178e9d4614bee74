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
