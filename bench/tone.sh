# A signal for the program's inputs on the JACK server named by JACK_DEFAULT_SERVER: a 440 Hz
# tone, 100 ms on in every 100 ms, so that every instance has something to isolate.
start_tone() {
    jack_metro -n sonolve-tone -b 600 -D 100 -f 440 -A 0.3 > /dev/null 2>&1 &
    tone=$!
}

# Waits until the program's client has opened the device, then feeds the tone to its inputs.
connect_tone() {
    for _ in $(seq 600); do
        jack_lsp | grep -q '^JUCEJack:in_4$' && break
        sleep 0.1
    done
    for port in 1 2 3 4; do jack_connect sonolve-tone:600_bpm "JUCEJack:in_$port" 2> /dev/null; done
}
