#!/usr/bin/env bash
# Measures corvanelle-audio-tap side by side with PipeWire's own tools, in one run, and
# prints one table of figures and ratios. It is a measurement, not a test: it always exits
# 0 once the figures are in, whatever they are.
#
#   bench/compare_with_reference.sh [--running] [--seconds N] [--runs N]
#
#   --running    measure on the PipeWire session this shell reaches instead of starting a
#                private graph (scripts/graph-start.sh); the player then plays on its
#                default sink
#   --seconds N  length of the CPU measurement (default 10)
#   --runs N     runs of each timed start (--list, pw-dump) and of each stop (default 30 / 10)
#
# BENCH_BUILD_DIR names the build folder (default build-bench). The figures:
#   CPU per captured second  --capture-app --pid <player> and pw-record on the sink's monitor
#                            (the same stream) record at the same time; each one's CPU time
#                            (all threads) over N seconds after a second of warm-up,
#                            divided by the seconds of audio it delivered
#   click to first byte      the player plays silence and then clicks, 20 times; the time
#                            from the start of the graph cycle that carried the click to
#                            the arrival of the first loud sample on each reader's stdout
#   --list wall time         fork to exit, stdout read through a pipe, against pw-dump and
#                            against the cheapest PipeWire client (connect, one round trip)
#   stop latency             closing stdin / SIGTERM to process exit, while capturing
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

use_running=0
seconds=10
runs=30
stop_runs=10
while [ $# -gt 0 ]; do
  case $1 in
    --running) use_running=1 ;;
    --seconds) seconds=$2; shift ;;
    --runs) runs=$2; stop_runs=$2; shift ;;
    *) echo "usage: $0 [--running] [--seconds N] [--runs N]" >&2; exit 64 ;;
  esac
  shift
done

build=${BENCH_BUILD_DIR:-build-bench}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target corvanelle-audio-tap bench_probe click_player pw_connect_floor >/dev/null
build=$(cd "$build" && pwd)
tap=$build/src/corvanelle-audio-tap
probe=$build/bench/tools/bench_probe
player=$build/bench/tools/click_player
floor=$build/bench/tools/pw_connect_floor

work=$(mktemp -d "${TMPDIR:-/tmp}/cat-bench-XXXXXXXX")
graph_env=
finish() {
  set +e
  [ -n "$graph_env" ] && "$repo/scripts/graph-stop.sh" "$graph_env" >/dev/null
  rm -rf -- "$work"
}
trap finish EXIT
trap 'exit 130' INT TERM

if [ "$use_running" -eq 0 ]; then
  graph_env=$work/graph.env
  scripts/graph-start.sh "$graph_env" >/dev/null
  set -a
  # shellcheck disable=SC1090
  . "$graph_env"
  set +a
fi

# pw-record records the monitor of the sink the player plays on: the same stream.
sink=$(pw-metadata -n default 0 default.audio.sink 2>/dev/null | sed -n "s/.*value:'{\"name\":\"\([^\"]*\)\"}'.*/\1/p" | head -n 1)
sink=${sink:-test-speakers}
rate=48000
channels=2
bytes_per_second=$((rate * channels * 4))
record=(pw-record --format f32 --rate "$rate" --channels "$channels" -P stream.capture.sink=true --target "$sink" -)
capture=("$tap" --capture-app --pid '{PLAYER}')
mkdir -p "$work/log"

echo "Measuring (about $((seconds + 40)) s) ..." >&2
cpu=$("$probe" cpu --seconds "$seconds" --warmup 1 --player "$player" --player-arg --tone --log "$work/log" \
  :: "${capture[@]}" :: "${record[@]}")
click=$("$probe" click --count 20 --interval-ms 250 --player "$player" --log "$work/log" \
  :: "${capture[@]}" :: "${record[@]}")
list=$("$probe" list --runs "$runs" :: "$tap" --list :: pw-dump :: "$floor")
stop_eof=$("$probe" stop --runs "$stop_runs" --how eof --player "$player" --log "$work/log" :: "${capture[@]}")
stop_term=$("$probe" stop --runs "$stop_runs" --how term --player "$player" --log "$work/log" :: "${capture[@]}")
stop_ref=$("$probe" stop --runs "$stop_runs" --how term --player "$player" --log "$work/log" :: "${record[@]}")

# field TEXT SELECTOR KEY: the value of KEY on the line of TEXT that holds SELECTOR.
field() { grep -F -- "$2" <<<"$1" | head -n 1 | tr ' ' '\n' | sed -n "s/^$3=//p"; }
calc() { awk "BEGIN { printf \"$1\", $2 }"; }

