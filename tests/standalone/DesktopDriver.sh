#!/bin/bash
# Shared by the scripts that drive the built program on a virtual display: a JACK server of
# their own, the settings file that opens it, and clicks, waits and screenshots by window.
# Expects program, shots and work to be set; sets home, settings, failures.
home="$work/home"
settings="$home/.Sonolve/Sonolve.settings"
mkdir -p "$home/.Sonolve" "$shots"
failures=0
jack_pid=""
app_pid=""

fail() {
    echo "FAILED: $*"
    failures=$((failures + 1))
    # A program that ended explains most failures after it: how it ended, and what it said.
    if [ -n "$app_pid" ] && ! kill -0 "$app_pid" 2>/dev/null; then
        wait "$app_pid" 2>/dev/null
        echo "  the program had ended, exit code $?; its output:"
        sed 's/^/    /' "$work/program.log"
        app_pid=""
    fi
}
check() { if eval "$1"; then echo "ok: $2"; else fail "$2"; fi; }

cleanup() {
    [ -n "$app_pid" ] && kill -KILL "$app_pid" 2>/dev/null
    [ -n "$jack_pid" ] && kill "$jack_pid" 2>/dev/null && wait "$jack_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

export JACK_DEFAULT_SERVER="sonolve-user-session-$$"
export JACK_NO_AUDIO_RESERVATION=1
jackd -R -P 70 -n "$JACK_DEFAULT_SERVER" -d dummy -r 48000 -p 64 -C 4 -P 4 > "$work/jack.log" 2>&1 &
jack_pid=$!
for _ in $(seq 50); do jack_lsp > /dev/null 2>&1 && break; sleep 0.1; done

write_settings() {  # a session with no instances, on the JACK server
    cat > "$settings" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<PROPERTIES>
  <VALUE name="audioSetup">
    <DEVICESETUP deviceType="JACK" audioOutputDeviceName="system" audioInputDeviceName="system" audioDeviceRate="48000.0" audioDeviceBufferSize="64"/>
  </VALUE>
</PROPERTIES>
XML
}
write_settings

# The visible windows of the program, the main window first.
windows() { xdotool search --onlyvisible --pid "$app_pid" 2>/dev/null; }
geometry() { eval "$(xdotool getwindowgeometry --shell "$1")"; }   # sets X Y WIDTH HEIGHT
main_window=""

# Waits for a visible window other than the main one; prints its id.
wait_for_popup() {
    for _ in $(seq 50); do
        for w in $(windows); do
            [ "$w" != "$main_window" ] && { echo "$w"; return 0; }
        done
        sleep 0.1
    done
    return 1
}
wait_popup_gone() {
    for _ in $(seq 50); do
        [ "$(windows | grep -vc "^$main_window\$")" -eq 0 ] && return 0
        sleep 0.1
    done
    return 1
}
# Clicks the first of a question's two buttons, which sit side by side, centred at its bottom.
answer_first() { geometry "$1"; click $((X + WIDTH / 2 - 30)) $((Y + HEIGHT - 38)); }
click() { xdotool mousemove "$1" "$2" click 1; sleep 0.4; }
shot() { import -window root "$shots/$1.png"; }
shot_of() {  # a window's area of the screen
    geometry "$2"
    import -window root -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" +repage "$shots/$1.png"
}

start_program() {
    HOME="$home" "$program" > "$work/program.log" 2>&1 &
    app_pid=$!
    main_window=""
    for _ in $(seq 100); do
        main_window="$(windows | head -1)"
        [ -n "$main_window" ] && break
        sleep 0.1
    done
    sleep 1
    [ -n "$main_window" ]
}

ended_within() {  # pid, tenths of a second
    for _ in $(seq "$2"); do kill -0 "$1" 2>/dev/null || return 0; sleep 0.1; done
    return 1
}
