#!/usr/bin/env bash
# Sets up, builds and runs Tombolix on Debian 12.
#   ./setup.sh run [LIST-FILE]   install what is missing, build, start tombolix (arguments passed on)
#   ./setup.sh test              install what is missing, build, run every test, then the checked
#                                builds (ASan+UBSan over the suite, TSan over the audio tests), the
#                                fuzzers and the tree again with clang, each built at idle priority
#                                behind the suites before it. TOMBOLIX_CHECKS picks phases
#                                (default "asan tsan fuzz clang", "" for none);
#                                TOMBOLIX_FUZZ_SECONDS sets each fuzzer's time (default 20);
#                                TOMBOLIX_TEST_JOBS how many tests run at once (default 2).
set -euo pipefail
# The program runs in the caller's folder, so a list file (or a SoundFont) named relative to it is found.
caller=$PWD
cd "$(dirname "$0")"
here=$PWD

# Build and run-time packages. Keep this list whole: CI starts from a bare machine.
packages=(
    build-essential cmake ninja-build pkg-config
    qt6-base-dev qt6-base-dev-tools qt6-qpa-plugins
    libsdl2-dev libpulse-dev libsndfile1-dev libsoxr-dev libfluidsynth-dev libxcb1-dev
    timgm6mb-soundfont fonts-liberation
    fonts-dejavu-core             # Debian's default desktop sans: without it "Sans Serif" is a monospace font
    file                          # cpack -G DEB (README's packaging step) reads the program's type with it
)
# Only what the tests need on top.
test_packages=(
    libgtest-dev libgmock-dev libbenchmark-dev openttd-openmsx
    xvfb xauth x11-utils openbox trayer dbus dbus-x11 xdotool desktop-file-utils shared-mime-info
    haskell-status-notifier-item-utils haskell-gtk-sni-tray-utils
    libdbus-1-dev                 # fault_silentpeer_test: tray watchers on plain libdbus connections
    pulseaudio pulseaudio-utils   # fault tests: a private sound server, killed and restarted
    fuse3 python3-fusepy          # fault_stalledfile_test: a file system that stops answering
    playerctl                     # mpris_test: the media controls as desktops drive them
    python3-pyatspi at-spi2-core  # accessibility_test: the tree a screen reader reads, over AT-SPI
    pipewire pipewire-pulse wireplumber pipewire-bin   # the server tests again on PipeWire's pulse server
    clang-14 libclang-rt-14-dev   # fuzz/: libFuzzer lives in the clang runtime package
)

as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"
    elif command -v sudo >/dev/null; then sudo "$@"
    else echo "setup.sh: installing packages needs root or sudo" >&2; exit 1
    fi
}

