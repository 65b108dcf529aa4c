#!/usr/bin/env bash
# Installs what is missing, builds the instrument into build/ and starts it.
# Extra arguments go to kalvex (for example: ./run.sh --virtual R=1k, ./run.sh --help).
set -euo pipefail
cd "$(dirname "$0")"
. tools/deps.sh
kalvex_install_deps
# The same folder and configuration as test.sh, but only the program that starts here: the
# tests and benchmarks are built when test.sh runs, reusing what this build made.
kalvex_configure build
cmake --build build --target kalvex
case "${1:-}" in
    --help | -h | --version) exec ./build/app/kalvex "$@" ;;
esac
if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
    echo "kalvex needs a display: run it from a desktop session, or under a virtual one:" >&2
    echo "  xvfb-run -a ./build/app/kalvex $*" >&2
    exit 1
fi
# exec: Ctrl-C in this terminal reaches kalvex itself, which closes its window as usual.
exec ./build/app/kalvex "$@"
