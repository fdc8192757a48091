#!/bin/bash
# The soak: the host with 8 instances on a JACK dummy server at 48 kHz / 64 samples for the
# given minutes (30 by default) while a driver replaces instances, switches models and
# toggles bypass every few seconds. A tone feeds the program's inputs. Prints a line a minute and
# the verdict; exits non-zero when frames were dropped other than right after a stall of the
# machine itself, memory grew or the session file is not whole. Xruns are reported beside the
# rate the same client has with no instance.
#     bench/soak.sh [MINUTES] [BUILD_DIR] [sonolve-soak options, e.g. --steady]
set -u
minutes="${1:-30}"
build="${2:-$(dirname "$0")/../build}"
export JACK_DEFAULT_SERVER="sonolve-soak-$$"
export JACK_NO_AUDIO_RESERVATION=1
# Real-time scheduling when the machine grants it, as on stage.
jackd -R -P 70 -n "$JACK_DEFAULT_SERVER" -d dummy -r 48000 -p 64 -C 4 -P 4 > /tmp/sonolve-soak-jack.log 2>&1 &
jack=$!
trap 'kill $tone $jack 2>/dev/null; wait $jack 2>/dev/null' EXIT
for _ in $(seq 50); do jack_lsp > /dev/null 2>&1 && break; sleep 0.1; done
source "$(dirname "$0")/tone.sh"
start_tone
connect_tone &
"$build/bench/sonolve-soak" --minutes "$minutes" --instances 8 --folder "$(mktemp -d)/soak" "${@:3}"
