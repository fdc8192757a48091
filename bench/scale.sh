#!/bin/bash
# The scale test: as many Full, then Lite, instances as run together on a JACK dummy server at
# 48 kHz / 64 samples with no dropped frame and no more xruns than the server has with the
# program's client alone. A tone source feeds every input. Prints each run and the largest
# clean count per model. Not part of the tests: it takes about 25 minutes.
#     bench/scale.sh [SECONDS_PER_RUN] [BUILD_DIR]
set -u
seconds="${1:-60}"
build="${2:-$(dirname "$0")/../build}"
source "$(dirname "$0")/jack-session.sh"
start_server_and_tone scale

status=0
for model in full lite; do
    connect_tone &
    "$build/bench/sonolve-scale" --model "$model" --seconds "$seconds" --start "$([ $model = full ] && echo 4 || echo 8)" \
        --folder "$(mktemp -d)/scale" || status=1
done
exit $status
