#!/usr/bin/env bash
# Builds the Debian package from an existing build folder and checks it as a desktop and a
# user would meet it: the desktop entry, the AppStream metadata and the icons, lintian, the
# manual pages (each command and option of --help described), and the programs unpacked from
# the package (not installed) measuring on the virtual bench.
#   tools/package-check.sh [BUILD_DIR]     (default: build; it must have been built)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}

fail() {
    echo "package check: $*" >&2
    exit 1
}

rm -rf "$build/package"
cpack --config "$build/CPackConfig.cmake" -B "$build/package" >"$build/cpack.log" 2>&1 \
    || { cat "$build/cpack.log"; fail "cpack failed"; }
deb=$(ls "$build"/package/kalvex_*_"$(dpkg --print-architecture)".deb)
version=$(dpkg-deb -f "$deb" Version)
echo "$deb: $(du -k "$deb" | cut -f1) kB, installed $(dpkg-deb -f "$deb" Installed-Size) kB"
echo "Depends: $(dpkg-deb -f "$deb" Depends)"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
root=$tmp/root
dpkg-deb -x "$deb" "$root"

# Dependencies come from the binaries: the libraries both programs link must be there.
for lib in libqt6widgets6 libportaudio2 libsndfile1 libstdc++6; do
    dpkg-deb -f "$deb" Depends | grep -q "\b$lib\b" || fail "Depends lacks $lib"
done

# One version everywhere a user sees it.
zcat "$root/usr/share/doc/kalvex/changelog.gz" | head -1 | grep -q "^kalvex ($version)" \
    || fail "the changelog's newest entry is not $version"
