#!/bin/bash
# The scale test: as many Full, then Lite, instances as run together on a JACK dummy server at
# 48 kHz / 64 samples with no dropped frame and no more xruns than the server has with the
# program's client alone. A tone source feeds every input. Prints each run and the largest
# clean count per model. Not part of the tests: it takes about 15 minutes.
#     bench/scale.sh [SECONDS_PER_RUN] [BUILD_DIR]
set -u
seconds="${1:-60}"
build="${2:-$(dirname "$0")/../build}"
export JACK_DEFAULT_SERVER="sonolve-scale-$$"
export JACK_NO_AUDIO_RESERVATION=1
# Real-time scheduling when the machine grants it, as on stage; otherwise the server refuses
# and runs without.
jackd -R -P 70 -n "$JACK_DEFAULT_SERVER" -d dummy -r 48000 -p 64 -C 4 -P 4 > /tmp/sonolve-scale-jack.log 2>&1 &
jack=$!
trap 'kill $tone $jack 2>/dev/null; wait $jack 2>/dev/null' EXIT
for _ in $(seq 50); do jack_lsp > /dev/null 2>&1 && break; sleep 0.1; done
source "$(dirname "$0")/tone.sh"
start_tone

status=0
for model in full lite; do
    connect_tone &
    "$build/bench/sonolve-scale" --model "$model" --seconds "$seconds" --start "$([ $model = full ] && echo 4 || echo 8)" \
        --folder "$(mktemp -d)/scale" || status=1
done
exit $status
