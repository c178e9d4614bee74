#!/usr/bin/env bash
# Stops a private PipeWire graph started by pipewire-start.sh: every process it started, by
# the pid it recorded, then removes its folder.
#
# Usage: pipewire-stop.sh ENV_FILE     (the file pipewire-start.sh wrote; it is removed too)
#        pipewire-stop.sh --folder DIR
set -uo pipefail

. "$(dirname "$0")/pid-lib.sh"
stop_private_folder pipewire-stop CAT_GRAPH_DIR cat-graph "$@"
