# What the soak and the scale test share: a JACK dummy server of their own at 48 kHz / 64 samples
# and a signal for the program's inputs.

# Starts the server named sonolve-NAME-PID (real-time scheduling when the machine grants it, as
# on stage) and a 440 Hz tone, 100 ms on in every 100 ms; both stop when the script exits.
start_server_and_tone() {
    export JACK_DEFAULT_SERVER="sonolve-$1-$$"
    export JACK_NO_AUDIO_RESERVATION=1
    jack_log="/tmp/sonolve-$1-jack.log"
    : > "$jack_log"
    trap 'stop_server_and_tone' EXIT
    start_server
}

start_server() {
    jackd -R -P 70 -n "$JACK_DEFAULT_SERVER" -d dummy -r 48000 -p 64 -C 4 -P 4 >> "$jack_log" 2>&1 &
    for _ in $(seq 50); do jack_lsp > /dev/null 2>&1 && break; sleep 0.1; done
    jack_metro -n sonolve-tone -b 600 -D 100 -f 440 -A 0.3 > /dev/null 2>&1 &
}

# By name, not by process id: a server restarted in a subshell is stopped too.
stop_server_and_tone() {
    pkill -f "jack_metro -n sonolve-tone" 2> /dev/null
    pkill -f "jackd -R -P 70 -n $JACK_DEFAULT_SERVER " 2> /dev/null
    wait 2> /dev/null
}

# Waits until the program's client has opened the device, then feeds the tone to its inputs.
connect_tone() {
    for _ in $(seq 600); do
        jack_lsp 2> /dev/null | grep -q '^Sonolve:in_4$' && break
        sleep 0.1
    done
    for port in 1 2 3 4; do jack_connect sonolve-tone:600_bpm "Sonolve:in_$port" 2> /dev/null; done
}

# Kills the server (as a crash would: SIGKILL) after each of the given waits in seconds, brings
# it back 5 s later and feeds the tone again once the program has found it.
kill_and_restart_server() {
    for wait in "$@"; do
        sleep "$wait"
        echo "soak.sh: killing the JACK server" >&2
        pkill -KILL -f "jack_metro -n sonolve-tone"
        pkill -KILL -f "jackd -R -P 70 -n $JACK_DEFAULT_SERVER "
        sleep 5
        echo "soak.sh: starting the JACK server again" >&2
        start_server
        connect_tone
    done
}
