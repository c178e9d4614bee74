# The PulseAudio run of bench/compare_with_reference.sh (--server pulseaudio), read by it
# once its options are parsed, the program is built and its helpers are defined. It starts
# one private PulseAudio server (scripts/pulse-start.sh), whose runtime folder holds no
# PipeWire socket, so that the program picks its PulseAudio backend as it would on a
# PulseAudio machine, and measures it next to PulseAudio's own tools:
#   --list wall time     fork to exit, stdout read through a pipe, median of the rounds,
#                        against `pactl list` (everything the server lists, in one
#                        connection: clients, sink inputs and sources among it), with N
#                        players (bench/tools/pulse_player, one stream each)
#   capture start        --capture-app --pid <one of the players>, fork to the "capturing"
#                        status line on stderr, against `pactl list`'s wall time; the
#                        players have played 2.5 s before the first run
#   CPU per captured s   the player plays a tone alone (the baseline of the pulseaudio
#                        daemon's CPU); then --capture-app --pid <player>, the same with
#                        --mute, and parec --monitor-stream <its sink input>, each alone; then
#                        the same for --capture-device --device-id test-mic against parec -d
#                        test-mic, the player feeding test-mic-feed: each recorder's own CPU
#                        plus the daemon's beyond the baseline, per second of audio
#                        delivered, every thread's run time from /proc/PID/task/*/schedstat
#   click to first byte  the player clicks 20 times; from the time the server plays the
#                        click (the player's write time plus its stream latency then) to its
#                        first loud sample on the recorder's stdout, against parec
#                        --monitor-stream on the player's stream; each with a player of its own,
#                        the recorder started 2.5 s after it (its sink holds little ahead by
#                        then: the program records its monitor); and the program's again with
#                        the recorder started at once (the sink renders the new stream far
#                        ahead: the program moves it)
#   audio delivered      a capture stopped by closing stdin 2 s after its "capturing" line,
#                        the player playing its tone: what it wrote, in seconds of audio,
#                        median of the runs, per mode; and how much of it carries the tone
#                        (10 ms windows with sound), the least of the runs against the goal
#   stop latency         closing stdin / SIGTERM to process exit, while capturing
# Every parec records float32le stereo at 48000 Hz with --latency-msec=20.
# shellcheck shell=bash

read -r -a pulse_clients <<<"${BENCH_PULSE_CLIENTS:-1 20}"
pulse_player=$build/bench/tools/pulse_player
work=$(mktemp -d "${TMPDIR:-/tmp}/cat-bench-XXXXXXXX")
pulse_env=$work/pulse.env
crowd_pids=()
finish_pulse() {
  set +e
  [ -n "$probe_pid" ] && kill -TERM "$probe_pid" 2>/dev/null && wait "$probe_pid"
  stop_pulse_crowd
  [ -s "$pulse_env" ] && "$repo/scripts/pulse-stop.sh" "$pulse_env" >/dev/null
  remove_work
}
trap finish_pulse EXIT
trap 'exit 130' INT TERM

# start_pulse_crowd N: N players, each its own process and stream; crowd_first is one's pid.
# They read a fifo that this script holds open, so they play until it is closed.
start_pulse_crowd() {
  rm -f "$work/hold"
  mkfifo "$work/hold"
  exec 3<>"$work/hold"
  local i
  # No "ready" line of the last crowd may be read as this one's (see start_crowd).
  rm -f "$work"/crowd*.out
  for ((i = 0; i < $1; i++)); do
    "$pulse_player" <"$work/hold" 3>&- >"$work/crowd$i.out" 2>>"$work/log/crowd.stderr" &
    crowd_pids+=($!)
  done
  for ((i = 0; i < $1; i++)); do
    local deadline=$((SECONDS + 20))
    until grep -qs '^ready' "$work/crowd$i.out"; do
      [ $SECONDS -lt $deadline ] && kill -0 "${crowd_pids[$i]}" 2>/dev/null || return 1
      sleep 0.05
    done
  done
  crowd_first=${crowd_pids[0]}
}

