#!/bin/bash
# The two-machine recipe, run on one machine: a master JACK server (the one with the audio
# interface) and a second server that takes its audio over JACK's network transport (netjack2)
# and runs Sonolve headless, in two network namespaces joined by a virtual Ethernet link. A click
# train is played into the channel sent to the second machine, passes through a Sonolve instance
# there, and is recorded back on the master, beside the click itself: the script prints the round
# trip the transport adds, checks that the audio came back, and controls the instance over OSC
# from the master's side. Needs root (network namespaces) and jackd2, liblo-tools, python3-numpy.
#     scripts/two-machines.sh SONOLVE_PROGRAM [PERIOD]      (PERIOD: samples a cycle, 256 by default)
set -u
program="$(realpath "$1")"
period="${2:-256}"
work="$(mktemp -d)"
master=snl-master-$$ slave=snl-slave-$$
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }
ok() { echo "ok: $*"; }
in_master() { ip netns exec "$master" env JACK_DEFAULT_SERVER=master JACK_NO_AUDIO_RESERVATION=1 "$@"; }
in_slave() { ip netns exec "$slave" env JACK_DEFAULT_SERVER=slave JACK_NO_AUDIO_RESERVATION=1 HOME="$work/home" "$@"; }

# Everything started here runs in one of the two namespaces: the namespaces' processes go with them.
cleanup() {
    for ns in "$slave" "$master"; do
        pids="$(ip netns pids "$ns" 2> /dev/null)"
        [ -n "$pids" ] && kill $pids 2> /dev/null
    done
    sleep 1
    for ns in "$slave" "$master"; do
        pids="$(ip netns pids "$ns" 2> /dev/null)"
        [ -n "$pids" ] && kill -KILL $pids 2> /dev/null
    done
    ip netns del "$master" 2> /dev/null
    ip netns del "$slave" 2> /dev/null
    [ -n "${KEEP_WORK:-}" ] || rm -rf "$work"
}
trap cleanup EXIT

# The link: 10.77.0.1 on the master, 10.77.0.2 on the second machine.
# 77: skipped (no network namespaces here), as the test runner counts it.
ip netns add "$master" 2> /dev/null && ip netns add "$slave" 2> /dev/null || { echo "cannot make network namespaces (run as root)"; exit 77; }
ip link add snl-m$$ type veth peer name snl-s$$
ip link set snl-m$$ netns "$master"
ip link set snl-s$$ netns "$slave"
ip -n "$master" addr add 10.77.0.1/24 dev snl-m$$
ip -n "$slave" addr add 10.77.0.2/24 dev snl-s$$
for ns in "$master" "$slave"; do ip -n "$ns" link set lo up; done
ip -n "$master" link set snl-m$$ up
ip -n "$slave" link set snl-s$$ up

# The master: its interface here is the dummy driver; netmanager waits for second machines.
in_master jackd -R -P 70 -n master -d dummy -r 48000 -p "$period" -C 2 -P 2 > "$work/master.log" 2>&1 &
for _ in $(seq 50); do in_master jack_lsp > /dev/null 2>&1 && break; sleep 0.1; done
in_master jack_load netmanager > "$work/netmanager.log" 2>&1
in_master jack_lsp > /dev/null 2>&1 || fail "the master runs"

# The second machine: a JACK server whose driver is the network, two channels each way.
in_slave jackd -R -P 70 -n slave -d net -a 10.77.0.1 -C 2 -P 2 -n sonolve-remote -l 2 > "$work/slave.log" 2>&1 &
for _ in $(seq 100); do in_master jack_lsp 2> /dev/null | grep -q '^sonolve-remote:' && break; sleep 0.1; done
in_master jack_lsp 2> /dev/null | grep -q '^sonolve-remote:' && ok "the second machine joined the master" || fail "the second machine joined the master"

