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
source "$(dirname "$0")/jack-session.sh"
start_server_and_tone soak
connect_tone &
"$build/bench/sonolve-soak" --minutes "$minutes" --instances 8 --folder "$(mktemp -d)/soak" "${@:3}"