stop_pulse_crowd() {
  [ ${#crowd_pids[@]} -gt 0 ] || return 0
  exec 3>&-
  local pid
  for pid in "${crowd_pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  crowd_pids=()
}

scripts/pulse-start.sh "$pulse_env" >/dev/null
set -a
# shellcheck disable=SC1090
. "$pulse_env"
set +a
# Nothing may lead the program to a PipeWire server: the env file's runtime folder holds only
# the private PulseAudio server's socket.
unset PIPEWIRE_REMOTE
daemon=$(awk '$2 == "pulseaudio" { print $1; exit }' "$CAT_PULSE_DIR/pids")
mkdir -p "$work/log"

rate=48000
channels=2
parec_args=(parec --latency-msec=20 --format=float32le --rate="$rate" --channels="$channels")
monitor=("${parec_args[@]}" --monitor-stream '{SERIAL}')
capture=("$tap" --capture-app --pid '{PLAYER}')
muted=("$tap" --capture-app --pid '{PLAYER}' --mute)
device=("$tap" --capture-device --device-id test-mic)
feed=(--player-arg --device --player-arg test-mic-feed)

# ---- --list and capture start, at each player count -----------------------------------
echo "Measuring on PulseAudio: players ${pulse_clients[*]} (a few minutes) ..." >&2
for n in "${pulse_clients[@]}"; do
  if ! start_pulse_crowd "$n"; then
    stop_pulse_crowd
    note "the $n players did not start ($(tail -n 1 "$work/log/crowd.stderr" 2>/dev/null))"
    row "--list wall time, $n client(s)" "players did not start" "" "" "" ""
    continue
  fi
  # Players that have played a while, as the click and 2 s rows have them: a sink that has
  # just woken renders a new stream far ahead, and a capture then moves it (a slower start).
  sleep 2.5
  probe list list --runs "$runs" --budget "$budget" --log "$work/log" :: "$tap" --list :: pactl list
  probe start start --runs "$runs" --budget "$budget" --log "$work/log" \
    :: "$tap" --capture-app --pid "$crowd_first" :: pactl list
  stop_pulse_crowd
  check_exits "$list" command=0 "--list at $n players"
  check_exits "$start" command=0 "capture start at $n players"
  ours=$(field "$list" command=0 median_ns) ref=$(field "$list" command=1 median_ns)
  row "--list wall time, $n client(s) ($(field "$list" command=0 runs) runs)" "$(ms "$ours") ms" \
    "$(ms "$ref") ms pactl list" "$(ratio "$ours" "$ref")" "<= 1.1x" "$(verdict "$ours <= 1.1 * $ref")"
  start_row "$n" "$start" "pactl list" 1.5
done

# ---- CPU per captured second: application (unmuted and muted), then the device --------
# bench_probe's --quantum only scales its wake-up figures, which this run does not show.
probe cpu_app cpu --seconds "$seconds" --rounds "$cpu_rounds" --warmup 1 --daemon "$daemon" --quantum 1024 \
  --rate "$rate" --channels "$channels" --player "$pulse_player" --player-arg --tone --log "$work/log" \
  :: "${capture[@]}" :: "${muted[@]}" :: "${monitor[@]}"
probe cpu_dev cpu --seconds "$seconds" --rounds "$cpu_rounds" --warmup 1 --daemon "$daemon" --quantum 1024 \
  --rate "$rate" --channels "$channels" --player "$pulse_player" --player-arg --tone "${feed[@]}" \
  --log "$work/log" :: "${device[@]}" :: "${parec_args[@]}" -d test-mic
cpu_row() {  # cpu_row LABEL TEXT OURS REF REF_NAME FACTOR
  local e ours ref own ref_own
  e=$(field "$2" "reader=$3" exit)
  [ "$e" = 0 ] || note "the recorder ended with status $e in the CPU run ($1)"
  ours=$(field "$2" "reader=$3" total_ms_per_s) ref=$(field "$2" "reader=$4" total_ms_per_s)
  own=$(field "$2" "reader=$3" own_ms_per_s) ref_own=$(field "$2" "reader=$4" own_ms_per_s)
  row "CPU per captured s + daemon, $1" "$(calc %.2f "$ours") ms/s" "$(calc %.2f "$ref") ms/s $5" \
    "$(ratio "$ours" "$ref")" "<= ${6}x" "$(verdict "$ours <= $6 * $ref")"
  row "  own process only" "$(calc %.2f "$own") ms/s" "$(calc %.2f "$ref_own") ms/s" "$(ratio "$own" "$ref_own")" "" \
    "daemon alone: $(calc %.2f "$(field "$2" baseline daemon_ms_per_s)") ms/s"
}
cpu_row "app" "$cpu_app" 0 2 "parec monitor" 1.5
cpu_row "app --mute" "$cpu_app" 1 2 "parec monitor" 1.0
cpu_row "device" "$cpu_dev" 0 1 "parec -d" 1.0

# ---- 16 kHz mono (see speech_rows) --------------------------------------------------------
speech_parec=(parec --latency-msec=20 --format=float32le --rate=16000 --channels=1 --monitor-stream '{SERIAL}')
speech_rows "16 kHz mono, app" 1.5 "parec monitor" "$pulse_player" :: "${capture[@]}" --rate 16000 --channels 1 :: "${speech_parec[@]}"
speech_rows "16 kHz mono, app --mute" 1.5 "parec monitor" "$pulse_player" :: "${muted[@]}" --rate 16000 --channels 1 :: "${speech_parec[@]}"

# ---- click, audio delivered, stop ------------------------------------------------------
# The player plays its faint tone (below the click threshold) under the clicks: a stream of
# exact zeros gave parec --monitor-stream nothing to read.
# Each recorder alone, with a player of its own: the program moves the player's stream when
# it taps it, and parec --monitor-stream started at that moment got nothing.
probe click click --count 20 --interval-ms 250 --settle-ms 2500 --player "$pulse_player" --player-arg --tone \
  --log "$work/log" :: "${capture[@]}"
probe click_ref click --count 20 --interval-ms 250 --settle-ms 2500 --player "$pulse_player" --player-arg --tone \
  --log "$work/log" :: "${monitor[@]}"
probe click_new click --count 20 --interval-ms 250 --player "$pulse_player" --player-arg --tone --log "$work/log" \
  :: "${capture[@]}"
ours=$(field "$click" reader=0 median_ns) ref=$(field "$click_ref" reader=0 median_ns)
row "click to first byte, median" "$(ms "$ours") ms" "$(ms "$ref") ms parec monitor" "$(ratio "$ours" "$ref")" \
  "<= 10 ms" "$(verdict "$ours <= 10000000")"
row "  worst; clicks heard of $(field "$click" quantum= clicks) / $(field "$click_ref" quantum= clicks)" \
  "$(ms "$(field "$click" reader=0 max_ns)") ms; $(field "$click" reader=0 detected)" \
  "$(ms "$(field "$click_ref" reader=0 max_ns)") ms; $(field "$click_ref" reader=0 detected)" "" "" ""
new=$(field "$click_new" reader=0 median_ns)
row "  a stream just started (moved), median / worst" "$(ms "$new") / $(ms "$(field "$click_new" reader=0 max_ns)") ms" \
  "" "" "<= 10 ms" "$(verdict "$new <= 10000000")"

deliver_row() {  # deliver_row LABEL PLAYER_ARGS... :: CAPTURE...
  local label=$1 player_args=() got least goal_ns
  shift
  while [ "$1" != :: ]; do player_args+=("$1"); shift; done
  probe got deliver --seconds 2 --runs "$stop_runs" --rate "$rate" --channels "$channels" \
    --player "$pulse_player" "${player_args[@]}" --log "$work/log" "$@"
  check_exits "$got" deliver "the 2 s capture ($label)"
  least=$(field "$got" deliver heard_min_ns)
  goal_ns=$((2000000000 - 50000000))
  row "audio in a 2 s capture, $label" "$(calc %.3f "$(field "$got" deliver median_ns) / 1e9") s, tone $(calc %.3f "$(field "$got" deliver heard_median_ns) / 1e9") s (least $(calc %.3f "$least / 1e9"))" \
    "" "" "tone >= 1.950 s" "$(verdict "$least >= $goal_ns")"
}
deliver_row "app" --player-arg --tone :: "${capture[@]}"
deliver_row "app --mute" --player-arg --tone :: "${muted[@]}"
deliver_row "loopback" --player-arg --tone :: "$tap" --capture-loopback
deliver_row "device" --player-arg --tone "${feed[@]}" :: "${device[@]}"

probe stop_eof stop --runs "$stop_runs" --how eof --player "$pulse_player" --log "$work/log" :: "${capture[@]}"
probe stop_term stop --runs "$stop_runs" --how term --player "$pulse_player" --log "$work/log" :: "${capture[@]}"
probe stop_ref stop --runs "$stop_runs" --how term --player "$pulse_player" --log "$work/log" :: "${monitor[@]}"
stop_rows parec

# ---- the table ------------------------------------------------------------------------
echo
echo "corvanelle-audio-tap against PulseAudio's tools (PulseAudio $(pulseaudio --version | awk '{ print $2 }'))"
echo "private server at $rate Hz; parec at --latency-msec=20; players ask for 20 ms of buffer"
echo
echo "PulseAudio"
print_table
