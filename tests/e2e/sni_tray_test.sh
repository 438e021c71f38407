#!/usr/bin/env bash
# The notification-area icon on a StatusNotifierItem tray, as KDE, GNOME with AppIndicator, Xfce and
# waybar host it: a private session bus with status-notifier-watcher, gtk-sni-tray-standalone as the
# host, Xvfb and openbox. The program is told it runs in a Wayland session with XWayland there, as
# GNOME's and KDE's defaults are, and must get to the X display by itself.
# Minimising hides the window behind an item registered with the watcher whose exported menu carries the
# playback commands; the host's primary action (Activate) and a click on the icon bring the window back;
# the exported menu's "Pause" shows only while playing and turns to "Resume" while paused; the exported
# menu's "Exit Tombolix" ends the program with its settings saved.
# Usage: xvfb-run -a sni_tray_test.sh TOMBOLIX WORKDIR
set -u
program=$1
work=$2
rm -rf "$work" && mkdir -p "$work/runtime"
chmod 700 "$work/runtime"
. "$(dirname "$0")/desktop.sh"
export XDG_CONFIG_HOME=$work/config HOME=$work XDG_RUNTIME_DIR=$work/runtime SDL_AUDIODRIVER=dummy
unset QT_QPA_PLATFORM
# GTK would have the bus start an accessibility bus of its own, which this script could not stop.
export NO_AT_BRIDGE=1

started=()
pid=
stop_all() {
    [ -n "$pid" ] && kill "$pid" 2>/dev/null
    for p in "${started[@]}"; do kill "$p" 2>/dev/null; done
    wait 2>/dev/null
}
trap stop_all EXIT

# A bus that starts no services on demand: every process on it is one this script started.
cat >"$work/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$work/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
dbus-daemon --config-file="$work/bus.conf" --nofork --nopidfile >"$work/bus.log" 2>&1 &
started+=($!)
export DBUS_SESSION_BUS_ADDRESS=unix:path=$work/bus
until_true test -S "$work/bus" || fail "the private session bus did not start"

# An empty openbox configuration opens an error dialog; this is the smallest valid one.
echo '<openbox_config xmlns="http://openbox.org/3.4/rc"/>' >"$work/openbox.xml"
openbox --config-file "$work/openbox.xml" >"$work/openbox.log" 2>&1 &
started+=($!)
status-notifier-watcher >"$work/watcher.log" 2>&1 &
started+=($!)
gtk-sni-tray-standalone --bottom --beginning --size 32 >"$work/host.log" 2>&1 &
host=$!
started+=($host)

call() { dbus-send --session --print-reply=literal --reply-timeout=5000 "$@" 2>/dev/null; }
watcher() {
    call --dest=org.kde.StatusNotifierWatcher /StatusNotifierWatcher org.freedesktop.DBus.Properties.Get \
        string:org.kde.StatusNotifierWatcher "string:$1"
}
host_registered() { watcher IsStatusNotifierHostRegistered | grep -q true; }
# Qt decides on its kind of tray once, when the program first asks: the host must be up before.
until_true host_registered || fail "the tray host did not register with the watcher"

# A list of one short sound file, so the exported menu can start, pause and resume it.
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

env XDG_SESSION_TYPE=wayland WAYLAND_DISPLAY=tombolix-test-no-compositor "$program" "$work/tone.tb" \
    >"$work/program.log" 2>&1 &
pid=$!
main=$(main_window)
[ -n "$main" ] || fail "the main window never showed on the X display"

