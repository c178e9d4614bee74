#!/usr/bin/env bash
# Measures corvanelle-audio-tap side by side with PipeWire's own tools, in one run on one
# private graph (scripts/pipewire-start.sh), and prints one table of figures and ratios. It is
# a measurement, not a test: it exits 0 once the figures are in, whatever they are.
#
#   bench/compare_with_reference.sh [--stack 1.4] [--seconds N] [--rounds N] [--runs N] [--budget S]
#   bench/compare_with_reference.sh --server pulseaudio [--seconds N] [--rounds N] [--runs N] [--budget S]
#
#   --server pulseaudio  a private PulseAudio server (scripts/pulse-start.sh) instead, against
#                PulseAudio's own tools (pactl, parec); its figures are described in
#                bench/compare_pulseaudio.sh, which this script reads for that run
#   --stack 1.4  the graph, the tools and the program's client library of PipeWire 1.4 with
#                WirePlumber 0.5 (scripts/pipewire-stack.sh unpacks them into the build
#                folder); without it the machine's own stack
#   --seconds N  length of each CPU window (default 5)
#   --rounds N   CPU rounds, each measuring the player alone and then each recorder (default 4)
#   --runs N     rounds of each timed start (--list, capture start, pw-dump; default 20)
#                and runs of each stop (default 10)
#   --budget S   a timed start stops after fewer rounds once they have taken S seconds
#                (default 8; at least one round)
#
#   BENCH_CLIENTS    playing clients for --list and capture start (default "1 20 100 300")
#   BENCH_QUANTA     forced graph quanta for CPU and wake-ups (default "256 1024")
#   BENCH_PROCESSES  idle processes added for the busy machine's --list (default "2000 6000";
#                    "" leaves the row out)
#   BENCH_BUILD_DIR  build folder (default build-bench), a Release build: the program as
#                    the release preset and its package build it
#
# The figures, each against a reference measured in the same run:
#   --list wall time     fork to exit, stdout read through a pipe, median of the rounds,
#                        against pw-dump, with N playing clients (separate processes, one
#                        stream each, at most 100 per sink); at the smallest count also
#                        against the cheapest client (connect, one round trip)
#   capture start        --capture-app --pid <one of the players>, fork to the "capturing"
#                        status line on stderr, against pw-dump's wall time
#   CPU per captured s   --capture-app --pid <player> alone, then pw-record --target <the
#                        player's stream> alone, at a forced quantum: the recorder's own
#                        CPU plus what the PipeWire daemon spent beyond a player-only
#                        baseline, per second of audio delivered (the scheduler's run
#                        time of every thread, in ns), summed over the rounds; below it
#                        the own CPU alone, split into real-time threads (PipeWire's data
#                        thread) and the others, and the daemon's part
#   wake-ups per quantum the recorder's voluntary context switches (all threads) over
#                        the graph cycles of the same windows; its preemptions (involuntary
#                        switches) on a row of their own
#   click to first byte  the player clicks 20 times; from the start of the graph cycle that
#                        carried the click to its first loud sample on each recorder's
#                        stdout; both follow the player's own stream
#   two apps             CPU per captured s of --capture-app --pid A --add-pid B, two players
#                        playing, against --capture-app --pid A in the same rounds
#   busy machine         --list against pw-dump with one playing client and N idle processes
#                        outside the session's application units (as services and
#                        containers run), both run from a unit of a private tree of a
#                        session's systemd manager, as a desktop's host application runs the
#                        program; below it the same run outside any session, where the
#                        program reads every process
#   stop latency         closing stdin / SIGTERM to process exit, while capturing
#   xruns under load     the graph's xruns (the drivers' counts, from the server's
#                        profiler) while each recorder follows the player's stream with a
#                        reader that takes 4 KiB every 50 ms and a busy loop on every core,
#                        summed over the CPU rounds; late followers on a row of their own
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

