#!/usr/bin/env bash
# What the now-playing bar costs the built program, against the same program with the bar hidden (the
# window as it was before the bar) in the same run: the UI thread's wake-ups a second (context switches
# of the main thread), the whole program's processor time per minute and the UI thread's alone (what
# the bar adds, apart from the sound threads' spread), stopped, playing, paused and minimised, on Xvfb with openbox, sound through SDL's dummy driver (no server, no device).
# Usage: nice bench/nowplaying_bench.sh TOMBOLIX [SECONDS] [ROUNDS] [SONG_SECONDS]
#   (default 10 s a state, 3 rounds, a song of 30 s: its position slider moves a pixel every second; at
#   240 s, an ordinary song's length, only every few seconds)
set -u
program=$(realpath "$1")
seconds=${2:-10}
rounds=${3:-3}
song_seconds=${4:-30}
if [ -z "${NOWPLAYING_BENCH_INNER:-}" ]; then
    exec env NOWPLAYING_BENCH_INNER=1 xvfb-run -a -s "-screen 0 800x600x24" dbus-run-session -- \
        bash "$0" "$program" "$seconds" "$rounds" "$song_seconds"
fi
work=$(mktemp -d /tmp/tombolix_bench_nowplaying-XXXXXX)
trap 'kill ${pid:-} ${wm:-} 2>/dev/null; rm -rf "$work"' EXIT
export HOME=$work SDL_AUDIODRIVER=dummy QT_QPA_PLATFORM=xcb

fail() { echo "FAIL: $*" >&2; exit 1; }
until_true() { for _ in $(seq 100); do "$@" && return 0; sleep 0.1; done; return 1; }

echo '<openbox_config xmlns="http://openbox.org/3.4/rc"/>' >"$work/openbox.xml"
openbox --config-file "$work/openbox.xml" >/dev/null 2>&1 &
wm=$!
wm_ready() { xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; }
until_true wm_ready || fail "openbox did not start"

# A quiet tone of SONG_SECONDS (44.1 kHz, 16-bit stereo), repeated for as long as a state lasts: whole
# seconds of a 440 Hz tone are whole periods, so one second written again and again is the same tone.
/usr/bin/python3 - "$work/tone.wav" "$song_seconds" <<'PY'
import math, struct, sys, wave
with wave.open(sys.argv[1], "wb") as w:
    w.setnchannels(2); w.setsampwidth(2); w.setframerate(44100)
    frame = lambda i: struct.pack("<hh", *(2 * [int(3000 * math.sin(2 * math.pi * 440 * i / 44100))]))
    second = b"".join(frame(i) for i in range(44100))
    w.writeframes(second * int(sys.argv[2]))
PY
printf 'Tombolix Save List\r\n"%s"\r\n' "$work/tone.wav" >"$work/tone.tb"

# Settings with the bar shown (absent: the default) or hidden; WAV mode, the list repeated.
settings() {
    local dir=$work/config-$1
    mkdir -p "$dir/Quillmoor"
    {
        printf 'REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Quillmoor\\Tombolix\\Current Config]\r\n'
        printf '"Repeat Play"=" 1"\r\n"Random Play"=" 0"\r\n"Reshuffle"=" 0"\r\n"Save Settings"=" 0"\r\n'
        printf '"MIDI Device"=" 0"\r\n"WAV Device"=" 1"\r\n"Either Device"=" 0"\r\n"Both Device"=" 0"\r\n'
        [ "$1" = hidden ] && printf '"Now Playing Bar"=" 0"\r\n'
        printf '\r\n'
    } >"$dir/Quillmoor/Tombolix.reg"
    echo "$dir"
}

# Context switches of the main (UI) thread, and processor time of every thread in ns.
ui_switches() {
    awk '/^(non)?voluntary_ctxt_switches:/ { n += $2 } END { print n }' "/proc/$pid/task/$pid/status"
}
# Processor time of every thread, as "tid ns" lines; a thread that ends between two readings (the output's
# after a pause) counts for what it used up to the first.
cpu_threads() {
    for f in /proc/"$pid"/task/*/schedstat; do
        local tid=${f#/proc/*/task/}
        echo "${tid%/schedstat} $(cut -d' ' -f1 "$f" 2>/dev/null)"
    done
}
cpu_delta_ns() {
    awk 'NR == FNR { before[$1] = $2; next } { n += $2 - ($1 in before ? before[$1] : 0) } END { printf "%.0f", n }' \
        "$1" "$2"
}
mpris() {
    dbus-send --session --print-reply --reply-timeout=5000 --dest=org.mpris.MediaPlayer2.tombolix \
        /org/mpris/MediaPlayer2 "org.mpris.MediaPlayer2.Player.$1" >/dev/null
}
ui_cpu_ns() {
    cut -d' ' -f1 "/proc/$pid/task/$pid/schedstat"
}
# Prints "wake-ups/s cpu-ms/min ui-cpu-ms/min" of the state the program is in now.
measure() {
    sleep 1 # settle after the change
    local s0 s1 u0 u1 c
    s0=$(ui_switches); u0=$(ui_cpu_ns); cpu_threads >"$work/cpu0"
    sleep "$seconds"
    s1=$(ui_switches); u1=$(ui_cpu_ns); cpu_threads >"$work/cpu1"
    c=$(cpu_delta_ns "$work/cpu0" "$work/cpu1")
    awk -v s="$((s1 - s0))" -v c="$c" -v u="$((u1 - u0))" -v t="$seconds" \
        'BEGIN { printf "%.2f %.1f %.1f", s / t, c / 1e6 / t * 60, u / 1e6 / t * 60 }'
}

declare -A results
for round in $(seq "$rounds"); do
    for bar in shown hidden; do
        XDG_CONFIG_HOME=$(settings "$bar") "$program" "$work/tone.tb" >"$work/program-$bar.log" 2>&1 &
        pid=$!
        main=$(timeout 15 xdotool search --sync --onlyvisible --name '^Tombolix$' | head -1)
        [ -n "$main" ] || fail "the main window never showed"
        results[stopped,$bar]+="$(measure);"
        mpris Play
        results[playing,$bar]+="$(measure);"
        mpris Pause
        results[paused,$bar]+="$(measure);"
        mpris Play
        xdotool windowminimize "$main"
        results[minimised,$bar]+="$(measure);"
        kill "$pid"; wait "$pid" 2>/dev/null
    done
done

# min / median / max of field $2 of the ;-separated samples in $1.
stats() {
    tr ';' '\n' <<<"$1" | awk -v f="$2" 'NF { print $f }' | sort -g |
        awk '{ v[NR] = $1 } END { printf "%7.2f /%7.2f /%7.2f", v[1], v[int((NR + 1) / 2)], v[NR] }'
}
echo "Tombolix now-playing bar, $rounds rounds of $seconds s a state, a song of $song_seconds s (min / median / max)"
printf '%-10s %-7s %-30s %-30s %-30s\n' state bar "UI thread wake-ups per second" "program CPU ms per minute" \
    "UI thread CPU ms per minute"
for state in stopped playing paused minimised; do
    for bar in shown hidden; do
        printf '%-10s %-7s %-30s %-30s %-30s\n' "$state" "$bar" "$(stats "${results[$state,$bar]}" 1)" \
            "$(stats "${results[$state,$bar]}" 2)" "$(stats "${results[$state,$bar]}" 3)"
    done
done
