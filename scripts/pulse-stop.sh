#!/usr/bin/env bash
# Stops a private PulseAudio server started by pulse-start.sh, by the pid it recorded, then
# removes its folder.
#
# Usage: pulse-stop.sh ENV_FILE     (the file pulse-start.sh wrote; it is removed too)
#        pulse-stop.sh --folder DIR
set -uo pipefail

. "$(dirname "$0")/pid-lib.sh"
stop_private_folder pulse-stop CAT_PULSE_DIR cat-pulse "$@"