seconds=5
cpu_rounds=4
runs=20
stop_runs=10
budget=8
stack=""
server=pipewire
while [ $# -gt 0 ]; do
  case $1 in
    --stack)
      [ "$2" = 1.4 ] || { echo "$0: --stack takes 1.4" >&2; exit 64; }
      stack=$2; shift ;;
    --seconds) seconds=$2; shift ;;
    --rounds) cpu_rounds=$2; shift ;;
    --runs) runs=$2; stop_runs=$2; shift ;;
    --budget) budget=$2; shift ;;
    --server)
      case ${2:-} in pipewire | pulseaudio) server=$2 ;; *) echo "$0: --server takes pipewire or pulseaudio" >&2; exit 64 ;; esac
      shift ;;
    *)
      echo "usage: $0 [--stack 1.4 | --server pulseaudio] [--seconds N] [--rounds N] [--runs N] [--budget S]" >&2
      exit 64 ;;
  esac
  shift
done
read -r -a clients <<<"${BENCH_CLIENTS:-1 20 100 300}"
read -r -a quanta <<<"${BENCH_QUANTA:-256 1024}"
read -r -a process_counts <<<"${BENCH_PROCESSES-2000 6000}"
if [ "$server" = pulseaudio ] && [ -n "$stack" ]; then
  echo "$0: --stack is for the PipeWire run" >&2
  exit 64
fi
ref_tools=(pw-dump pw-record pw-metadata pactl)
targets=(corvanelle-audio-tap bench_probe click_player player_crowd pw_connect_floor list_split pw_xruns)
if [ "$server" = pulseaudio ]; then
  ref_tools=(pulseaudio pactl parec)
  targets=(corvanelle-audio-tap bench_probe pulse_player)
fi
for tool in "${ref_tools[@]}"; do
  command -v "$tool" >/dev/null || { echo "$0: $tool is not installed (scripts/install-deps.sh)" >&2; exit 69; }
done

build=${BENCH_BUILD_DIR:-build-bench}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "$(nproc)" --target "${targets[@]}" >/dev/null
build=$(cd "$build" && pwd)
tap=$build/src/corvanelle-audio-tap
probe_bin=$build/bench/tools/bench_probe
player=$build/bench/tools/click_player
crowd=$build/bench/tools/player_crowd
floor=$build/bench/tools/pw_connect_floor
split=$build/bench/tools/list_split
xruns_bin=$build/bench/tools/pw_xruns

# ---- helpers --------------------------------------------------------------------------
# An input port of a sink takes at most 128 links in PipeWire 0.3.65: 100 players per sink.
players_per_sink=100
crowd_sinks=(test-speakers test-mic-feed)

