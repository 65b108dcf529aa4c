#!/usr/bin/env bash
# Installs what is missing, builds, starts what the tests need and runs the whole suite.
# The main build comes first; clang-tidy then reads it in the background at the lowest
# priority, on the CPU time the tests leave, while the sanitizer builds (ASan+UBSan on the
# suite but its real-time audio tests, TSan on the threading tests), the fuzzing and the main
# suite run. Each stage says when it began. KALVEX_SANITIZERS=0 skips the sanitizer builds,
# KALVEX_FUZZ=0 the fuzzing, for a quicker local run.
set -euo pipefail
cd "$(dirname "$0")"
. tools/deps.sh
kalvex_install_deps

werror=OFF
[ "${CI:-}" = "true" ] && werror=ON
jobs=$(nproc)

# Audio end-to-end tests talk to a JACK server of our own, with the dummy backend, so
# no sound card is needed and a user's own JACK server is left alone.
# KALVEX_JACK_SERVER names it differently when several checkouts test at once.
export JACK_DEFAULT_SERVER=${KALVEX_JACK_SERVER:-kalvex-test}
export JACK_NO_AUDIO_RESERVATION=1
jackd_pid=""
stop_jackd() { [ -n "$jackd_pid" ] && kill "$jackd_pid" 2>/dev/null && wait "$jackd_pid" 2>/dev/null; true; }
pulse_pids=""
stop_pulse() { for p in $pulse_pids; do kill "$p" 2>/dev/null && wait "$p" 2>/dev/null; done; true; }
tidy_pid=""
stop_tidy() { [ -n "$tidy_pid" ] && kill -- -"$tidy_pid" 2>/dev/null; true; }
trap 'stop_tidy; stop_jackd; stop_pulse; stop_pipewire' EXIT
stage() { echo "== $1 (at $((SECONDS / 60)) min $((SECONDS % 60)) s)"; }
mkdir -p build
jackd -n "$JACK_DEFAULT_SERVER" --no-realtime -d dummy -r 44100 -p 512 </dev/null >build/jackd.log 2>&1 &
jackd_pid=$!
for _ in $(seq 100); do
    [ "$(jack_wait -c 2>/dev/null)" = running ] && break
    sleep 0.1
done
[ "$(jack_wait -c 2>/dev/null)" = running ] || { echo "jackd did not start:"; cat build/jackd.log; exit 1; }

# The default sound device (ALSA's default, which goes to PulseAudio) through a PulseAudio
# daemon of our own: a null sink "probe" whose monitor is the default source, so what is
# played comes back bit for bit. Its socket and runtime folder lie in KALVEX_PULSE_DIR
# (build/pulse), so a user's own sound server and other checkouts are left alone. A silent
# low-latency stream keeps the null sink from idling in 2-second steps, which would hold a
# new stream's start back by up to 2 s (a sound card's sink answers at once).
pulse_dir=${KALVEX_PULSE_DIR:-$PWD/build/pulse}
start_pulse() {
    mkdir -p "$pulse_dir/run"
    cat >"$pulse_dir/pa.conf" <<EOF
load-module module-null-sink sink_name=probe rate=44100 channels=2 format=s16le
load-module module-native-protocol-unix auth-anonymous=1 socket=$pulse_dir/native
set-default-sink probe
set-default-source probe.monitor
EOF
    export PULSE_SERVER=unix:$pulse_dir/native
    XDG_RUNTIME_DIR=$pulse_dir/run pulseaudio -n -F "$pulse_dir/pa.conf" --daemonize=no --use-pid-file=no \
        --exit-idle-time=-1 --log-target=file:"$pulse_dir/pa.log" </dev/null >/dev/null 2>&1 &
    pulse_pids=$!
    for _ in $(seq 100); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
    pactl info >/dev/null 2>&1 || { echo "pulseaudio did not start:"; cat "$pulse_dir/pa.log"; exit 1; }
    pacat --playback --latency-msec=20 --client-name=kalvex-test-keepalive </dev/zero &
    pulse_pids="$! $pulse_pids"
}
start_pulse

