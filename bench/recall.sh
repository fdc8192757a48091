#!/bin/bash
# Snapshot recalls under load: 32 instances on a JACK dummy server of their own at 48 kHz / 64
# samples, one recall a second for the given seconds (60 by default), each switching the models
# of 16 instances; a tone feeds the inputs. Exits non-zero when a frame was dropped other than
# right after a stall of the machine itself.
#     bench/recall.sh [SECONDS] [BUILD_DIR]
set -u
seconds="${1:-60}"
build="${2:-$(dirname "$0")/../build}"
source "$(dirname "$0")/jack-session.sh"
start_server_and_tone recall
connect_tone &
"$build/bench/sonolve-recall" --seconds "$seconds" --instances 32 --folder "$(mktemp -d)/recall"
