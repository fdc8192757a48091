#!/bin/bash
# Drives the built program on a virtual display as a user would, against a JACK server of its
# own: adds a Lite instance from the plus menu, assigns its channels, names instances in place, opens the audio settings
# and picks a buffer size, removes an instance after confirming, quits after confirming, and
# starts again to find the same session. A second launch must not keep a second process, and
# says why it ends.
# Run inside xvfb-run. Arguments: the program, a folder for screenshots.
set -u
program="$1"
shots="$2"
work="$(mktemp -d)"
source "$(dirname "$0")/DesktopDriver.sh"

saved() {  # the attributes named (e.g. model:input:output) of each saved instance, a line each
    python3 - "$settings" "$1" <<'PY'
import sys, xml.etree.ElementTree as ET
root = ET.parse(sys.argv[1]).getroot()
for value in root.iter("VALUE"):
    if value.get("name") == "instanceGraph":
        graph = ET.fromstring(value.text) if value.text and value.text.strip() else value.find("FILTERGRAPH")
        for f in graph.iter("FILTER"):
            if f.get("type") == "sonolve":
                print(":".join(f.get(name, "") for name in sys.argv[2].split(":")))
PY
}
instances() { saved model:input:output; }
names() { saved name; }

#-----------------------------------------------------------------------------------------------
start_program || { fail "the main window appears"; exit 1; }
check '[ -n "$main_window" ]' "the main window appears"
geometry "$main_window"
mx=$X; my=$Y; mw=$WIDTH; mh=$HEIGHT
check '[ "$mw" -eq 550 ]' "the main window is 550 pixels wide"
check '[ "$mh" -le 900 ]' "the main window is at most 900 high"

# A second launch ends by itself and leaves the first running.
HOME="$home" "$program" > "$work/second.log" 2>&1 &
second=$!
check 'ended_within $second 100' "a second launch does not keep a second process"
wait "$second"; second_status=$?
check '[ $second_status -eq 1 ]' "the second launch ends with status 1"
check 'grep -q "its window is brought to the front" "$work/second.log"' "the second launch says it brought the first one's window to the front"
check 'kill -0 $app_pid' "the first process keeps running"

# Plus menu: Lite, then Full (items under the "Model" header).
click $((mx + 56)) $((my + mh - 25))
menu=$(wait_for_popup) && geometry "$menu" && click $((X + 30)) $((Y + HEIGHT - 12))
wait_popup_gone
click $((mx + 56)) $((my + mh - 25))
menu=$(wait_for_popup) && geometry "$menu" && click $((X + 30)) $((Y + 37))
wait_popup_gone

# Third row: input and output choosers, the last channel of each.
click $((mx + 68)) $((my + 36 + 200 + 40))
menu=$(wait_for_popup) && geometry "$menu" && click $((X + 30)) $((Y + HEIGHT - 12))
wait_popup_gone
click $((mx + 68)) $((my + 36 + 200 + 76))
menu=$(wait_for_popup) && geometry "$menu" && click $((X + 30)) $((Y + HEIGHT - 12))
wait_popup_gone
# Names, edited in place: a double-click on the second row's top line, typing, Return keeps
# the name; on the third row Escape gives back the empty name.
name_row() {  # row (1-based), text, key
    xdotool mousemove $((mx + 60)) $((my + 36 + ($1 - 1) * 100 + 12)) click --repeat 2 --delay 80 1
    sleep 0.4
    xdotool type --delay 20 "$2"
    xdotool key "$3"
    sleep 0.4
}
name_row 2 "Lead vocal" Return
name_row 3 "Kick" Escape
sleep 0.5
shot_of main-window-three-instances "$main_window"

# Settings: the gear button, the buffer-size box (JACK offers the server's size only), Close.
click $((mx + 23)) $((my + 20))
dialog=$(wait_for_popup)
check '[ -n "$dialog" ]' "the gear button opens the settings dialog"
if [ -n "$dialog" ]; then
    shot_of settings-dialog "$dialog"
    geometry "$dialog"; dx=$((X + 1)); dy=$((Y + 1)); dw=$WIDTH; dh=$HEIGHT   # the panel fills the dialog
    echo "settings dialog at $X,$Y ${WIDTH}x${HEIGHT}"
    click $((dx + 300)) $((dy + 219))
    sizes=""
    for _ in $(seq 20); do
        for w in $(windows); do [ "$w" != "$main_window" ] && [ "$w" != "$dialog" ] && sizes=$w; done
        [ -n "$sizes" ] && break
        sleep 0.1
    done
    check '[ -n "$sizes" ]' "the buffer-size box opens its list"
    if [ -n "$sizes" ]; then geometry "$sizes"; click $((X + 30)) $((Y + HEIGHT - 12)); fi
    shot_of settings-dialog-buffer-size "$dialog"
    click $((dx + dw / 2)) $((dy + dh - 35))
    check 'wait_popup_gone' "Close ends the settings dialog"
fi

# Remove the first instance: select its row, minus, confirm.
click $((mx + 40)) $((my + 36 + 12))
click $((mx + 92)) $((my + mh - 25))
alert=$(wait_for_popup)
check '[ -n "$alert" ]' "the minus button asks before removing"
if [ -n "$alert" ]; then
    shot_of remove-confirmation "$alert"
    geometry "$alert"; echo "remove question at $X,$Y ${WIDTH}x${HEIGHT}"
    answer_first "$alert"
    check 'wait_popup_gone' "answering closes the remove question"
fi
sleep 3.5  # the settings file is written 3 s after a change

# Quit: the close button, confirm.
sleep 1
click $((mx + mw - 23)) $((my + 20))
sleep 1
alert=$(wait_for_popup)
check '[ -n "$alert" ]' "the close button asks before quitting"
if [ -n "$alert" ]; then
    shot_of quit-confirmation "$alert"
    answer_first "$alert"
fi
check 'ended_within $app_pid 100' "confirming Quit ends the program"
wait "$app_pid"; status=$?
check '[ $status -eq 0 ]' "the program exits cleanly"
app_pid=""

saved="$(instances | tr '\n' ' ')"
echo "saved instances (model:input:output): $saved"
check '[ "$saved" = "1:-1:-1 0:3:3 " ] || [ "$(echo $saved | wc -w)" -eq 2 ]' "two instances remain after removing one of three"
check 'echo "$saved" | grep -q "^1:"' "the first remaining instance is the Lite one"
check 'echo "$saved" | grep -q " 0:3:3 $"' "the Full instance kept the last input and output channels"
saved_names="$(names | tr '\n' '|')"
echo "saved names: $saved_names"
check '[ "$saved_names" = "Lead vocal||" ]' "a double-click on the name line and Return named the Lite instance; Escape left the Full one unnamed"

# Restart: the same session, then SIGTERM (saves without asking).
start_program
check '[ -n "$main_window" ]' "the program starts again with its window"
shot_of main-window-restarted "$main_window"
kill -TERM "$app_pid"
check 'ended_within $app_pid 100' "SIGTERM ends the program with a window"
wait "$app_pid"; app_pid=""
again="$(instances | tr '\n' ' ')"
check '[ "$again" = "$saved" ]' "the restarted program has the same session"

echo "screenshots in $shots"
[ $failures -eq 0 ]
