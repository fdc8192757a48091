#!/bin/bash
# The soak: the host with 8 instances on a JACK dummy server at 48 kHz / 64 samples for the
# given minutes (30 by default) while a driver replaces instances, switches models and
# toggles bypass every few seconds, and the server is killed and started again twice (at a third
# and two thirds of the run; SONOLVE_SOAK_KILLS=0 for none). A tone feeds the program's inputs.
# Prints a line a minute and the verdict; exits non-zero when frames were dropped other than
# right after a stall of the machine itself, memory grew, the device did not come back with
# audio flowing after a kill, or the session file was not whole after a kill or at the end.
# Xruns are reported beside the rate the same client has with no instance.
#     bench/soak.sh [MINUTES] [BUILD_DIR] [sonolve-soak options, e.g. --steady]
set -u
minutes="${1:-30}"
build="${2:-$(dirname "$0")/../build}"
kills="${SONOLVE_SOAK_KILLS:-2}"
baseline=60
source "$(dirname "$0")/jack-session.sh"
start_server_and_tone soak
connect_tone &
if [ "$kills" -gt 0 ]; then
    # The first kill a share of the run after the baseline minute (and the host's start), the
    # others a share apart.
    share=$(awk -v m="$minutes" -v k="$kills" 'BEGIN { printf "%d", m * 60 / (k + 1) }')
    waits="$((baseline + 5 + share))"
    for _ in $(seq 2 "$kills"); do waits="$waits $share"; done
    kill_and_restart_server $waits &
    killer=$!
fi
"$build/bench/sonolve-soak" --minutes "$minutes" --instances 8 --folder "$(mktemp -d)/soak" \
    --baseline-seconds "$baseline" --server-kills "$kills" "${@:3}"
status=$?
[ -n "${killer:-}" ] && { pkill -P "$killer"; kill "$killer"; } 2> /dev/null
exit $status