grep -q "<release version=\"$version\"" "$root"/usr/share/metainfo/*.metainfo.xml \
    || fail "the AppStream metadata has no release $version"
for page in kalvex kalvex-cli; do
    # grep reads to the end (no -q): zcat killed by SIGPIPE would fail the pipeline.
    zcat "$root/usr/share/man/man1/$page.1.gz" | grep "^\.TH .* \"Kalvex $version\"" >/dev/null \
        || fail "$page(1) is not for Kalvex $version"
    # man's own warnings (bad requests, lines it cannot fit) are faults of the page.
    warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$root/usr/share/man/man1/$page.1.gz" \
        2>&1 >/dev/null)
    [ -z "$warnings" ] || fail "$page(1): $warnings"
done

echo "== Desktop entry, AppStream metadata, icons"
desktops=("$root"/usr/share/applications/*.desktop)
[ "${#desktops[@]}" -eq 2 ] || fail "${#desktops[@]} desktop entries, not the instrument's and the sweep's"
appstreamcli validate-tree --no-net "$root"
for desktop in "${desktops[@]}"; do
    desktop-file-validate "$desktop"
    grep -q "<launchable type=\"desktop-id\">$(basename "$desktop")</launchable>" \
        "$root"/usr/share/metainfo/*.metainfo.xml || fail "the metadata does not launch $(basename "$desktop")"
    program=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$desktop")
    [ -x "$root/usr/bin/$program" ] || fail "$(basename "$desktop") starts $program, which is not in /usr/bin"
    icon=$(sed -n 's/^Icon=//p' "$desktop")
    for size in 16 32 48 64 128 256; do
        [ -f "$root/usr/share/icons/hicolor/${size}x$size/apps/$icon.png" ] || fail "no $size px icon"
    done
done
grep -qx "Exec=kalvex --sweep" "$root"/usr/share/applications/*.Sweep.desktop \
    || fail "the sweep's desktop entry does not start kalvex --sweep"

echo "== lintian"
# Warnings are shown and allowed; errors fail.
lintian_status=0
lintian --fail-on error "$deb" >"$tmp/lintian.log" 2>&1 || lintian_status=$?
grep -v "running with root privileges" "$tmp/lintian.log" || true
[ "$lintian_status" -eq 0 ] || fail "lintian found errors"

echo "== The unpacked programs"
bin=$root/usr/bin
mkdir "$tmp/work"
(
    cd "$tmp/work"
    # Calibrate the virtual bench as the manual says, then measure a capacitor: the whole
    # path from simulation through ./Kalvex.ini to the read-out.
    "$bin/kalvex-cli" simulate short short.wav
    "$bin/kalvex-cli" calibrate short short.wav >/dev/null
    "$bin/kalvex-cli" simulate open open.wav
    "$bin/kalvex-cli" calibrate open open.wav >/dev/null
    "$bin/kalvex-cli" simulate ref ref.wav
    "$bin/kalvex-cli" calibrate ref ref.wav >/dev/null
    "$bin/kalvex-cli" simulate C=4.7uF,ESR=0.3ohm c.wav
    "$bin/kalvex-cli" analyze c.wav --mode C >analyze.txt
    cat analyze.txt
    [ "$(wc -l <analyze.txt)" -eq 4 ] || fail "analyze gave $(wc -l <analyze.txt) rows, not 4"
    grep -q "^block 3: 4.700 uF  0.3[0-9]* om$" analyze.txt || fail "analyze misread the capacitor"
    # The plot writer is found where the package puts it, without a display.
    env -u DISPLAY -u QT_QPA_PLATFORM "$bin/kalvex-cli" sweep --virtual R=100 --points 5 \
        --plot plot.png >/dev/null 2>&1 || fail "sweep --plot failed"
    [ "$(file -b --mime-type plot.png)" = image/png ] || fail "sweep --plot wrote no PNG"
) || exit 1
"$bin/kalvex" --help | grep -q "^usage: kalvex" || fail "kalvex --help"
for program in kalvex kalvex-cli; do
    "$bin/$program" --version | grep -qx "$program [0-9][0-9.]*" || fail "$program --version"
done
# Every command and option the programs list in --help has its place in their manual pages.
documented() { # PAGE OPTION...: each option has its paragraph in the page
    local page=$1 text option
    text=$(zcat "$root/usr/share/man/man1/$page.1.gz")
    shift
    for option in "$@"; do
        grep -q "^\.BI\? \\\\-\\\\-$option\b" <<<"$text" || fail "$page(1) does not describe --$option"
    done
}
options() { "$@" --help | sed -n 's/^  --\([a-z]\+\).*/\1/p' | sort -u; }
documented kalvex $(options "$bin/kalvex")
for command in $("$bin/kalvex-cli" --help | sed -n '/^Subcommands:/,$s/^  \([a-z]\+\) .*/\1/p'); do
    grep -q "^\.SS \"\?$command\b" <(zcat "$root/usr/share/man/man1/kalvex-cli.1.gz") \
        || fail "kalvex-cli(1) has no section for $command"
    documented kalvex-cli $(options "$bin/kalvex-cli" "$command")
done
# The window itself starts from the package on the virtual bench, shows a reading, saves its
# picture and closes, which ends the program, the Virtual bench window included.
(cd "$tmp/work" && KALVEX_SCREENSHOT=$tmp/window.png QT_QPA_PLATFORM=offscreen timeout 60 \
    "$bin/kalvex" --virtual R=1k) 2>"$tmp/window.log" \
    || { cat "$tmp/window.log"; fail "kalvex did not end by itself when its window closed"; }
grep -q "^first reading at" "$tmp/window.log" && [ -s "$tmp/window.png" ] \
    || { cat "$tmp/window.log"; fail "the window did not show a reading"; }
# So does the sweep window: a sweep of 10 points to the end, its ZMA export, and it closes.
mkdir "$tmp/sweep"
(cd "$tmp/work" && KALVEX_SWEEP_EXPORT=$tmp/sweep QT_QPA_PLATFORM=offscreen timeout 60 \
    "$bin/kalvex" --sweep --virtual R=1k) 2>"$tmp/sweep.log" \
    || { cat "$tmp/sweep.log"; fail "kalvex --sweep did not end by itself"; }
[ "$(wc -l <"$tmp/sweep/sweep.zma")" -eq 11 ] \
    || { cat "$tmp/sweep.log"; fail "the sweep window did not export its 10 points"; }
echo "package check: $(basename "$deb") passed"
