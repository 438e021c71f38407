#!/usr/bin/env bash
# Sets up, builds and runs Tombolix on Debian 12.
#   ./setup.sh run [LIST-FILE]   install what is missing, build, start tombolix (arguments passed on)
#   ./setup.sh test              install what is missing, build, run every test
set -euo pipefail
cd "$(dirname "$0")"

# Build and run-time packages. Keep this list whole: CI starts from a bare machine.
packages=(
    build-essential cmake ninja-build pkg-config
    qt6-base-dev qt6-base-dev-tools qt6-qpa-plugins
    libsdl2-dev libsndfile1-dev libsoxr-dev libfluidsynth-dev
    timgm6mb-soundfont fonts-liberation
)
# Only what the tests need on top.
test_packages=(
    libgtest-dev libgmock-dev libbenchmark-dev openttd-openmsx
    xvfb xauth x11-utils openbox trayer dbus dbus-x11 xdotool desktop-file-utils shared-mime-info
    haskell-status-notifier-item-utils haskell-gtk-sni-tray-utils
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

build() {
    cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
    cmake --build build
}

verb=${1:-}
[ $# -gt 0 ] && shift
case "$verb" in
run)
    install_missing "${packages[@]}"
    build -DBUILD_TESTING=OFF -DTOMBOLIX_BENCHMARKS=OFF
    exec ./build/src/shell/tombolix "$@"
    ;;
test)
    install_missing "${packages[@]}" "${test_packages[@]}"
    build -DBUILD_TESTING=ON -DTOMBOLIX_BENCHMARKS=ON
    ctest --test-dir build --output-on-failure
    ;;
*)
    echo "usage: $0 run [LIST-FILE] | test" >&2
    exit 2
    ;;
esac
