#!/usr/bin/env bash
# Runs the examples of README.md and checks what they made.
#
# Every fenced block whose opening line is "```sh example CHECK..." is one example. Each runs
# with bash -eu -o pipefail in an empty folder of its own, against a private PipeWire graph
# (scripts/pipewire-start.sh), again against one of PipeWire 1.4 with WirePlumber 0.5
# (scripts/pipewire-stack.sh unpacks it into the build folder) and then against a private PulseAudio server
# (scripts/pulse-start.sh), each with a virtual microphone fed with a tone, with the built
# program first on PATH, no standard input and a time limit; what it prints goes to
# stdout.txt in its folder. Then the checks of its opening line run, in that folder:
#   wav=FILE:RATE:CHANNELS[:HZ]      a sound file (sox) of that rate and channel count, at
#                                    least 1.5 s long, not silent and, given HZ, a tone of
#                                    about that frequency (which a wrong rate would shift)
#   ffprobe=FILE:RATE:CHANNELS[:HZ]  the same, read with ffprobe and ffmpeg
#   json=FILE                   a JSON document whose "available" is true
#   grep=FILE:TEXT              FILE holds TEXT (no white space in TEXT)
# After each example no process it started may be left, nor a private tap sink (or, on
# PulseAudio, a module of one) in the server.
#
# Usage: scripts/readme-examples.sh
#   README_EXAMPLES_BUILD_DIR  build folder (default build)
#   README_EXAMPLES_FILE       the file whose examples run (default README.md)
#   README_EXAMPLES_SERVERS    the servers to run them against (default "pipewire pipewire-1.4 pulseaudio")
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
for tool in sox soxi ffmpeg ffprobe pw-play paplay pactl pw-cli pulseaudio; do
  command -v "$tool" >/dev/null || { echo "readme-examples: $tool is missing" >&2; exit 69; }
done

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" -j "$(nproc)" --target corvanelle-audio-tap >/dev/null
tool_dir=$(cd "$build/src" && pwd)

work=$(mktemp -d "${TMPDIR:-/tmp}/cat-readme-XXXXXXXX")
server_env=$work/server.env
server_stop=
feeder=
example_group=
stop_server() {
  if [ -n "$feeder" ]; then
    kill "$feeder" 2>/dev/null || true
    wait "$feeder" 2>/dev/null || true
    feeder=
  fi
  [ -f "$server_env" ] && "$repo/scripts/$server_stop" "$server_env" >/dev/null
  return 0
}
finish() {
  set +e
  [ -n "$example_group" ] && kill -KILL -- "-$example_group" 2>/dev/null
  stop_server
  rm -rf -- "$work"
}
trap finish EXIT
trap 'exit 130' INT TERM
sox -n -r 48000 -c 1 "$work/mic-tone.wav" synth 300 sine 330 vol 0.3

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

# No tap sink of ours (nor a module that makes one) may be left once an example's processes
# are gone; both servers answer pactl.
tap_sinks() { { pactl list short sinks; pactl list short modules; } 2>/dev/null | grep -c 'com\.corvanelle\.pro\.tap\.' || true; }

total_failed=0
base_path=$PATH
for server in ${README_EXAMPLES_SERVERS:-pipewire pipewire-1.4 pulseaudio}; do
  # Nothing of the previous server's environment (an unpacked stack's libraries) stays.
  PATH=$base_path
  unset LD_LIBRARY_PATH PIPEWIRE_MODULE_DIR SPA_PLUGIN_DIR PIPEWIRE_CONFIG_DIR WIREPLUMBER_MODULE_DIR \
    WIREPLUMBER_DATA_DIR WIREPLUMBER_CONFIG_DIR
  # The server, its environment, and a tone on its virtual microphone for as long as the
  # examples run.
  case $server in
    pipewire)
      server_stop=pipewire-stop.sh
      scripts/pipewire-start.sh "$server_env" >/dev/null
      feed=(pw-play --target test-mic-feed) ;;
    pipewire-1.4)
      server_stop=pipewire-stop.sh
      scripts/pipewire-stack.sh "$build/stacks/pipewire-1.4" >/dev/null
      scripts/pipewire-start.sh --stack "$build/stacks/pipewire-1.4" "$server_env" >/dev/null
      feed=(pw-play --target test-mic-feed) ;;
    pulseaudio)
      server_stop=pulse-stop.sh
      scripts/pulse-start.sh "$server_env" >/dev/null
      # pacat, not paplay, which the examples look for by name; a short latency keeps the
      # feed sink from rendering far ahead, which would hold up a new recorder.
      feed=(pacat --device=test-mic-feed --file-format=wav --latency-msec=20) ;;
    *) echo "readme-examples: unknown server $server" >&2; exit 64 ;;
  esac
  set -a
  # shellcheck disable=SC1090
  . "$server_env"
  set +a
  "${feed[@]}" "$work/mic-tone.wav" </dev/null >"$work/feeder.log" 2>&1 &
  feeder=$!

  failed=0
  for n in $(seq 1 "$count"); do
    dir=$work/$server-example-$n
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
    [ "$(tap_sinks)" -eq 0 ] || problems+=("a private tap sink is left in the server")
    ms=$((($(date +%s%N) - started) / 1000000))
    if [ ${#problems[@]} -eq 0 ]; then
      echo "ok   example $n on $server ($ms ms): $title"
    else
      failed=$((failed + 1))
      echo "FAIL example $n on $server ($ms ms): $title"
      for p in "${problems[@]}"; do echo "       $p"; done
      sed 's/^/       stderr: /' "$dir/stderr.txt" | tail -n 10
    fi
  done
  echo "readme-examples: $((count - failed)) of $count examples passed on $server"
  total_failed=$((total_failed + failed))

  stop_server
done
[ "$total_failed" -eq 0 ]
