#!/usr/bin/env bash
# The notification-area icon on a real X11 desktop: Xvfb, a window manager and an XEmbed tray (trayer).
# Minimising hides the window behind the icon, a single click leaves it there, a double click brings it
# back; started with the X key, the pop-up's last item then pauses and reads "Resume"; and the pop-up's
# "Exit Tombolix" ends the program with its settings saved.
# Usage: xvfb-run -a tray_test.sh TOMBOLIX WORKDIR
set -u
program=$1
work=$2
rm -rf "$work" && mkdir -p "$work"
export XDG_CONFIG_HOME=$work/config HOME=$work SDL_AUDIODRIVER=dummy QT_QPA_PLATFORM=xcb
# No session bus: the icon must go through the XEmbed tray, not a StatusNotifier host.
export DBUS_SESSION_BUS_ADDRESS=unix:path=$work/no-bus

. "$(dirname "$0")/desktop.sh"

openbox >/dev/null 2>&1 &
wm=$!
trayer --edge bottom --widthtype pixel --width 120 --height 24 >/dev/null 2>&1 &
tray=$!
trap 'kill $wm $tray 2>/dev/null; kill $pid 2>/dev/null' EXIT
sleep 1

# A list of one short sound file, in WAV mode, for the pop-up's Pause.
/usr/bin/python3 - "$work/tone.wav" <<'PY'
import math, struct, sys, wave
with wave.open(sys.argv[1], "wb") as w:
    w.setnchannels(1); w.setsampwidth(2); w.setframerate(8000)
    w.writeframes(b"".join(struct.pack("<h", int(2000 * math.sin(i / 3))) for i in range(8000 * 20)))
PY
printf 'Tombolix Save List\r\n"%s"\r\n' "$work/tone.wav" >"$work/tone.tb"
mkdir -p "$XDG_CONFIG_HOME/Quillmoor"
printf 'REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Quillmoor\\Tombolix\\Current Config]\r\n"WAV Device"=" 1"\r\n"MIDI Device"=" 0"\r\n\r\n' \
    >"$XDG_CONFIG_HOME/Quillmoor/Tombolix.reg"

"$program" "$work/tone.tb" >"$work/program.log" 2>&1 &
pid=$!
main=$(main_window)
[ -n "$main" ] || fail "the main window never showed"

# The program's small window embedded in the tray, if any.
icon() {
    for w in $(xdotool search --pid "$pid" 2>/dev/null); do
        [ "$w" = "$main" ] && continue
        if mapped "$w" && xwininfo -id "$w" | grep -Eq -- '-geometry (1[6-9]|2[0-9])x(1[6-9]|2[0-9])'; then
            echo "$w"; return 0
        fi
    done
    return 1
}
no_icon() { ! icon >/dev/null; }
hidden() { ! mapped "$main"; }

xdotool windowminimize "$main"
until_true hidden || fail "minimising did not hide the window"
until_true icon >/dev/null || fail "no icon in the tray after minimising"
echo "ok: minimised to the tray"

# A single click is also the first half of every double click: on its own it leaves the window hidden.
xdotool mousemove --window "$(icon)" 8 8 click 1
sleep 1
hidden || fail "a single click restored the window"
icon >/dev/null || fail "a single click took the icon away"
echo "ok: a single click does nothing"

xdotool mousemove --window "$(icon)" 8 8 click --repeat 2 --delay 80 1
until_true mapped "$main" || fail "a double click did not restore the window"
until_true no_icon || fail "the icon stayed after restoring"
echo "ok: double click restores"

# X plays, whichever button has the focus.
xdotool windowactivate --sync "$main" key x
titled() { [ "$(xdotool getwindowname "$main")" = "$1" ]; }
until_true titled "Tombolix - Playing..." || fail "X did not start playback: $(xdotool getwindowname "$main")"
echo "ok: X plays"

xdotool windowminimize "$main"
until_true icon >/dev/null || fail "no icon after minimising again"
tray_icon=$(icon)
# The icon's window shows before the tray has taken it in and moved it to its place at the bottom of the
# screen; a click aimed at it meanwhile lands where it was. Click once it sits in the tray.
in_tray() {
    local y
    y=$(xwininfo -id "$tray_icon" 2>/dev/null | sed -n 's/.*Absolute upper-left Y: *//p')
    [ -n "$y" ] && [ "$y" -ge 560 ]
}
until_true in_tray || fail "the icon never reached the tray"
sleep 0.3
xdotool mousemove --window "$tray_icon" 8 8 click 3
# The pop-up: a window of the program's that shows, neither the main window nor the icon.
menu() {
    for w in $(xdotool search --pid "$pid" 2>/dev/null); do
        [ "$w" = "$main" ] || [ "$w" = "$tray_icon" ] && continue
        mapped "$w" && { echo "$w"; return 0; }
    done
    return 1
}
no_menu() { ! menu >/dev/null; }
until_true menu >/dev/null || fail "the icon's menu did not open"
sleep 0.3
xdotool key Up Return # the last item while playing: Pause, after the seeded ones
until_true titled "Tombolix - Paused" || fail "the pop-up's last item did not pause: $(xdotool getwindowname "$main")"
echo "ok: the pop-up's Pause pauses"

until_true no_menu || fail "the icon's menu did not close"
xdotool mousemove --window "$tray_icon" 8 8 click 3
until_true menu >/dev/null || fail "the icon's menu did not open again"
sleep 0.3
xdotool key Up Up Return # Exit Tombolix, before the item that now reads Resume
ends_with_settings_saved "Exit Tombolix"
echo "ok: the pop-up's Exit ends the program and saves the settings"
