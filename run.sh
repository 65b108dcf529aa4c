#!/usr/bin/env bash
# Installs what is missing, builds into build/ and starts the instrument.
# Extra arguments go to kalvex (for example: ./run.sh --virtual R=1k).
set -euo pipefail
cd "$(dirname "$0")"
. tools/deps.sh
kalvex_install_deps
kalvex_configure build
cmake --build build
if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
    echo "kalvex needs a display: run it from a desktop session, or under a virtual one:" >&2
    echo "  xvfb-run -a ./build/app/kalvex $*" >&2
    exit 1
fi
# exec: Ctrl-C in this terminal reaches kalvex itself, which closes its window as usual.
exec ./build/app/kalvex "$@"
