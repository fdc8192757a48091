#!/bin/bash
# The built LV2 bundle, checked with the LV2 tools:
#   lv2_validate   the bundle's Turtle against LV2's own vocabularies in /usr/lib/lv2 (lv2-dev)
#   lv2ls/lv2info  lilv finds the plugin and reads its ports and parameters (lilv-utils)
#   lv2apply       a WAV file through the plugin matches sonolve-render's output in every mask
#                  band of the Full engine: roughly (6 dB) with the plugin's own worker thread, whose
#                  timing follows the scheduler when lv2apply runs faster than real time, and
#                  with inline analysis (SONOLVE_PLUGIN_INLINE_ANALYSIS=1, where it must match to
#                  the bit: sonolve-render analyses the same way), and as a host rendering
#                  offline (lv2:freeWheeling on), where the plugin's own engine must match too
#   jalv           runs the plugin as a JACK client on a dummy JACK server of our own, signal in,
#                  signal out
# Usage: Lv2Checks.sh BUNDLE SONOLVE_RENDER PLUGIN_URI WORK_DIR
set -u
bundle="$1"
render="$2"
uri="$3"
work="$4"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
python=/usr/bin/python3
bands="$here/BandCompare.py"

failures=0
jack_pid=""
jalv_pid=""
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }
ok() { echo "ok: $*"; }

cleanup() {
    exec 3>&-
    [ -n "$jalv_pid" ] && kill "$jalv_pid" 2>/dev/null && wait "$jalv_pid" 2>/dev/null
    [ -n "$jack_pid" ] && kill "$jack_pid" 2>/dev/null && wait "$jack_pid" 2>/dev/null
}
trap cleanup EXIT

rm -rf "$work"
mkdir -p "$work/lv2"
# Only this bundle (and LV2's vocabularies) on lilv's path: nothing installed in ~/.lv2 interferes.
cp -r "$bundle" "$work/lv2/Sonolve.lv2"
export LV2_PATH="$work/lv2:/usr/lib/lv2"

