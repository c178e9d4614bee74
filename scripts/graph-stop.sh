#!/usr/bin/env bash
# Stops a private PipeWire graph started by graph-start.sh: every process it started, by
# the pid it recorded, then removes its folder.
#
# Usage: graph-stop.sh ENV_FILE     (the file graph-start.sh wrote; it is removed too)
#        graph-stop.sh --folder DIR
set -uo pipefail

. "$(dirname "$0")/pid-lib.sh"
stop_private_folder graph-stop CAT_GRAPH_DIR cat-graph "$@"
