#!/usr/bin/env bash
# `setup.sh run LIST-FILE` from another folder: the program starts in the caller's folder, so a list file
# named relative to it is found. The script runs in a copy of its tree where the program, cmake and the
# package query are stand-ins: nothing is installed or built.
set -euo pipefail
script=$1
work=$2
rm -rf "$work"
mkdir -p "$work/tree/build/src/shell" "$work/bin" "$work/caller/lists"
cp "$script" "$work/tree/setup.sh"

# The stand-in program says where it runs, what it was given, and whether that names a file there.
cat > "$work/tree/build/src/shell/tombolix" <<'STUB'
#!/usr/bin/env bash
{
    echo "folder=$PWD"
    for a in "$@"; do echo "arg=$a"; done
    if [ -f "$*" ]; then echo "found=$(cd "$(dirname "$*")" && pwd)/$(basename "$*")"; fi
} > "$TOMBOLIX_STUB_OUT"
STUB
chmod +x "$work/tree/build/src/shell/tombolix"
printf '#!/bin/sh\nexit 0\n' > "$work/bin/cmake"
printf '#!/bin/sh\nprintf "install ok installed"\n' > "$work/bin/dpkg-query"
chmod +x "$work/bin/cmake" "$work/bin/dpkg-query"
printf 'Tombolix Save List\r\n' > "$work/caller/lists/my list.tb"

fail() { echo "setup_run_test: $*" >&2; cat "$work/out" >&2 || true; exit 1; }
run_case() { # folder, arguments...
    local folder=$1
    shift
    rm -f "$work/out"
    (cd "$folder" && PATH="$work/bin:$PATH" TOMBOLIX_STUB_OUT="$work/out" bash "$work/tree/setup.sh" run "$@") ||
        fail "setup.sh run $* failed"
}

# A relative name from the caller's folder, blanks in it, as a shell splits it.
run_case "$work/caller" lists/my list.tb
grep -qx "folder=$work/caller" "$work/out" || fail "the program did not start in the caller's folder"
grep -qx "found=$work/caller/lists/my list.tb" "$work/out" || fail "the relative list file was not found"

# Options pass through unchanged, with the list after them.
run_case "$work/caller/lists" --play "my list.tb"
grep -qx "arg=--play" "$work/out" || fail "--play was not passed on"
grep -qx "arg=my list.tb" "$work/out" || fail "the list file was not passed on"
grep -qx "folder=$work/caller/lists" "$work/out" || fail "the program did not start in the caller's folder"

# The script's own folder as the caller's: as before.
run_case "$work/tree"
grep -qx "folder=$work/tree" "$work/out" || fail "run from its own folder"
echo "setup_run_test: ok"
