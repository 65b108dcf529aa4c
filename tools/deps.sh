#!/usr/bin/env bash
# Installs the Debian 12 packages that building, running and testing Kalvex need.
# Sourced by run.sh and test.sh; uses sudo when not root.
set -euo pipefail

KALVEX_PACKAGES=(cmake ninja-build g++ pkg-config qt6-base-dev qt6-charts-dev qt6-svg-dev
    portaudio19-dev libjack-jackd2-dev jackd2 libsndfile1-dev libcli11-dev libgtest-dev
    libbenchmark-dev xvfb xauth fonts-dejavu-core clang-format clang-tidy
    pulseaudio pulseaudio-utils libasound2-plugins python3-pyvisa python3-pyvisa-py
    clang libclang-rt-14-dev lintian desktop-file-utils appstream dpkg-dev file)
# A window manager on the tests' virtual display, so that closing the window is tested as a
# desktop does it (wmctrl asks openbox, openbox sends WM_DELETE_WINDOW); xprop reads states.
KALVEX_PACKAGES+=(openbox wmctrl x11-utils)
# sox: the tests read a recording with another program than our own reader.
KALVEX_PACKAGES+=(sox)
# python3-pymeasure: a bench-meter driver written by others drives kalvex-cli serve unchanged.
KALVEX_PACKAGES+=(python3-pymeasure)
# Eigen (header-only): the Levenberg-Marquardt solver of the model fits.
KALVEX_PACKAGES+=(libeigen3-dev)
# PipeWire as the default device's sound server, for the tests that run on it as well; not
# pipewire-alsa, which conflicts with pulseaudio (ALSA's pulse plugin reaches pipewire-pulse).
KALVEX_PACKAGES+=(pipewire pipewire-pulse wireplumber dbus)

kalvex_install_deps() {
    local missing=()
    for p in "${KALVEX_PACKAGES[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    echo "Installing: ${missing[*]}"
    $sudo apt-get update
    # jackd2 asks whether to enable realtime scheduling; the default answer is fine.
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y "${missing[@]}"
}

# kalvex_configure BUILD_DIR [cmake options...]
kalvex_configure() {
    local dir=$1; shift
    cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
}