# The bus name of the program's item among those registered with the watcher (Qt registers its item
# under the unique name of a connection of its own).
item() {
    local name
    for name in $(watcher RegisteredStatusNotifierItems | grep -Eo '(:[0-9.]+|org\.kde\.[^ /]+)'); do
        if call --dest=org.freedesktop.DBus /org/freedesktop/DBus \
            org.freedesktop.DBus.GetConnectionUnixProcessID "string:$name" | grep -qw "$pid"; then
            echo "$name"
            return 0
        fi
    done
    return 1
}
registered() { item >/dev/null; }
no_item() { ! item >/dev/null; }
hidden() { ! mapped "$main"; }
item_property() {
    call --dest="$(item)" /StatusNotifierItem org.freedesktop.DBus.Properties.Get \
        string:org.kde.StatusNotifierItem "string:$1"
}
# The exported menu as (id, label) lines.
menu() {
    local path
    path=$(item_property Menu | grep -o '/[^ ]*' | head -1)
    dbus-send --session --print-reply --dest="$(item)" "$path" com.canonical.dbusmenu.GetLayout \
        int32:0 int32:-1 array:string:label 2>/dev/null |
        awk '/struct \{$/ { getline; if ($1 == "int32") id = $2 }
             /string "label"/ { getline; sub(/^ *variant *string "/, ""); sub(/"$/, ""); print id, $0 }'
}
# The labels of the exported menu's items that are shown.
shown_labels() {
    local path
    path=$(item_property Menu | grep -o '/[^ ]*' | head -1)
    dbus-send --session --print-reply --dest="$(item)" "$path" com.canonical.dbusmenu.GetLayout \
        int32:0 int32:-1 array:string:label,visible 2>/dev/null |
        awk '/struct \{$/ { getline; if ($1 == "int32") id = $2 }
             /string "label"/ { getline; sub(/^ *variant *string "/, ""); sub(/"$/, ""); label[id] = $0 }
             /string "visible"/ { getline; if ($0 ~ /false/) hidden[id] = 1 }
             END { for (i in label) if (!(i in hidden)) print label[i] }'
}
shows() { shown_labels | grep -qx "$1"; }
lacks() { ! shown_labels | grep -Eqx "$1"; }
click() {
    local id path
    id=$(menu | awk -v l="$1" '{ i = $1; $1 = ""; sub(/^ /, "") } $0 == l { print i }')
    [ -n "$id" ] || fail "no \"$1\" in the exported menu"
    path=$(item_property Menu | grep -o '/[^ ]*' | head -1)
    call --dest="$(item)" "$path" com.canonical.dbusmenu.Event "int32:$id" string:clicked variant:int32:0 \
        uint32:0 >/dev/null
}
minimise_to_tray() {
    xdotool windowminimize "$main"
    until_true hidden || fail "minimising did not hide the window"
    until_true registered || fail "no item registered with the watcher after minimising"
}
restored() { mapped "$main" && no_item; }

minimise_to_tray
echo "ok: minimised to an item registered with the watcher"

item_property ToolTip | grep -q 'Tombolix' || fail "the tooltip does not carry the window caption"
entries=$(menu)
for command in "Restore Tombolix" "Start Playing" "Reshuffle Play List" "Previous Item" "Next Item" \
    "Exit Tombolix"; do
    grep -q " $command\$" <<<"$entries" || fail "the exported menu lacks \"$command\": $entries"
done
echo "ok: tooltip and exported menu"

# Added after the seeded items: "Pause" while playing, "Resume" while paused, neither while stopped.
lacks 'Pause|Resume' || fail "the exported menu offers Pause or Resume while stopped: $(shown_labels)"
click "Start Playing"
until_true shows "Pause" || fail "no Pause in the exported menu while playing: $(shown_labels)"
click "Pause"
until_true shows "Resume" || fail "no Resume in the exported menu while paused: $(shown_labels)"
lacks 'Pause' || fail "Pause and Resume both shown"
click "Resume"
until_true shows "Pause" || fail "no Pause again after Resume: $(shown_labels)"
click "Stop Playing"
until_true lacks 'Pause|Resume' || fail "Pause or Resume left in the exported menu after Stop"
echo "ok: the exported menu pauses and resumes, and has neither while stopped"

call --dest="$(item)" /StatusNotifierItem org.kde.StatusNotifierItem.Activate int32:0 int32:0 >/dev/null
until_true restored || fail "the host's primary action (Activate) did not restore the window"
echo "ok: Activate restores"

minimise_to_tray
# A left click on the icon, the first in the host's bar.
bar=$(xdotool search --onlyvisible --pid "$host" | head -1)
[ -n "$bar" ] || fail "the tray host shows no bar"
# The host draws the icon some time after the item registers, later on a busy machine: a click every
# half second until the window shows, for 10 s at most.
click_until_restored() {
    for _ in $(seq 20); do
        xdotool mousemove --window "$bar" 16 16 click 1
        for _ in $(seq 5); do restored && return 0; sleep 0.1; done
    done
    return 1
}
click_until_restored || fail "a click on the icon did not restore the window"
echo "ok: a click on the icon restores"

minimise_to_tray
exit_id=$(menu | awk '/ Exit Tombolix$/ { print $1 }')
[ -n "$exit_id" ] || fail "no Exit Tombolix in the exported menu"
path=$(item_property Menu | grep -o '/[^ ]*' | head -1)
call --dest="$(item)" "$path" com.canonical.dbusmenu.Event "int32:$exit_id" string:clicked variant:int32:0 \
    uint32:0 >/dev/null
ends_with_settings_saved "Exit Tombolix from the exported menu"
echo "ok: the exported menu's Exit ends the program and saves the settings"
