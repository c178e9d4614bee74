#!/usr/bin/env bash
# Runs the examples of README.md and checks what they made.
#
# Every fenced block whose opening line is "```sh example CHECK..." is one example. Each runs
# with bash -eu -o pipefail in an empty folder of its own, against a private PipeWire graph
# (scripts/graph-start.sh) whose virtual microphone is fed with a tone, with the built program
# first on PATH, no standard input and a time limit; what it prints goes to stdout.txt in its
# folder. Then the checks of its opening line run, in that folder:
#   wav=FILE:RATE:CHANNELS[:HZ]      a sound file (sox) of that rate and channel count, at
#                                    least 1.5 s long, not silent and, given HZ, a tone of
#                                    about that frequency (which a wrong rate would shift)
#   ffprobe=FILE:RATE:CHANNELS[:HZ]  the same, read with ffprobe and ffmpeg
#   json=FILE                   a JSON document whose "available" is true
#   grep=FILE:TEXT              FILE holds TEXT (no white space in TEXT)
# After each example no process it started may be left, nor a private tap sink in the graph.
#
# Usage: scripts/readme-examples.sh
#   README_EXAMPLES_BUILD_DIR  build folder (default build)
#   README_EXAMPLES_FILE       the file whose examples run (default README.md)
# Runs as root or as a user with sudo; installs the few Debian packages the examples need
# beyond scripts/install-deps.sh (ffmpeg). Exit status 0 when every example passed.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
build=${README_EXAMPLES_BUILD_DIR:-build}

# Only the examples need these, and ffmpeg is heavy: they stay out of install-deps.sh.
optional_packages=(ffmpeg)
missing=()
for p in "${optional_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  install_missing() { DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null; }
  # The package lists scripts/install-deps.sh fetched usually do; refresh them only if not.
  install_missing 2>/dev/null || { $sudo apt-get update -qq && install_missing; }
fi
for tool in sox soxi ffmpeg ffprobe pw-play paplay pw-cli; do
  command -v "$tool" >/dev/null || { echo "readme-examples: $tool is missing" >&2; exit 69; }
done

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" -j "$(nproc)" --target corvanelle-audio-tap >/dev/null
tool_dir=$(cd "$build/src" && pwd)

work=$(mktemp -d "${TMPDIR:-/tmp}/cat-readme-XXXXXXXX")
graph_env=$work/graph.env
feeder=
example_group=
finish() {
  set +e
  [ -n "$example_group" ] && kill -KILL -- "-$example_group" 2>/dev/null
  if [ -n "$feeder" ]; then
    kill "$feeder" 2>/dev/null
    wait "$feeder" 2>/dev/null
  fi
  [ -f "$graph_env" ] && "$repo/scripts/graph-stop.sh" "$graph_env" >/dev/null
  rm -rf -- "$work"
}
trap finish EXIT
trap 'exit 130' INT TERM

scripts/graph-start.sh "$graph_env" >/dev/null
set -a
# shellcheck disable=SC1090
. "$graph_env"
set +a

# The virtual microphone hears a tone for as long as the examples run.
sox -n -r 48000 -c 1 "$work/mic-tone.wav" synth 300 sine 330 vol 0.3
pw-play --target test-mic-feed "$work/mic-tone.wav" </dev/null >"$work/feeder.log" 2>&1 &
feeder=$!