# Sonolve on the second machine, headless: one Lite instance from its first input to its first
# output, OSC on its address.
mkdir -p "$work/home/.Sonolve"
cat > "$work/home/.Sonolve/Sonolve.settings" <<XML
<?xml version="1.0" encoding="UTF-8"?>
<PROPERTIES>
  <VALUE name="audioSetup">
    <DEVICESETUP deviceType="JACK" audioOutputDeviceName="system" audioInputDeviceName="system" audioDeviceRate="48000.0" audioDeviceBufferSize="$period"/>
  </VALUE>
  <VALUE name="instanceGraph" val="&lt;FILTERGRAPH version=&quot;2&quot;&gt;&lt;FILTER uid=&quot;1&quot; type=&quot;audioInput&quot;/&gt;&lt;FILTER uid=&quot;2&quot; type=&quot;audioOutput&quot;/&gt;&lt;FILTER uid=&quot;3&quot; type=&quot;sonolve&quot; model=&quot;1&quot; input=&quot;0&quot; output=&quot;0&quot; name=&quot;Remote vocal&quot;/&gt;&lt;/FILTERGRAPH&gt;"/>
</PROPERTIES>
XML
in_slave env -u DISPLAY "$program" --osc-port 9000 --osc-bind 10.77.0.2 --osc-reply-port 9001 > "$work/sonolve.log" 2>&1 &
for _ in $(seq 100); do in_slave jack_lsp 2> /dev/null | grep -q '^Sonolve:out_1$' && break; sleep 0.1; done
in_slave jack_lsp 2> /dev/null | grep -q '^Sonolve:out_1$' && ok "Sonolve runs on the second machine" || { cat "$work/sonolve.log"; fail "Sonolve runs on the second machine"; }
sleep 1

# Over OSC from the master's side (answers come to port 9001 there): the instance answers with
# its name, and goes to bypass, so that the click comes back as it left and the transport's
# delay is plain to see.
in_master oscdump -L 9001 > "$work/osc.txt" 2>&1 &
sleep 0.3
in_master oscsend 10.77.0.2 9000 /sonolve/instance/1/bypass i 1
in_master oscsend 10.77.0.2 9000 /sonolve/query
sleep 0.5
grep -q '/sonolve/instance isifiiiisi 1 "Lite" 1 .*"Remote vocal"' "$work/osc.txt" \
    && ok "OSC from the master: $(grep -o '/sonolve/instance .*' "$work/osc.txt")" || { cat "$work/osc.txt"; fail "OSC from the master reaches the instance"; }

# The click train into the channel sent to the second machine, and back.
in_master jack_metro -n click -b 120 -f 1000 -A 0.5 -D 5 > /dev/null 2>&1 &
for _ in $(seq 50); do in_master jack_lsp 2> /dev/null | grep -q '^click:120_bpm$' && break; sleep 0.1; done
in_master jack_connect click:120_bpm sonolve-remote:to_slave_1 2> /dev/null
in_master jack_lsp -c click:120_bpm 2> /dev/null | grep -q 'sonolve-remote:to_slave_1' || fail "the click reaches the channel to the second machine"
in_master jack_rec -f "$work/round-trip.wav" -d 4 click:120_bpm sonolve-remote:from_slave_1 > /dev/null 2>&1

/usr/bin/python3 - "$work/round-trip.wav" "$period" <<'PY' || fail "the click came back through Sonolve"
import sys
import numpy as np
import soundfile as sf
x, rate = sf.read(sys.argv[1])
sent, back = x[:, 0], x[:, 1]
if np.max(np.abs(back)) < 1e-3:
    sys.exit("nothing came back")
# The delay where the two agree best, over the whole recording.
n = 1 << int(np.ceil(np.log2(2 * len(sent))))
corr = np.fft.irfft(np.fft.rfft(back, n) * np.conj(np.fft.rfft(sent, n)), n)
lag = int(np.argmax(corr[: len(sent)]))
period = int(sys.argv[2])
print(f"round trip: {lag} samples = {1000 * lag / rate:.2f} ms at {rate} Hz ({lag / period:.1f} cycles of {period})")
PY
[ $failures -eq 0 ] && ok "two machines: the audio makes the round trip" 
exit $failures
