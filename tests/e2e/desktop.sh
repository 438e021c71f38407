# Helpers for the end-to-end tests that drive the program on an X display; sourced, not run.

fail() { echo "FAIL: $*"; exit 1; }
# Waits up to 10 s for a command to succeed.
until_true() { for _ in $(seq 100); do "$@" && return 0; sleep 0.1; done; return 1; }
# The X window is on screen.
mapped() { xwininfo -id "$1" 2>/dev/null | grep -q 'IsViewable'; }
# Prints the program's main window once it shows (up to 15 s).
main_window() { timeout 15 xdotool search --sync --onlyvisible --name '^Tombolix$' | head -1; }
# The program started as $pid ends within 10 s, with exit code 0 and its settings saved. $1 says what
# should have ended it.
ends_with_settings_saved() {
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -0 "$pid" 2>/dev/null && fail "$1 did not end the program"
    wait "$pid"
    local rc=$?
    [ "$rc" -eq 0 ] || { cat "$work/program.log" >&2; fail "exit code $rc"; }
    grep -q '"Save Settings"=" 1"' "$XDG_CONFIG_HOME/Quillmoor/Tombolix.reg" || fail "settings not saved at exit"
}
