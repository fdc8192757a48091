# What the soak and the scale test share: a JACK dummy server of their own at 48 kHz / 64 samples
# and a signal for the program's inputs.

# Starts the server named sonolve-NAME-PID (real-time scheduling when the machine grants it, as
# on stage) and a 440 Hz tone, 100 ms on in every 100 ms; both stop when the script exits.
start_server_and_tone() {
    export JACK_DEFAULT_SERVER="sonolve-$1-$$"
    export JACK_NO_AUDIO_RESERVATION=1
    jackd -R -P 70 -n "$JACK_DEFAULT_SERVER" -d dummy -r 48000 -p 64 -C 4 -P 4 > "/tmp/sonolve-$1-jack.log" 2>&1 &
    jack=$!
    tone=""
    trap 'kill $tone $jack 2>/dev/null; wait $jack 2>/dev/null' EXIT
    for _ in $(seq 50); do jack_lsp > /dev/null 2>&1 && break; sleep 0.1; done
    jack_metro -n sonolve-tone -b 600 -D 100 -f 440 -A 0.3 > /dev/null 2>&1 &
    tone=$!
}

# Waits until the program's client has opened the device, then feeds the tone to its inputs.
connect_tone() {
    for _ in $(seq 600); do
        jack_lsp | grep -q '^Sonolve:in_4$' && break
        sleep 0.1
    done
    for port in 1 2 3 4; do jack_connect sonolve-tone:600_bpm "Sonolve:in_$port" 2> /dev/null; done
}