# Split the README into blocks/N.sh, blocks/N.checks and blocks/N.line (where it starts).
readme=${README_EXAMPLES_FILE:-README.md}
mkdir "$work/blocks"
awk -v dir="$work/blocks" '
  /^```sh example/ { n++; inside = 1; checks = $0; sub(/^```sh example[ \t]*/, "", checks);
                     print checks > (dir "/" n ".checks"); print NR > (dir "/" n ".line");
                     printf "" > (dir "/" n ".sh"); next }
  inside && /^```[ \t]*$/ { inside = 0; next }
  inside { print > (dir "/" n ".sh") }
' "$readme"
count=$(find "$work/blocks" -name '*.sh' | wc -l)
[ "$count" -gt 0 ] || { echo "readme-examples: $readme has no sh example blocks" >&2; exit 1; }

problems=()  # what the current example got wrong

at_least() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a + 0 >= b + 0) }'; }

# The tone's frequency in the first channel, as sox estimates it from a WAV stream on stdin,
# against HZ (5 %).
check_tone() {  # FILE HZ < WAV
  local file=$1 hz=$2 got
  got=$(sox -t wav - -n remix 1 stat 2>&1 | awk '/^Rough +frequency/ { print $3 }')
  awk -v a="${got:-0}" -v b="$hz" 'BEGIN { exit !(a >= b * 0.95 && a <= b * 1.05) }' ||
    problems+=("$file: a tone of ${got:-?} Hz, not $hz Hz")
}

check_wav() {  # FILE RATE CHANNELS [HZ]
  local file=$1 rate=$2 channels=$3 hz=${4:-} got_rate got_channels seconds rms
  [ -s "$file" ] || { problems+=("$file is missing or empty"); return; }
  got_rate=$(soxi -r "$file" 2>/dev/null) || { problems+=("$file is not a sound file"); return; }
  got_channels=$(soxi -c "$file")
  seconds=$(soxi -D "$file")
  rms=$(sox "$file" -n stat 2>&1 | awk '/^RMS +amplitude/ { print $3 }')
  [ "$got_rate" = "$rate" ] || problems+=("$file: rate $got_rate, not $rate")
  [ "$got_channels" = "$channels" ] || problems+=("$file: $got_channels channels, not $channels")
  at_least "$seconds" 1.5 || problems+=("$file: only $seconds s long")
  at_least "${rms:-0}" 0.05 || problems+=("$file: silent (RMS amplitude ${rms:-?})")
  [ -z "$hz" ] || check_tone "$file" "$hz" < <(sox "$file" -t wav -)
}

check_ffprobe() {  # FILE RATE CHANNELS [HZ]
  local file=$1 rate=$2 channels=$3 hz=${4:-} info got_rate got_channels seconds mean
  [ -s "$file" ] || { problems+=("$file is missing or empty"); return; }
  info=$(ffprobe -v error -select_streams a:0 -show_entries stream=sample_rate,channels:format=duration \
    -of default=noprint_wrappers=1 "$file") || { problems+=("ffprobe cannot read $file"); return; }
  got_rate=$(sed -n 's/^sample_rate=//p' <<<"$info")
  got_channels=$(sed -n 's/^channels=//p' <<<"$info")
  seconds=$(sed -n 's/^duration=//p' <<<"$info")
  mean=$(ffmpeg -hide_banner -nostdin -i "$file" -af volumedetect -f null - 2>&1 |
    sed -n 's/.*mean_volume: \(-\{0,1\}[0-9.]*\) dB.*/\1/p')
  [ "$got_rate" = "$rate" ] || problems+=("$file: rate $got_rate, not $rate")
  [ "$got_channels" = "$channels" ] || problems+=("$file: $got_channels channels, not $channels")
  at_least "${seconds:-0}" 1.5 || problems+=("$file: only ${seconds:-?} s long")
  at_least "${mean:--999}" -40 || problems+=("$file: silent (mean volume ${mean:-?} dB)")
  [ -z "$hz" ] || check_tone "$file" "$hz" < <(ffmpeg -loglevel error -nostdin -i "$file" -f wav -)
}

check_json() {  # FILE
  local file=$1
  [ -s "$file" ] || { problems+=("$file is missing or empty"); return; }
  if command -v python3 >/dev/null; then
    python3 -c 'import json, sys; assert json.load(open(sys.argv[1]))["available"] is True' "$file" 2>/dev/null ||
      problems+=("$file is not a listing document")
  else
    grep -q '^{"available":true,' "$file" || problems+=("$file is not a listing document")
  fi
}

check_grep() {  # FILE TEXT
  [ -f "$1" ] || { problems+=("$1 is missing"); return; }
  grep -qF -- "$2" "$1" || problems+=("$1 does not hold $2")
}

# No tap sink of ours may be left once an example's processes are gone.
tap_sinks() { pw-cli ls Node 2>/dev/null | grep -c 'CorvanellePRO-Tap-' || true; }

failed=0
for n in $(seq 1 "$count"); do
  dir=$work/example-$n
  mkdir "$dir"
  title="$readme line $(cat "$work/blocks/$n.line"): $(grep -m 1 -v '^[[:space:]]*$' "$work/blocks/$n.sh" | cut -c1-60)"
  problems=()
  started=$(date +%s%N)
  # A session of its own, so that whatever the example leaves running can be stopped.
  (cd "$dir" && PATH="$tool_dir:$PATH" exec setsid timeout 40 bash -eu -o pipefail "$work/blocks/$n.sh") \
    </dev/null >"$dir/stdout.txt" 2>"$dir/stderr.txt" &
  example_group=$!
  status=0
  wait "$example_group" || status=$?
  # A sleep that fed a stopped capture may outlive its block; anything else must be gone
  # within three seconds (a player the block has just sent SIGTERM may take a moment).
  for _ in $(seq 1 60); do
    left=$(pgrep -g "$example_group" -l 2>/dev/null | awk '$2 != "sleep" { print $2 }' | sort -u | tr '\n' ' ' || true)
    [ -z "$left" ] && break
    sleep 0.05
  done
  [ -z "$left" ] || problems+=("left running: $left(stopped now)")
  kill -TERM -- "-$example_group" 2>/dev/null || true
  example_group=
  [ "$status" -eq 0 ] || problems+=("the block ended with status $status")

  read -r -a checks <"$work/blocks/$n.checks" || checks=()
  cd "$dir"
  for check in "${checks[@]}"; do
    kind=${check%%=*}
    value=${check#*=}
    case $kind in
      wav) IFS=: read -r f r c h <<<"$value"; check_wav "$f" "$r" "$c" "$h" ;;
      ffprobe) IFS=: read -r f r c h <<<"$value"; check_ffprobe "$f" "$r" "$c" "$h" ;;
      json) check_json "$value" ;;
      grep) check_grep "${value%%:*}" "${value#*:}" ;;
      *) problems+=("unknown check $check") ;;
    esac
  done
  cd "$repo"
  for _ in $(seq 1 20); do
    [ "$(tap_sinks)" -eq 0 ] && break
    sleep 0.1
  done
  [ "$(tap_sinks)" -eq 0 ] || problems+=("a private tap sink is left in the graph")
  ms=$((($(date +%s%N) - started) / 1000000))
  if [ ${#problems[@]} -eq 0 ]; then
    echo "ok   example $n ($ms ms): $title"
  else
    failed=$((failed + 1))
    echo "FAIL example $n ($ms ms): $title"
    for p in "${problems[@]}"; do echo "       $p"; done
    sed 's/^/       stderr: /' "$dir/stderr.txt" | tail -n 10
  fi
done
echo "readme-examples: $((count - failed)) of $count examples passed"
[ "$failed" -eq 0 ]
