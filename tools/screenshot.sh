#!/usr/bin/env bash
# Takes the window's pictures for the documentation: the instrument on the virtual bench,
# calibrated as the help text says (short, open, standard resistor, by kalvex-cli into a
# settings file of its own), one picture per mode under a virtual display, into docs/.
# Also tells how long the program took from its start to the first reading of the
# component (the block after the pre-fill block) and how much memory was resident then.
# BUILD_DIR picks the build folder (default build/); it is built when needed.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$root/${BUILD_DIR:-build}
if [ ! -x "$build/app/kalvex" ] || [ ! -x "$build/cli/kalvex-cli" ]; then
    cmake -S . -B "$build" -G Ninja -DKALVEX_BUILD_APP=ON >/dev/null
    cmake --build "$build" --target kalvex kalvex-cli
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
cli=$build/cli/kalvex-cli
"$cli" calibrate short --virtual short >/dev/null
"$cli" calibrate open --virtual open >/dev/null
"$cli" calibrate ref --virtual R=100 >/dev/null

# shoot MODE COMPONENT PICTURE
shoot() {
    local mode=$1 component=$2 picture=$root/docs/$3
    rm -f t0 log
    KALVEX_SCREENSHOT=$picture KALVEX_SCREENSHOT_MODE=$mode \
        xvfb-run -a -s "-screen 0 800x600x24" \
        sh -c 'date +%s.%N >t0; exec "$0" --virtual "$1"' "$build/app/kalvex" "$component" 2>log
    local start first rss
    start=$(cat t0)
    read -r first rss < <(sed -n 's/^first reading at \([0-9.]*\) s.*resident \([0-9]*\) kB$/\1 \2/p' log)
    [ -s "$picture" ] || { echo "no picture for mode $mode:"; cat log; exit 1; }
    awk -v s="$start" -v f="$first" -v r="$rss" -v m="$mode" -v c="$component" -v p="$3" \
        'BEGIN { printf "%-4s %-16s %-16s first reading after %.3f s, resident %.1f MB\n", m, c, p, f - s, r / 1024 }'
}

shoot R R=1k window-r.png
shoot L L=4.7m,R=1.2 window-l.png
shoot C C=4.7u,ESR=0.3 window-c.png
shoot Ref. R=100 window-ref.png