# lv2_validate ------------------------------------------------------------------------------
if lv2_validate "$work"/lv2/Sonolve.lv2/*.ttl > "$work/validate.log" 2>&1 \
    && grep -q '^Found 0 errors' "$work/validate.log" && ! grep -qE '^(error|warning):' "$work/validate.log"; then
    ok "lv2_validate: $(ls "$work"/lv2/Sonolve.lv2/*.ttl | xargs -n1 basename | tr '\n' ' ')"
else
    cat "$work/validate.log"
    fail "lv2_validate"
fi

# lv2ls and lv2info --------------------------------------------------------------------------
if lv2ls | grep -qxF "$uri"; then ok "lv2ls lists $uri"; else lv2ls; fail "lv2ls does not list $uri"; fi
lv2info "$uri" > "$work/info.txt" 2>&1
check_info() {
    if grep -qE "$1" "$work/info.txt"; then ok "lv2info: $2"; else fail "lv2info: $2"; fi
}
check_info '^\s*Name:\s*Sonolve$' 'name Sonolve'
check_info '^\s*Author:\s*Brightfern$' 'author Brightfern'
check_info '^\s*Class:\s*Spectral Plugin$' 'class Spectral Plugin'
check_info "Bundle:.*Sonolve.lv2" 'bundle Sonolve.lv2'
check_info 'Has latency:\s*yes, reported by port' 'a latency port'
check_info 'Extension Data:\s*http://lv2plug.in/ns/ext/state#interface' 'state interface'
check_info "^\s*$uri:UI\$" 'its editor'
[ "$(grep -c 'http://lv2plug.in/ns/lv2core#AudioPort' "$work/info.txt")" -eq 2 ] \
    && ok "lv2info: two audio ports" || fail "lv2info: two audio ports"
check_info 'Symbol:\s*audio_in_1' 'audio input audio_in_1'
check_info 'Symbol:\s*audio_out_1' 'audio output audio_out_1'
# lv2info does not list parameters: read them from the bundle's data.
sordi "$work/lv2/Sonolve.lv2/dsp.ttl" > "$work/dsp.nt" 2>/dev/null
for parameter in "bypass Bypass" "isolation Amount"; do
    set -- $parameter
    if grep -qF "<$uri:$1> <http://www.w3.org/2000/01/rdf-schema#label> \"$2\"" "$work/dsp.nt" \
        && grep -qF "<$uri> <http://lv2plug.in/ns/ext/patch#writable> <$uri:$1>" "$work/dsp.nt"; then
        ok "parameter $2 ($uri:$1), writable"
    else
        fail "parameter $2"
    fi
done

# lv2apply against sonolve-render --------------------------------------------------------------
"$python" "$bands" make "$work/input.wav" 48000 3
"$render" --quiet --force "$work/input.wav" "$work/render.wav" || fail "sonolve-render"
# freewheel: the host says it renders offline (the lv2:freeWheeling port), and the plugin's own
# engine then analyses as sonolve-render does: the same samples, with no switch in the environment.
for mode in worker inline freewheel; do
    if [ "$mode" = inline ]; then export SONOLVE_PLUGIN_INLINE_ANALYSIS=1; else unset SONOLVE_PLUGIN_INLINE_ANALYSIS; fi
    # lv2apply runs as fast as it can without saying so (no freewheeling): the worker's results
    # then come later than they would in real time, by however much the scheduler decides (on
    # this machine from 0.2 to 2.5 dB in the worst band, run to run). The worker run checks that
    # the plugin's worker path processes the file like the renderer, roughly; the inline and
    # freewheel runs are the exact comparisons, and jalv below runs the worker in real time.
    controls=()
    limit=6.0
    [ "$mode" = inline ] && limit=0.0001
    if [ "$mode" = freewheel ]; then controls=(-c freeWheeling 1); limit=0.0001; fi
    if lv2apply "${controls[@]}" -i "$work/input.wav" -o "$work/lv2apply-$mode.wav" "$uri" > "$work/lv2apply-$mode.log" 2>&1; then
        result="$("$python" "$bands" compare "$work/lv2apply-$mode.wav" "$work/render.wav" "$limit")" \
            && ok "lv2apply ($mode analysis) against sonolve-render: $result" \
            || fail "lv2apply ($mode analysis) against sonolve-render: $result"
    else
        cat "$work/lv2apply-$mode.log"
        fail "lv2apply ($mode analysis)"
    fi
done
unset SONOLVE_PLUGIN_INLINE_ANALYSIS

# jalv on a JACK server of our own ---------------------------------------------------------------
export JACK_DEFAULT_SERVER="sonolve-lv2-checks-$$"
export JACK_NO_AUDIO_RESERVATION=1
jackd -R -P 70 -n "$JACK_DEFAULT_SERVER" -d dummy -r 48000 -p 256 -C 2 -P 2 > "$work/jack.log" 2>&1 &
jack_pid=$!
for _ in $(seq 50); do jack_lsp > /dev/null 2>&1 && break; sleep 0.1; done

client="sonolve-jalv-$$"
# jalv's console variant reads commands from standard input: keep it open (and empty) through a
# pipe whose writing end this script holds.
mkfifo "$work/jalv-stdin"
jalv -x -n "$client" "$uri" < "$work/jalv-stdin" > "$work/jalv.log" 2>&1 &
jalv_pid=$!
exec 3> "$work/jalv-stdin"
ports=""
for _ in $(seq 100); do
    ports="$(jack_lsp 2>/dev/null | grep "^$client:" || true)"
    [ "$(wc -l <<<"$ports")" -ge 2 ] && break
    sleep 0.1
done
# The client's audio ports by direction (jack_lsp -p -t: a port's name, then its properties and type).
audio_port() {
    jack_lsp -p -t 2>/dev/null | awk -v c="$client:" -v dir="$1" '
        index($0, c) == 1 { name = $0; props = ""; next }
        /properties:/ { props = $0; next }
        /audio/ && name != "" && props ~ dir { print name; name = "" }' | head -1
}
in_port="$(audio_port input)"
out_port="$(audio_port output)"
if [ -n "$in_port" ] && [ -n "$out_port" ]; then
    ok "jalv runs as JACK client $client: $in_port -> $out_port"
    jack_metro -n "metro-$$" -b 600 -f 880 -A 0.5 -D 40 > /dev/null 2>&1 &
    metro_pid=$!
    for _ in $(seq 50); do jack_lsp | grep -q "^metro-$$:" && break; sleep 0.1; done
    jack_connect "$(jack_lsp | grep "^metro-$$:" | head -1)" "$in_port"
    jack_rec -f "$work/jalv-out.wav" -d 1 "$out_port" > /dev/null 2>&1
    kill "$metro_pid" 2>/dev/null; wait "$metro_pid" 2>/dev/null
    level="$("$python" "$bands" level "$work/jalv-out.wav" 2>/dev/null || echo -inf)"
    if "$python" -c "import sys; sys.exit(0 if float('$level') > -60 else 1)" 2>/dev/null; then
        ok "jalv passes the click through: ${level} dBFS out"
    else
        fail "jalv's output is silent (${level} dBFS)"
    fi
else
    jack_lsp -p
    cat "$work/jalv.log"
    fail "jalv: no ports for $client"
fi
if kill -0 "$jalv_pid" 2>/dev/null; then ok "jalv still running"; else cat "$work/jalv.log"; fail "jalv ended early"; fi

echo "LV2 checks: $failures failed"
[ "$failures" -eq 0 ]