install_missing() {
    local missing=()
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "setup.sh: installing ${missing[*]}"
    as_root apt-get update -qq
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# The trees this script builds compile a target's files together, up to eight to a unity source: a fresh
# build (CI's, or a first run) spends about a fifth less processor time than file by file, most of it in
# the Qt and gtest headers each file would parse again. A tree of your own builds file by file unless asked.
unity=-DCMAKE_UNITY_BUILD=ON

# The live thread and invariant checks follow BUILD_TESTING (AUTO, set again on every configure): on in
# the tree `test` builds, off in the one `run` builds in the same folder, whatever was chosen before.
configure() {
    cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$unity" -DTOMBOLIX_THREAD_CHECKS=AUTO "$@" >/dev/null
}
build() {
    configure "$@"
    cmake --build build
}
# The tree `test` builds: everything, in two parts, the program and its tests first.
build_tests() {
    configure -DBUILD_TESTING=ON -DTOMBOLIX_BENCHMARKS=ON -DTOMBOLIX_WERROR=ON
    cmake --build build --target src/all tests/all packaging/all
}
build_benchmarks() {
    cmake --build build --target bench/all
}

# The suites run two tests at a time: most of their time is spent waiting on sound played in real time
# (a private server's sink, SDL's disk driver), so a second test fills that wait even on two cores, and the
# timing they check is the sound's, not the processor's. TOMBOLIX_TEST_JOBS=1 runs them one by one.
test_jobs=${TOMBOLIX_TEST_JOBS:-2}

# phase NAME COMMAND...: runs a step of the test verb and notes how long it took and whether it failed.
# A failed step does not stop the later ones (CI shows every finding at once); the verb fails at the end.
timings=()
failed=()
phase() {
    local name=$1 start=$SECONDS
    shift
    echo "setup.sh: == $name"
    # In a child of its own so that `set -e` still stops the step at its first failing command.
    ("$@") &
    wait $! || failed+=("$name")
    timings+=("$(printf '%-28s %5d s' "$name" $((SECONDS - start)))")
}

# The trees of the later steps build behind the tests, one after another, while the suites before them
# run: those spend most of their time waiting on sound played in real time, and a build fills the cores
# they leave. The builds run at idle priority (SCHED_IDLE, and idle I/O): a core goes to them only while
# no test wants it, so a test runs as it would alone. Each step waits for its own tree and shows its
# build's output then. background_builds NAME FUNCTION...: the trees, in the order the steps need them.
steps_dir=
background_pid=
background_builds() {
    steps_dir=$(mktemp -d)
    (
        chrt --idle -p 0 "$BASHPID" >/dev/null 2>&1 || renice -n 19 -p "$BASHPID" >/dev/null 2>&1 || true
        ionice -c 3 -p "$BASHPID" >/dev/null 2>&1 || true
        while [ $# -gt 0 ]; do
            local name=$1 build=$2 start=$SECONDS rc=0
            shift 2
            # In a child of its own, as phase() runs a step, so that `set -e` stops it at its first failure.
            ("$build") >"$steps_dir/$name.log" 2>&1 &
            wait $! || rc=$?
            echo $((SECONDS - start)) >"$steps_dir/$name.seconds"
            echo "$rc" >"$steps_dir/$name.rc.part"
            mv "$steps_dir/$name.rc.part" "$steps_dir/$name.rc"
        done
    ) &
    background_pid=$!
    trap 'kill "$background_pid" 2>/dev/null || true; rm -rf "$steps_dir"' EXIT
}
# await_build NAME: waits for that tree's build, shows its output, and fails as it did.
await_build() {
    local name=$1
    while [ ! -e "$steps_dir/$name.rc" ]; do
        kill -0 "$background_pid" 2>/dev/null || [ -e "$steps_dir/$name.rc" ] ||
            { echo "setup.sh: the builds behind the tests stopped before $name" >&2; return 1; }
        sleep 1
    done
    cat "$steps_dir/$name.log"
    local rc seconds
    rc=$(cat "$steps_dir/$name.rc")
    seconds=$(cat "$steps_dir/$name.seconds")
    if [ "$rc" -eq 0 ]; then
        echo "setup.sh: $name built behind the steps before it in $seconds s"
    else
        echo "setup.sh: the $name build failed after $seconds s" >&2
    fi
    return "$rc"
}

# The checked trees build at -O1 with line tables only (-g1): about 40% less compile time than -O2 -g,
# stacks still name files and lines, and the live thread and invariant checks are on, as in every tree
# that builds the tests.
checked_flags=(-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1" "$unity"
               -DBUILD_TESTING=ON -DTOMBOLIX_BENCHMARKS=OFF -DTOMBOLIX_THREAD_CHECKS=ON -DTOMBOLIX_WERROR=ON)

# ASan + UBSan over the whole suite. The suite is built without the benchmarks; every report halts the
# process that made it, so its test fails.
asan_build() {
    cmake -S . -B build-asan "${checked_flags[@]}" -DTOMBOLIX_SANITIZE=address,undefined >/dev/null
    cmake --build build-asan
}
asan_suite() {
    local supp=$PWD/tests/sanitizers
    await_build asan
    # The Both-mode command flood is a property test over seeds; the plain suite runs its whole table, the
    # checked build two seeds of it, which exercise every path the others do. The server tests run on
    # PulseAudio and on PipeWire at 256-frame blocks; at 2048 frames only in the plain suite: the two
    # PipeWire runs reach the very same lines of src/ (measured with gcov), the smaller blocks with more
    # calls through them, and what differs at 2048 is timing, which the plain suite hears.
    TOMBOLIX_BURST_SEEDS=2 \
    ASAN_OPTIONS=detect_leaks=1 \
    LSAN_OPTIONS=suppressions=$supp/lsan.supp:print_suppressions=0 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        ctest --test-dir build-asan --output-on-failure -j "$test_jobs" -E '\.pipewire2048$'
}

# TSan over what runs threads of ours: the engine, the players, decoders and synthesizer, the worker
# threads' wake-ups, the cue, the mix and the output over a fake back end, and the audio path end to end
# in one process. Not the tests that drive the built program over D-Bus (program_test,
# fault_playback_test): Qt D-Bus, libdbus and GLib are not built with TSan, every report there lies inside
# them (lock order within libdbus, GLib's eventfd wake-ups), and GCC 12's TSan runtime fails an internal
# check while reporting one. Nor platform_server_test: libpulse hands its mutexes and callbacks between
# its threads behind atomics of its own, which TSan cannot see in an uninstrumented library, so it reports
# our callbacks' first touch of memory the UI thread set up under that very mutex. ASan+UBSan runs those
# tests.
tsan_tests='^(engine_test|platform_(decoding|player|endtoend|worker|songcue|playerfake|mixer|output)_test|limiter_test|midifile_test|midirenderer_test|midistream_test)$'
tsan_build() {
    cmake -S . -B build-tsan "${checked_flags[@]}" -DTOMBOLIX_SANITIZE=thread >/dev/null
    # Only the test programs the regex picks.
    local targets
    targets=$(ctest --test-dir build-tsan -N -R "$tsan_tests" | sed -n 's/^ *Test *#[0-9]*: //p')
    cmake --build build-tsan --target $targets
}
tsan_suite() {
    local supp=$PWD/tests/sanitizers
    await_build tsan
    # ignore_noninstrumented_modules: what a library built without TSan does inside an interceptor (Qt's
    # new and delete of an event another thread posted, under a lock TSan cannot see) is not one of our
    # accesses; every access of our own code is still checked, wherever it is called from.
    TSAN_OPTIONS="suppressions=$supp/tsan.supp:halt_on_error=1:second_deadlock_stack=1:ignore_noninstrumented_modules=1" \
        ctest --test-dir build-tsan --output-on-failure -j "$test_jobs" -R "$tsan_tests"
}

fuzzers=(listfile regedit4 midifile sampledfile)
# fuzz_one NAME SECONDS: one fuzzer over every input that ever failed, then fresh fuzzing from the seeds
# and what earlier runs kept.
fuzz_one() {
    local f=$1 seconds=$2 work=build-fuzz/runs
    mkdir -p "$work/$f/corpus" "$work/$f/found"
    if compgen -G "fuzz/regressions/$f/*" >/dev/null; then
        "build-fuzz/fuzz/${f}_fuzz" fuzz/regressions/"$f"/* >"$work/$f/log" 2>&1 ||
            { tail -40 "$work/$f/log" >&2; echo "setup.sh: $f fails on a regression input" >&2; return 1; }
    fi
    if ! "build-fuzz/fuzz/${f}_fuzz" -max_total_time="$seconds" -print_final_stats=1 \
        -artifact_prefix="$work/$f/found/" "$work/$f/corpus" "fuzz/corpus/$f" >"$work/$f/log" 2>&1; then
        tail -40 "$work/$f/log" >&2
        echo "setup.sh: the $f fuzzer failed; the input is in $work/$f/found" >&2
        return 1
    fi
}
# A fuzzer is one process on one core: as many run at once as there are cores, each for its whole time,
# so two cores fuzz every reader as long in half the wall time.
fuzz_build() {
    CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DTOMBOLIX_FUZZERS=ON -DTOMBOLIX_SANITIZE=address,undefined,fuzzer-no-link \
        -DBUILD_TESTING=OFF -DTOMBOLIX_BENCHMARKS=OFF -DTOMBOLIX_WERROR=ON >/dev/null
    cmake --build build-fuzz --target "${fuzzers[@]/%/_fuzz}"
}
fuzz_all() {
    await_build fuzz
    local seconds=${TOMBOLIX_FUZZ_SECONDS:-20} cores pids=() status=0 i
    cores=$(nproc)
    for i in "${!fuzzers[@]}"; do
        if [ ${#pids[@]} -ge "$cores" ]; then
            wait "${pids[0]}" || status=1
            pids=("${pids[@]:1}")
        fi
        fuzz_one "${fuzzers[$i]}" "$seconds" &
        pids+=($!)
    done
    for i in "${pids[@]}"; do
        wait "$i" || status=1
    done
    for f in "${fuzzers[@]}"; do
        sed -n "s/^stat::number_of_executed_units: */$f: runs /p" "build-fuzz/runs/$f/log"
    done
    return $status
}

# The whole tree again with clang, tests and benchmarks included: it finds what g++ lets pass (a header
# that leans on what its includer brought in, precompiled headers built with other flags, warnings of
# its own). At -O1 without debug information, the quickest build that still plays in real time. It runs
# the tests that start no sound server: the others spend their time hearing sound, which the compiler
# does not change, and the suites above have heard it.
clang_build() {
    CC=clang-14 CXX=clang++-14 cmake -S . -B build-clang -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 "$unity" -DBUILD_TESTING=ON -DTOMBOLIX_BENCHMARKS=ON \
        -DTOMBOLIX_WERROR=ON >/dev/null
    cmake --build build-clang
}
clang_suite() {
    await_build clang
    ctest --test-dir build-clang --output-on-failure -j "$test_jobs" -LE server
}

verb=${1:-}
[ $# -gt 0 ] && shift
case "$verb" in
run)
    install_missing "${packages[@]}"
    build -DBUILD_TESTING=OFF -DTOMBOLIX_BENCHMARKS=OFF
    cd "$caller"
    exec "$here/build/src/shell/tombolix" "$@"
    ;;
test)
    install_missing "${packages[@]}" "${test_packages[@]}"
    checks=${TOMBOLIX_CHECKS-asan tsan fuzz clang}
    behind=()
    for check in $checks; do
        case "$check" in
        asan | tsan | fuzz | clang) behind+=("$check" "${check}_build") ;;
        *) echo "setup.sh: unknown check $check" >&2; exit 2 ;;
        esac
    done
    # What the suite runs first; the benchmarks (which no test runs) build behind the checked trees.
    phase "build" build_tests
    background_builds "${behind[@]}" benchmarks build_benchmarks
    phase "tests" ctest --test-dir build --output-on-failure -j "$test_jobs"
    for check in $checks; do
        case "$check" in
        asan) phase "ASan+UBSan suite" asan_suite ;;
        tsan) phase "TSan audio tests" tsan_suite ;;
        fuzz) phase "fuzzers" fuzz_all ;;
        clang) phase "clang unit tests" clang_suite ;;
        esac
    done
    phase "benchmarks build" await_build benchmarks
    printf 'setup.sh: %s\n' "${timings[@]}"
    for check in $checks benchmarks; do
        printf 'setup.sh: %-28s %5d s (behind the steps before it)\n' "$check build" "$(cat "$steps_dir/$check.seconds" 2>/dev/null || echo 0)"
    done
    if [ ${#failed[@]} -gt 0 ]; then
        printf 'setup.sh: FAILED: %s\n' "${failed[@]}" >&2
        exit 1
    fi
    ;;
*)
    echo "usage: $0 run [LIST-FILE] | test" >&2
    exit 2
    ;;
esac