cpu_ours=$(calc %.2f "$(field "$cpu" reader=0 cpu_ns) / 1e6 / ($(field "$cpu" reader=0 bytes) / $bytes_per_second)")
cpu_ref=$(calc %.2f "$(field "$cpu" reader=1 cpu_ns) / 1e6 / ($(field "$cpu" reader=1 bytes) / $bytes_per_second)")
life_ours=$(calc %.2f "$(field "$cpu" reader=0 life_cpu_ns) / 1e6 / ($(field "$cpu" reader=0 life_bytes) / $bytes_per_second)")
life_ref=$(calc %.2f "$(field "$cpu" reader=1 life_cpu_ns) / 1e6 / ($(field "$cpu" reader=1 life_bytes) / $bytes_per_second)")
quantum=$(field "$click" quantum= quantum)
quantum_ms=$(calc %.2f "$quantum * 1000 / $rate")
click_ours=$(calc %.2f "$(field "$click" reader=0 median_ns) / 1e6")
click_ours_max=$(calc %.2f "$(field "$click" reader=0 max_ns) / 1e6")
click_ref=$(calc %.2f "$(field "$click" reader=1 median_ns) / 1e6")
click_ref_max=$(calc %.2f "$(field "$click" reader=1 max_ns) / 1e6")
list_ours=$(calc %.1f "$(field "$list" command=0 median_ns) / 1e6")
list_ref=$(calc %.1f "$(field "$list" command=1 median_ns) / 1e6")
list_floor=$(calc %.1f "$(field "$list" command=2 median_ns) / 1e6")
eof_med=$(calc %.1f "$(field "$stop_eof" how= median_ns) / 1e6")
eof_max=$(calc %.1f "$(field "$stop_eof" how= max_ns) / 1e6")
term_med=$(calc %.1f "$(field "$stop_term" how= median_ns) / 1e6")
term_max=$(calc %.1f "$(field "$stop_term" how= max_ns) / 1e6")
ref_term_med=$(calc %.1f "$(field "$stop_ref" how= median_ns) / 1e6")
ref_term_max=$(calc %.1f "$(field "$stop_ref" how= max_ns) / 1e6")

verdict() { awk "BEGIN { print (($1) ? \"within\" : \"MISSES\") }"; }
row() { printf '%-34s %-22s %-30s %-8s %-12s %s\n' "$@"; }

echo
echo "corvanelle-audio-tap against PipeWire's tools ($(pipewire --version 2>/dev/null | sed -n 's/.*libpipewire \([0-9.]*\).*/libpipewire \1/p' | head -n 1))"
echo "graph: $([ "$use_running" -eq 1 ] && echo "the running session" || echo "private test graph"), sink $sink, quantum $quantum frames = $quantum_ms ms at $rate Hz"
echo
row "figure" "corvanelle-audio-tap" "reference" "ratio" "goal" ""
row "CPU per captured second, ${seconds} s" "$cpu_ours ms/s" "$cpu_ref ms/s pw-record" \
  "$(calc %.2fx "$cpu_ours / $cpu_ref")" "<= 1.0x" "$(verdict "$cpu_ours <= $cpu_ref")"
row "  whole life (start + stop too)" "$life_ours ms/s" "$life_ref ms/s pw-record" \
  "$(calc %.2fx "$life_ours / $life_ref")" "" ""
row "click to first byte, median" "$click_ours ms" "$click_ref ms pw-record" \
  "$(calc %.2fx "$click_ours / $click_ref")" "<= 2 quanta" \
  "$(verdict "$click_ours <= 2 * $quantum_ms") ($(calc %.2f "$click_ours / $quantum_ms") quanta)"
row "  worst; clicks heard of $(field "$click" quantum= clicks)" "$click_ours_max ms; $(field "$click" reader=0 detected)" \
  "$click_ref_max ms; $(field "$click" reader=1 detected)" "" "" ""
row "--list wall time, median of $runs" "$list_ours ms" "$list_ref ms pw-dump" \
  "$(calc %.2fx "$list_ours / $list_ref")" "<= 0.5x" "$(verdict "$list_ours <= 0.5 * $list_ref")"
row "  bare PipeWire client (floor)" "" "$list_floor ms connect+sync" \
  "$(calc %.2fx "$list_floor / $list_ref")" "" "of pw-dump"
row "stop on stdin EOF, median / max" "$eof_med / $eof_max ms" "(pw-record ignores stdin)" "" "<= 100 ms" \
  "$(verdict "$eof_max <= 100")"
row "stop on SIGTERM, median / max" "$term_med / $term_max ms" "$ref_term_med / $ref_term_max ms pw-record" \
  "$(calc %.2fx "$term_med / $ref_term_med")" "<= 100 ms" "$(verdict "$term_max <= 100")"

bad=$(field "$cpu" reader=0 exit)
[ "$bad" = 0 ] || echo "note: the capture ended with status $bad in the CPU run" >&2
for s in "$stop_eof" "$stop_term"; do
  n=$(field "$s" how= nonzero_exits)
  [ "$n" = 0 ] || echo "note: $n stop runs ended with a non-zero status" >&2
done
n=$(field "$list" command=0 nonzero_exits)
[ "$n" = 0 ] || echo "note: $n --list runs ended with a non-zero status" >&2
exit 0
