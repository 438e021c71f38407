#!/usr/bin/env bash
# The accessibility tree as a screen reader reads it (AT-SPI), on a session bus and an accessibility bus
# of the test's own: Xvfb, a window manager, the program with Qt's accessibility on, and a probe.
# Usage: xvfb-run -a dbus-run-session -- accessibility_test.sh TOMBOLIX WORKDIR
set -u
program=$1
work=$2
rm -rf "$work" && mkdir -p "$work"
export XDG_CONFIG_HOME=$work/config HOME=$work SDL_AUDIODRIVER=dummy QT_QPA_PLATFORM=xcb
# Qt speaks AT-SPI only when asked or when the desktop says a screen reader runs.
export QT_ACCESSIBILITY=1 QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1

. "$(dirname "$0")/desktop.sh"

openbox >/dev/null 2>&1 &
wm=$!
# A window mapped before the window manager has taken the screen is not managed (nor viewable) for a
# while: start once it has.
wm_ready() { xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; }
until_true wm_ready || fail "openbox did not start"
# The selection dialog opens on the working folder: one of the test's own, with subfolders.
mkdir -p "$work/Songs/Ballads" "$work/Songs/Marches" "$work/Songs/Waltzes"
cd "$work/Songs"
"$program" >"$work/program.log" 2>&1 &
pid=$!
trap 'kill $pid $wm 2>/dev/null' EXIT
[ -n "$(main_window)" ] || fail "the main window never showed"
/usr/bin/python3 "$(dirname "$0")/accessibility_probe.py" || { cat "$work/program.log"; exit 1; }