# The same default-device tests through PipeWire, the sound server of current desktops, one
# server at a time: PipeWire, WirePlumber (which needs a D-Bus session, here one of its own) and
# pipewire-pulse in a runtime folder under KALVEX_PIPEWIRE_DIR (build/pipewire), with a null
# sink "probe" as the default sink and its monitor as the default source.
pipewire_dir=${KALVEX_PIPEWIRE_DIR:-$PWD/build/pipewire}
pipewire_pids=""
stop_pipewire() {
    for p in $pipewire_pids; do kill "$p" 2>/dev/null && wait "$p" 2>/dev/null; done
    pipewire_pids=""
    [ -s "$pipewire_dir/dbus.pid" ] && kill "$(cat "$pipewire_dir/dbus.pid")" 2>/dev/null
    rm -f "$pipewire_dir/dbus.pid"
    true
}
start_pipewire() {
    rm -rf "$pipewire_dir"
    mkdir -p "$pipewire_dir/run"
    chmod 700 "$pipewire_dir/run"
    XDG_RUNTIME_DIR=$pipewire_dir/run dbus-daemon --session --fork \
        --address="unix:path=$pipewire_dir/run/bus" --print-pid=1 >"$pipewire_dir/dbus.pid"
    local env=(env XDG_RUNTIME_DIR="$pipewire_dir/run"
        DBUS_SESSION_BUS_ADDRESS="unix:path=$pipewire_dir/run/bus")
    "${env[@]}" pipewire </dev/null >"$pipewire_dir/pipewire.log" 2>&1 &
    pipewire_pids=$!
    sleep 0.5
    "${env[@]}" wireplumber </dev/null >"$pipewire_dir/wireplumber.log" 2>&1 &
    pipewire_pids="$! $pipewire_pids"
    "${env[@]}" pipewire-pulse </dev/null >"$pipewire_dir/pipewire-pulse.log" 2>&1 &
    pipewire_pids="$! $pipewire_pids"
    export PULSE_SERVER=unix:$pipewire_dir/run/pulse/native
    for _ in $(seq 100); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
    pactl load-module module-null-sink sink_name=probe channel_map=front-left,front-right >/dev/null
    # WirePlumber takes a moment to see the new sink before it can be the default.
    for _ in $(seq 50); do
        pactl set-default-sink probe 2>/dev/null && pactl set-default-source probe.monitor 2>/dev/null \
            && pactl info | grep -q "Default Sink: probe" && return 0
        sleep 0.1
    done
    echo "pipewire did not start:"; cat "$pipewire_dir"/*.log; exit 1
}
# Runs the default-device tests of the build in $1 on PipeWire, then gives PulseAudio back.
run_on_pipewire() {
    stop_pulse
    pulse_pids=""
    start_pipewire
    local begin=$SECONDS status=0
    ctest --test-dir "$1" --output-on-failure -L "pulse|pipewire" -LE slow || status=$?
    echo "PipeWire tests: $((SECONDS - begin)) s"
    stop_pipewire
    start_pulse
    return $status
}

export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export LSAN_OPTIONS=suppressions=$PWD/tools/lsan.supp:print_suppressions=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tools/tsan.supp

stage "Main build"
kalvex_configure build -DKALVEX_WERROR=$werror
cmake --build build

stage "Static checks (clang-format now, clang-tidy in the background)"
git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run --Werror
# A session of its own, so that an early exit can stop it with all its clang-tidy processes.
setsid bash -c 'git ls-files "*.cpp" | xargs nice -n 19 run-clang-tidy -p build -quiet -j "$1" \
    >build/clang-tidy.log 2>&1; echo $? >build/clang-tidy.status' tidy "$jobs" &
tidy_pid=$!

stage "Debian package (built from the main build and checked)"
tools/package-check.sh build

# The sanitizer builds: -O1 and line tables, which is what their reports need, in about half
# the time of the main build's flags.
sanitizer_flags=(-DKALVEX_WERROR=$werror -DKALVEX_BUILD_BENCH=OFF
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG")
if [ "${KALVEX_SANITIZERS:-1}" != 0 ]; then
    stage "AddressSanitizer + UndefinedBehaviorSanitizer"
    kalvex_configure build-asan "${sanitizer_flags[@]}" -DKALVEX_SANITIZE=address
    cmake --build build-asan
    # The audio end-to-end tests (JACK, PulseAudio, PipeWire) run in the main suite: under
    # the sanitizers they would add minutes of real-time audio to the run.
    ctest --test-dir build-asan --output-on-failure -j"$jobs" -LE "slow|jack|pulse|pipewire"

    stage "ThreadSanitizer (threading tests)"
    kalvex_configure build-tsan "${sanitizer_flags[@]}" -DKALVEX_SANITIZE=thread -DKALVEX_BUILD_APP=OFF
    cmake --build build-tsan --target engine_tests kalvex-cli
    ctest --test-dir build-tsan --output-on-failure -j"$jobs" -L threads
fi

if [ "${KALVEX_FUZZ:-1}" != 0 ]; then
    stage "Fuzzing (libFuzzer with ASan+UBSan, half a minute per harness)"
    KALVEX_FUZZ_SECONDS=${KALVEX_FUZZ_SECONDS:-30} tools/fuzz.sh
fi

stage "The default device through PipeWire"
run_on_pipewire build

stage "Main suite"
suite=0
ctest --test-dir build --output-on-failure -j"$jobs" || suite=$?

stage "clang-tidy's result"
wait "$tidy_pid" || true
tidy_pid=""
if [ "$(cat build/clang-tidy.status 2>/dev/null)" != 0 ]; then
    grep -E "warning:|error:" -A3 build/clang-tidy.log || tail -20 build/clang-tidy.log
    echo "clang-tidy found problems"
    exit 1
fi
echo "clang-tidy: no problems"
stage "Done"
exit $suite