# ensure_sinks N: enough sinks for N players (extra null sinks through pipewire-pulse).
ensure_sinks() {
  while [ $((${#crowd_sinks[@]} * players_per_sink)) -lt "$1" ]; do
    local name=bench-crowd-sink-${#crowd_sinks[@]}
    sink_modules+=("$(pactl load-module module-null-sink sink_name="$name")")
    crowd_sinks+=("$name")
  done
}

# start_crowd N: N playing clients; crowd_first is one player's pid. Fails when they do
# not all stream.
start_crowd() {
  ensure_sinks "$1"
  # The players run a copy of the crowd's program, so that each is an application of its own.
  [ -x "$work/crowd_member" ] || cp "$crowd" "$work/crowd_member"
  # The last crowd's "ready" line must be gone before the wait below looks: the redirection
  # truncates the file only once the background job has started, and a stale line named the
  # pids of players that had already ended (a capture then waited for them until killed).
  rm -f "$work/crowd.out"
  "$crowd" --count "$1" --timeout 120 --member-exe "$work/crowd_member" "${crowd_sinks[@]}" \
    >"$work/crowd.out" 2>"$work/log/crowd.stderr" &
  crowd_pid=$!
  until grep -qs '^ready' "$work/crowd.out"; do
    kill -0 "$crowd_pid" 2>/dev/null || { wait "$crowd_pid" || true; crowd_pid=; return 1; }
    sleep 0.2
  done
  crowd_first=$(awk '{ print $2 }' "$work/crowd.out")
}

stop_crowd() {
  [ -n "$crowd_pid" ] || return 0
  kill -TERM "$crowd_pid" 2>/dev/null
  wait "$crowd_pid" || true
  crowd_pid=
}

# probe VAR ARGS...: runs bench_probe ARGS and puts what it printed into VAR. The probe
# runs in the background so that SIGINT or SIGTERM reach this script's trap at once; told
# to stop, it ends the commands it started.
probe_pid=
probe() {
  local var=$1
  shift
  "$probe_bin" "$@" >"$work/probe.out" &
  probe_pid=$!
  wait "$probe_pid"
  probe_pid=
  printf -v "$var" '%s' "$(<"$work/probe.out")"
}
# probe_in PROCS VAR ARGS...: probe, with bench_probe (and all it runs) moved into the
# cgroup of that cgroup.procs file first.
probe_in() {
  local procs=$1 var=$2
  shift 2
  (echo "$BASHPID" >"$procs" && exec "$probe_bin" "$@") >"$work/probe.out" &
  probe_pid=$!
  wait "$probe_pid"
  probe_pid=
  printf -v "$var" '%s' "$(<"$work/probe.out")"
}

# make_session_tree: a private tree of a session's systemd manager, below a folder of this
# run's own in the first writable cgroup hierarchy; its host unit's folder in session_host.
session_tree=
session_host=
make_session_tree() {
  local root uid
  uid=$(id -u)
  for root in /sys/fs/cgroup/systemd /sys/fs/cgroup/unified /sys/fs/cgroup; do
    [ -f "$root/cgroup.procs" ] || continue
    session_tree=$root/cat-bench-session-$$
    session_host=$session_tree/user.slice/user-$uid.slice/user@$uid.service/app.slice/vte-spawn-bench.scope
    if mkdir -p "$session_host" 2>/dev/null && [ -w "$session_host/cgroup.procs" ]; then return 0; fi
    remove_session_tree
  done
  return 1
}
# Innermost first; a cgroup folder goes once its processes have.
remove_session_tree() {
  if [ -n "$session_tree" ] && [ -d "$session_tree" ]; then
    find "$session_tree" -depth -type d -exec rmdir {} + 2>/dev/null
  fi
  session_tree=
}

idle=()
start_idle() {  # start_idle N: N idle processes
  local i
  for ((i = 0; i < $1; i++)); do
    sleep 3600 >/dev/null 2>&1 &
    idle+=($!)
  done
}
stop_idle() {
  [ ${#idle[@]} -gt 0 ] || return 0
  kill -TERM "${idle[@]}" 2>/dev/null
  wait "${idle[@]}" 2>/dev/null || true
  idle=()
}

force_quantum() { pw-metadata -n settings 0 clock.force-quantum "$1" >/dev/null; }

# field TEXT SELECTOR KEY: the value of KEY on the line of TEXT that holds SELECTOR.
field() { grep -F -- "$2" <<<"$1" | head -n 1 | tr ' ' '\n' | sed -n "s/^$3=//p"; }
calc() { awk "BEGIN { printf \"$1\", $2 }"; }
ms() { calc %.1f "$1 / 1e6"; }                         # ns -> ms
ratio() { awk "BEGIN { if ($2 > 0) printf \"%.2fx\", $1 / $2; else printf \"n/a\" }"; }
verdict() { awk "BEGIN { print (($1) ? \"within\" : \"MISSES\") }"; }
rows=()
row() { rows+=("$(printf '%-42s %-24s %-30s %-8s %-11s %s' "$@")"); }
note() { echo "note: $*" >&2; }
# The logs of a run that failed stay behind, in the folder the note names.
keep_logs=
check_exits() {  # check_exits TEXT SELECTOR WHAT
  local n
  n=$(field "$1" "$2" nonzero_exits)
  [ "${n:-0}" = 0 ] && return 0
  keep_logs=1
  note "$n runs of $3 did not end with status 0 (their logs stay in $work/log)"
}
remove_work() { [ -n "$keep_logs" ] || rm -rf -- "$work"; }
# start_row N TEXT REFERENCE [FACTOR]: the capture start's row, from the probe start, with
# the goal ours <= FACTOR x the reference when one is given. A start with no run that said
# "capturing" has no figure, and misses its goal.
start_row() {
  local ours ref runs goal="" mark=""
  runs=$(field "$2" command=0 runs)
  [ -n "${4:-}" ] && goal="<= ${4}x"
  if [ "${runs:-0}" = 0 ]; then
    [ -n "$goal" ] && mark=MISSES
    row "capture start, $1 client(s)" "no run said capturing" "" "" "$goal" "$mark"
    return
  fi
  ours=$(field "$2" command=0 median_ns) ref=$(field "$2" command=1 median_ns)
  [ -n "$goal" ] && mark=$(verdict "$ours <= $4 * $ref")
  row "capture start, $1 client(s) ($runs runs)" "$(ms "$ours") ms" "$(ms "$ref") ms $3" "$(ratio "$ours" "$ref")" \
    "$goal" "$mark"
}
# stop_rows REFERENCE: the rows of the stop on end of input and on SIGTERM, from the probes
# stop_eof, stop_term and stop_ref (the reference on SIGTERM; it ignores stdin).
stop_rows() {
  check_exits "$stop_eof" how= "the stop on end of input"
  check_exits "$stop_term" how= "the stop on SIGTERM"
  local eof_max term_med term_max ref_med
  eof_max=$(field "$stop_eof" how= max_ns)
  row "stop on stdin EOF, median / max" "$(ms "$(field "$stop_eof" how= median_ns)") / $(ms "$eof_max") ms" \
    "($1 ignores stdin)" "" "<= 100 ms" "$(verdict "$eof_max <= 100e6")"
  term_med=$(field "$stop_term" how= median_ns) term_max=$(field "$stop_term" how= max_ns)
  ref_med=$(field "$stop_ref" how= median_ns)
  row "stop on SIGTERM, median / max" "$(ms "$term_med") / $(ms "$term_max") ms" \
    "$(ms "$ref_med") / $(ms "$(field "$stop_ref" how= max_ns)") ms $1" "$(ratio "$term_med" "$ref_med")" \
    "<= 100 ms" "$(verdict "$term_max <= 100e6")"
}
# speech_rows TITLE GOAL REF_NAME PLAYER [LABEL...] :: CAPTURE... :: REFERENCE... [:: OTHER...]: CPU
# and alias rejection of a 16 kHz mono capture against the reference recorder, on the same
# stream, in the same rounds; each other recorder is shown below them, under its LABEL.
speech_rows() {
  local title=$1 goal=$2 ref_name=$3 speech_player=$4 labels=() e ours ref other i
  shift 4
  while [ "$1" != :: ]; do labels+=("$1"); shift; done
  probe speech cpu --seconds "$seconds" --rounds "$cpu_rounds" --warmup 1 --daemon "$daemon" --quantum 1024 \
    --rate 16000 --channels 1 --player "$speech_player" --player-arg --tone-hz --player-arg 12000 \
    --player-arg --tone-hz --player-arg 1000 --level 4000 --level 1000 --log "$work/log" "$@"
  e=$(field "$speech" reader=0 exit)
  [ "$e" = 0 ] || note "the capture ended with status $e in the run of $title"
  ours=$(field "$speech" reader=0 total_ms_per_s) ref=$(field "$speech" reader=1 total_ms_per_s)
  row "CPU per captured s + daemon, $title" "$(calc %.2f "$ours") ms/s" "$(calc %.2f "$ref") ms/s $ref_name" \
    "$(ratio "$ours" "$ref")" "<= ${goal}x" "$(verdict "$ours <= $goal * $ref")"
  row "  own process only" "$(calc %.2f "$(field "$speech" reader=0 own_ms_per_s)") ms/s" \
    "$(calc %.2f "$(field "$speech" reader=1 own_ms_per_s)") ms/s" "" "" ""
  for i in "${!labels[@]}"; do
    other=$(field "$speech" "reader=$((i + 2))" total_ms_per_s)
    row "  against ${labels[$i]}" "" "$(calc %.2f "$other") ms/s" "$(ratio "$ours" "$other")" "" \
      "its alias $(alias_rejection $((i + 2))) dB below"
  done
  ours=$(alias_rejection 0) ref=$(alias_rejection 1)
  row "  12 kHz folded to 4 kHz, below 1 kHz" "$ours dB" "$ref dB" "" ">= 90 dB" "$(verdict "$ours >= 90")"
}
# alias_rejection READER: dB between the 1 kHz tone and what lies at 4 kHz, in the 16 kHz run.
alias_rejection() { calc %.1f "$(field "$speech" "reader=$1" level_1000_db) - $(field "$speech" "reader=$1" level_4000_db)"; }
# print_table: the column heads and every row.
print_table() {
  printf '%-42s %-24s %-30s %-8s %-11s %s\n' "figure" "corvanelle-audio-tap" "reference" "ratio" "goal" "" | sed "s/ *$//"
  printf '%s\n' "${rows[@]}" | sed 's/ *$//'
}

if [ "$server" = pulseaudio ]; then
  # shellcheck source=bench/compare_pulseaudio.sh
  . "$repo/bench/compare_pulseaudio.sh"
  exit 0
fi

# ---- the private graph, and what this script adds to it ------------------------------
work=$(mktemp -d "${TMPDIR:-/tmp}/cat-bench-XXXXXXXX")
graph_env=$work/graph.env
crowd_pid=
sink_modules=()
busy=()
finish() {
  set +e
  [ -n "$probe_pid" ] && kill -TERM "$probe_pid" 2>/dev/null && wait "$probe_pid"
  [ ${#busy[@]} -gt 0 ] && kill -TERM "${busy[@]}" 2>/dev/null
  stop_crowd
  stop_idle
  remove_session_tree
  if [ -s "$graph_env" ]; then
    pw-metadata -n settings 0 clock.force-quantum 0 >/dev/null 2>&1
    for m in "${sink_modules[@]}"; do pactl unload-module "$m" 2>/dev/null; done
    "$repo/scripts/pipewire-stop.sh" "$graph_env" >/dev/null
  fi
  remove_work
}
trap finish EXIT
trap 'exit 130' INT TERM

stack_args=()
if [ -n "$stack" ]; then
  scripts/pipewire-stack.sh "$build/stacks/pipewire-$stack" >/dev/null
  stack_args=(--stack "$build/stacks/pipewire-$stack")
fi
scripts/pipewire-start.sh "${stack_args[@]}" "$graph_env" >/dev/null
set -a
# shellcheck disable=SC1090
. "$graph_env"
set +a
daemon=$(awk '$2 == "pipewire" { print $1; exit }' "$CAT_GRAPH_DIR/pids")
mkdir -p "$work/log"

rate=48000
channels=2
record=(pw-record --format f32 --rate "$rate" --channels "$channels" --target '{SERIAL}' -)
capture=("$tap" --capture-app --pid '{PLAYER}')

# ---- --list and capture start, at each client count ----------------------------------
echo "Measuring: clients ${clients[*]}, quanta ${quanta[*]} (a few minutes) ..." >&2
for n in "${clients[@]}"; do
  if ! start_crowd "$n"; then
    note "the crowd of $n players did not start ($(tail -n 1 "$work/log/crowd.stderr"))"
    row "--list wall time, $n client(s)" "crowd did not start" "" "" "" ""
    continue
  fi
  floor_cmd=()
  # At the first count also the floor, and the listing's pieces beside the server, each alone.
  [ "$n" = "${clients[0]}" ] &&
    floor_cmd=(:: "$floor" :: "$split" none :: "$split" icu :: "$split" cgroup :: "$split" proc)
  probe list list --runs "$runs" --budget "$budget" --log "$work/log" \
    :: "$tap" --list :: pw-dump "${floor_cmd[@]}"
  probe start start --runs "$runs" --budget "$budget" --log "$work/log" \
    :: "$tap" --capture-app --pid "$crowd_first" :: pw-dump
  stop_crowd
  check_exits "$list" command=0 "--list at $n clients"
  check_exits "$start" command=0 "capture start at $n clients"

  ours=$(field "$list" command=0 median_ns)
  ref=$(field "$list" command=1 median_ns)
  # One client: the listing's own work beside the connection; from 20 on, its reading of the graph.
  goal="<= 0.6x" mark=$(verdict "$ours <= 0.6 * $ref")
  [ "$n" -ge 20 ] && goal="<= 0.5x" && mark=$(verdict "$ours <= 0.5 * $ref")
  row "--list wall time, $n client(s) ($(field "$list" command=0 runs) runs)" "$(ms "$ours") ms" \
    "$(ms "$ref") ms pw-dump" "$(ratio "$ours" "$ref")" "$goal" "$mark"
  if [ ${#floor_cmd[@]} -gt 0 ]; then
    bare=$(field "$list" command=2 median_ns)
    row "  bare client floor (connect + sync)" "" "$(ms "$bare") ms" "$(ratio "$bare" "$ref")" "" \
      "of pw-dump; --list is $(ratio "$ours" "$bare") the floor"
    none=$(field "$list" command=3 median_ns)
    icu=$(calc %.0f "$(field "$list" command=4 median_ns) - $none")
    cgroup=$(calc %.0f "$(field "$list" command=5 median_ns) - $none")
    proc=$(calc %.0f "$(field "$list" command=6 median_ns) - $none - $cgroup")
    # ICU is opened only for a name that is not ASCII, which the players' are not; the walks
    # run beside the connection, so what the listing adds to the floor is the rest.
    rest=$(calc %.0f "$ours - $bare")
    row "  split: a process of our libraries" "$(ms "$none") ms" "" "" "" "start to exit, doing nothing"
    row "  split: ICU opened, not-ASCII folding" "$(ms "$icu") ms" "" "" "" "each alone, beyond that process"
    row "  split: cgroup walk" "$(ms "$cgroup") ms" "" "" ""
    row "  split: /proc walk" "$(ms "$proc") ms" "" "" "" "the running applications; both walks run beside the connect"
    row "  split: the rest" "$(ms "$rest") ms" "" "" "" "--list - floor: our process, the graph's objects, round trips"
  fi
  factor=""
  [ "$n" -ge 100 ] && factor=1.0
  start_row "$n" "$start" pw-dump "$factor"
done

# ---- --list on a busy machine ---------------------------------------------------------
if [ ${#process_counts[@]} -gt 0 ]; then
  if ! make_session_tree; then
    note "no writable cgroup hierarchy: the busy machine's rows are left out"
  elif ! start_crowd 1; then
    note "the player for the busy machine did not start"
  else
    echo "Measuring: --list with ${process_counts[*]} idle processes ..." >&2
    for n in "${process_counts[@]}"; do
      start_idle "$n"
      total=$(find /proc -maxdepth 1 -name '[0-9]*' | wc -l)
      probe_in "$session_host/cgroup.procs" busy_list list --runs "$runs" --budget "$budget" --log "$work/log" \
        :: "$tap" --list :: pw-dump
      probe outside_list list --runs "$runs" --budget "$budget" --log "$work/log" :: "$tap" --list :: pw-dump
      stop_idle
      check_exits "$busy_list" command=0 "--list with $n idle processes"
      ours=$(field "$busy_list" command=0 median_ns) ref=$(field "$busy_list" command=1 median_ns)
      goal="<= 0.6x" mark=$(verdict "$ours <= 0.6 * $ref")
      [ "$n" -ge 5000 ] && goal="<= 1.0x" && mark=$(verdict "$ours <= 1.0 * $ref")
      row "--list, $total processes on the machine" "$(ms "$ours") ms" "$(ms "$ref") ms pw-dump" \
        "$(ratio "$ours" "$ref")" "$goal" "$mark"
      out=$(field "$outside_list" command=0 median_ns) out_ref=$(field "$outside_list" command=1 median_ns)
      row "  outside a session: every process read" "$(ms "$out") ms" "$(ms "$out_ref") ms pw-dump" \
        "$(ratio "$out" "$out_ref")" "" "no session manager to find its applications by"
    done
    stop_crowd
  fi
  remove_session_tree
fi

# ---- CPU and wake-ups, at each forced quantum -----------------------------------------
# pw-record 1.4 runs as an asynchronous node on its main loop, at the floor of one wake-up a
# cycle that every node pays: against it the goals are that floor, and its CPU.
cpu_factor=0.75 wake_factor=0.6
[ -n "$stack" ] && cpu_factor=1.0 wake_factor=1.05
for q in "${quanta[@]}"; do
  force_quantum "$q"
  probe cpu cpu --seconds "$seconds" --rounds "$cpu_rounds" --warmup 1 --daemon "$daemon" --quantum "$q" --rate "$rate" \
    --channels "$channels" --player "$player" --player-arg --tone --log "$work/log" :: "${capture[@]}" :: "${record[@]}"
  force_quantum 0
  e=$(field "$cpu" reader=0 exit)
  [ "$e" = 0 ] || note "the capture ended with status $e in the CPU run at quantum $q"
  own=$(field "$cpu" reader=0 own_ms_per_s) ref_own=$(field "$cpu" reader=1 own_ms_per_s)
  ours=$(field "$cpu" reader=0 total_ms_per_s) ref=$(field "$cpu" reader=1 total_ms_per_s)
  row "CPU per captured s + daemon, quantum $q" "$(calc %.2f "$ours") ms/s" "$(calc %.2f "$ref") ms/s pw-record" \
    "$(ratio "$ours" "$ref")" "<= ${cpu_factor}x" "$(verdict "$ours <= $cpu_factor * $ref")"
  row "  own process only" "$(calc %.2f "$own") ms/s" "$(calc %.2f "$ref_own") ms/s" "$(ratio "$own" "$ref_own")" "" \
    "daemon alone: $(calc %.2f "$(field "$cpu" baseline daemon_ms_per_s)") ms/s"
  rt=$(field "$cpu" reader=0 realtime_ms_per_s) ref_rt=$(field "$cpu" reader=1 realtime_ms_per_s)
  row "    real-time thread / other threads" "$(calc %.2f "$rt") / $(calc %.2f "$own - $rt") ms/s" \
    "$(calc %.2f "$ref_rt") / $(calc %.2f "$ref_own - $ref_rt") ms/s" "" "" "the data thread is the real-time one"
  row "  daemon beyond its baseline" "$(calc %.2f "$(field "$cpu" reader=0 daemon_extra_ms_per_s)") ms/s" \
    "$(calc %.2f "$(field "$cpu" reader=1 daemon_extra_ms_per_s)") ms/s" "" "" ""
  ours=$(field "$cpu" reader=0 wakeups_per_quantum) ref=$(field "$cpu" reader=1 wakeups_per_quantum)
  row "wake-ups per quantum, quantum $q" "$(calc %.3f "$ours")" "$(calc %.3f "$ref") pw-record" \
    "$(ratio "$ours" "$ref")" "<= ${wake_factor}x" "$(verdict "$ours <= $wake_factor * $ref")"
  ours=$(field "$cpu" reader=0 preemptions_per_quantum) ref=$(field "$cpu" reader=1 preemptions_per_quantum)
  row "  preemptions per quantum" "$(calc %.3f "$ours")" "$(calc %.3f "$ref")" "" "" "depend on the machine's load"
done

# ---- two applications in one capture, against one ---------------------------------------
# Two players; the capture of both (--add-pid) against the capture of one, in the same rounds.
probe two_apps cpu --seconds "$seconds" --rounds "$cpu_rounds" --warmup 1 --daemon "$daemon" --quantum 1024 \
  --rate "$rate" --channels "$channels" --player "$player" --player-arg --tone --players 2 --log "$work/log" \
  :: "$tap" --capture-app --pid '{PLAYER}' --add-pid '{PLAYER2}' :: "${capture[@]}"
e=$(field "$two_apps" reader=0 exit)
[ "$e" = 0 ] || note "the capture of two applications ended with status $e"
ours=$(field "$two_apps" reader=0 total_ms_per_s) ref=$(field "$two_apps" reader=1 total_ms_per_s)
row "CPU per captured s + daemon, two apps" "$(calc %.2f "$ours") ms/s" "$(calc %.2f "$ref") ms/s one app" \
  "$(ratio "$ours" "$ref")" "<= 1.1x" "$(verdict "$ours <= 1.1 * $ref")"

# ---- xruns with a reader that falls behind and every core busy --------------------------
# xrun_window COMMAND...: one recorder's window; appends pw_xruns' line to the file named by
# xruns_log. The recorder's standard input stays open (fd 7) and its output goes to a reader
# that takes 4 KiB every 50 ms, a fifth of the stream.
xrun_window() {
  local counter reader recorder
  "$xruns_bin" >>"$xruns_log" 2>/dev/null &
  counter=$!
  sleep 0.3
  rm -f "$work/slow.fifo"
  mkfifo "$work/slow.fifo"
  (while dd bs=4096 count=1 status=none of=/dev/null; do sleep 0.05; done) <"$work/slow.fifo" &
  reader=$!
  "$@" <&7 >"$work/slow.fifo" 2>/dev/null &
  recorder=$!
  sleep "$seconds"
  kill -TERM "$counter" 2>/dev/null
  wait "$counter" || true
  kill -TERM "$recorder" 2>/dev/null
  wait "$recorder" || true
  kill -TERM "$reader" 2>/dev/null
  wait "$reader" 2>/dev/null || true
}
# sum_field FILE LINE_FROM STEP KEY: KEY summed over every STEP-th line from LINE_FROM.
sum_field() { awk -v from="$2" -v step="$3" -v key="$4" 'NR >= from && (NR - from) % step == 0 {
  for (i = 1; i <= NF; i++) { split($i, kv, "="); if (kv[1] == key) s += kv[2] } } END { print s + 0 }' "$1"; }
rm -f "$work/player.in"
mkfifo "$work/player.in"
exec 7<>"$work/player.in"
"$player" --tone <&7 >"$work/player.out" 2>/dev/null &
xrun_player=$!
for _ in $(seq 100); do grep -qs '^ready' "$work/player.out" && break; sleep 0.05; done
read -r _ xrun_pid xrun_serial <"$work/player.out"
for _ in $(seq "$(nproc)"); do
  (while :; do :; done) &
  busy+=($!)
done
xruns_log=$work/xruns.log
: >"$xruns_log"
for _ in $(seq "$cpu_rounds"); do
  xrun_window "$tap" --capture-app --pid "$xrun_pid"
  xrun_window pw-record --format f32 --rate "$rate" --channels "$channels" --target "$xrun_serial" -
done
kill -TERM "${busy[@]}" "$xrun_player" 2>/dev/null
wait "${busy[@]}" "$xrun_player" 2>/dev/null || true
busy=()
exec 7>&-
ours=$(sum_field "$xruns_log" 1 2 xruns) ref=$(sum_field "$xruns_log" 2 2 xruns)
row "graph xruns, slow reader + all cores busy" "$ours" "$ref pw-record" "" "<= pw-record" \
  "$(verdict "$ours <= $ref") ($(sum_field "$xruns_log" 1 2 cycles) / $(sum_field "$xruns_log" 2 2 cycles) cycles)"
row "  late followers" "$(sum_field "$xruns_log" 1 2 late)" "$(sum_field "$xruns_log" 2 2 late)" "" "" \
  "nodes unfinished when the next cycle began (in the cycles the profiler sampled)"

# ---- 16 kHz mono, at the graph's own quantum -------------------------------------------
# Speech recognition's format. The player plays 12 kHz, which a 16 kHz stream cannot carry,
# beside 1 kHz: what is heard at 4 kHz is 12 kHz folded back, the alias rejection is how far
# below the 1 kHz tone it lies.
speech_rows "16 kHz mono" 1.0 pw-record "$player" "pw-record at resample.quality 8" :: "$tap" --capture-app --pid '{PLAYER}' --rate 16000 --channels 1 \
  :: pw-record --format f32 --rate 16000 --channels 1 --target '{SERIAL}' - \
  :: pw-record -P '{ resample.quality = 8 }' --format f32 --rate 16000 --channels 1 --target '{SERIAL}' -

# ---- click latency and stop latency, at the graph's own quantum -----------------------
probe click click --count 20 --interval-ms 250 --player "$player" --log "$work/log" \
  :: "${capture[@]}" :: "${record[@]}"
probe stop_eof stop --runs "$stop_runs" --how eof --player "$player" --log "$work/log" :: "${capture[@]}"
probe stop_term stop --runs "$stop_runs" --how term --player "$player" --log "$work/log" :: "${capture[@]}"
probe stop_ref stop --runs "$stop_runs" --how term --player "$player" --log "$work/log" :: "${record[@]}"

quantum=$(field "$click" quantum= quantum)
quantum_ms=$(calc %.2f "$quantum * 1000 / $rate")
ours=$(field "$click" reader=0 median_ns) ref=$(field "$click" reader=1 median_ns)
row "click to first byte, median" "$(ms "$ours") ms" "$(ms "$ref") ms pw-record" "$(ratio "$ours" "$ref")" \
  "<= 2 quanta" "$(verdict "$ours <= 2e6 * $quantum_ms") ($(calc %.2f "$ours / 1e6 / $quantum_ms") quanta)"
row "  worst; clicks heard of $(field "$click" quantum= clicks)" \
  "$(ms "$(field "$click" reader=0 max_ns)") ms; $(field "$click" reader=0 detected)" \
  "$(ms "$(field "$click" reader=1 max_ns)") ms; $(field "$click" reader=1 detected)" "" "" ""
stop_rows pw-record

# ---- the table ------------------------------------------------------------------------
echo
echo "corvanelle-audio-tap against PipeWire's tools ($(pipewire --version 2>/dev/null | sed -n 's/.*libpipewire \([0-9.]*\).*/libpipewire \1/p' | head -n 1))"
echo "private graph at $rate Hz; click and stop at the graph's quantum, $quantum frames = $quantum_ms ms"
echo
print_table
exit 0
