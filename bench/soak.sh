#!/bin/bash
# The soak: the host with 8 instances on a JACK dummy server at 48 kHz / 64 samples for the
# given minutes (30 by default) while a driver adds and removes instances, switches models and
# toggles bypass every few seconds. Prints a line a minute and the verdict; exits non-zero when
# frames were dropped, the server saw xruns, memory grew or the session file is not whole.
#     bench/soak.sh [MINUTES] [BUILD_DIR]
set -u
minutes="${1:-30}"
build="${2:-$(dirname "$0")/../build}"
export JACK_DEFAULT_SERVER="sonolve-soak-$$"
export JACK_NO_AUDIO_RESERVATION=1
jackd --no-realtime -n "$JACK_DEFAULT_SERVER" -d dummy -r 48000 -p 64 -C 4 -P 4 > /tmp/sonolve-soak-jack.log 2>&1 &
jack=$!
trap 'kill $jack 2>/dev/null; wait $jack 2>/dev/null' EXIT
for _ in $(seq 50); do jack_lsp > /dev/null 2>&1 && break; sleep 0.1; done
"$build/bench/sonolve-soak" --minutes "$minutes" --instances 8 --folder "$(mktemp -d)/soak"
