#!/bin/bash
# Runs the built program in each of its languages on a virtual display, against a JACK server of
# its own, and keeps screenshots of what a user sees: the main window with two instances and the
# second one's editor, the remove question for the second row, the settings dialog, the quit
# question, the overview of the instances and the snapshot menu. The screenshots are for looking at (missing glyphs, texts that do not fit); the script
# checks that every window opens in every language.
# Run inside xvfb-run. Arguments: the program, a folder for screenshots.
set -u
program="$1"
shots="$2"
work="$(mktemp -d)"
source "$(dirname "$0")/DesktopDriver.sh"
unset LC_ALL LC_MESSAGES LANGUAGE

add_instance() {  # Lite is the plus menu's last item, Full the one above it
    click $((mx + 56)) $((my + mh - 25))
    menu=$(wait_for_popup) && geometry "$menu"
    [ "$1" = lite ] && click $((X + 30)) $((Y + HEIGHT - 12)) || click $((X + 30)) $((Y + 37))
    wait_popup_gone
}

for locale in ja_JP ko_KR zh_CN zh_TW en_US; do
    write_settings
    export LANG="$locale.UTF-8"
    start_program || { fail "$locale: the main window appears"; continue; }
    geometry "$main_window"
    mx=$X; my=$Y; mw=$WIDTH; mh=$HEIGHT

    add_instance lite
    add_instance full
    click $((mx + 40)) $((my + 36 + 100 + 12))   # the second row: its editor on the right
    sleep 0.5
    shot_of "$locale-main-window" "$main_window"

    click $((mx + 92)) $((my + mh - 25))
    alert=$(wait_for_popup)
    check '[ -n "$alert" ]' "$locale: the remove question opens"
    if [ -n "$alert" ]; then
        shot_of "$locale-remove-question" "$alert"
        geometry "$alert"; click $((X + WIDTH / 2 + 30)) $((Y + HEIGHT - 38))   # Cancel
        check 'wait_popup_gone' "$locale: Cancel closes the remove question"
    fi

    click $((mx + 23)) $((my + 20))
    dialog=$(wait_for_popup)
    check '[ -n "$dialog" ]' "$locale: the settings dialog opens"
    if [ -n "$dialog" ]; then
        shot_of "$locale-settings-dialog" "$dialog"
        geometry "$dialog"; click $((X + WIDTH / 2)) $((Y + HEIGHT - 35))   # Close
        check 'wait_popup_gone' "$locale: Close ends the settings dialog"
    fi

    click $((mx + mw - 23)) $((my + 20))
    alert=$(wait_for_popup)
    check '[ -n "$alert" ]' "$locale: the close button asks before quitting"
    if [ -n "$alert" ]; then
        shot_of "$locale-quit-question" "$alert"
        geometry "$alert"; click $((X + WIDTH / 2 + 30)) $((Y + HEIGHT - 38))   # Cancel
        check 'wait_popup_gone' "$locale: Cancel keeps the program running"
    fi

    # The overview, by its key; a click on its second line's name opens that instance again.
    xdotool mousemove $((mx + mw / 2)) $((my + 60)) key ctrl+o; sleep 0.6
    shot_of "$locale-overview" "$main_window"
    click $((mx + 80)) $((my + 32 + 22 + 24 + 12))
    sleep 0.6
    shot_of "$locale-after-overview" "$main_window"

    click $((mx + mw - 87 - 50)) $((my + 16))   # the snapshot menu
    menu=$(wait_for_popup)
    check '[ -n "$menu" ]' "$locale: the snapshot menu opens"
    if [ -n "$menu" ]; then
        shot_of "$locale-snapshot-menu" "$menu"
        xdotool key Escape
        check 'wait_popup_gone' "$locale: Escape closes the snapshot menu"
    fi

    kill -TERM "$app_pid"
    check 'ended_within $app_pid 100' "$locale: the program ends on SIGTERM"
    wait "$app_pid"; app_pid=""
done

echo "screenshots in $shots"
[ $failures -eq 0 ]
