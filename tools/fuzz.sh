#!/usr/bin/env bash
# Builds the libFuzzer harnesses of tests/fuzz with clang in build-fuzz and runs each for
# KALVEX_FUZZ_SECONDS (60 by default), two at a time, on a copy of its seed corpus, so the
# repository's corpus stays as it is. Fails when any harness reports a finding; its log and
# the input that caused it stay in build-fuzz/fuzz-logs and build-fuzz.
# Usage: tools/fuzz.sh [harness...]   (default: every harness)
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/deps.sh

seconds=${KALVEX_FUZZ_SECONDS:-60}
dir=build-fuzz
CC=clang CXX=clang++ kalvex_configure "$dir" -DKALVEX_FUZZ=ON -DKALVEX_BUILD_APP=OFF \
    -DKALVEX_BUILD_BENCH=OFF
cmake --build "$dir" --target fuzzers

harnesses=("$@")
[ ${#harnesses[@]} -eq 0 ] && harnesses=($(ls tests/fuzz/corpus))
mkdir -p "$dir/fuzz-logs"
# The files the harnesses write go to a folder of this run, on the RAM disk when there is one.
tmp=$(mktemp -d -p /dev/shm kalvex-fuzz.XXXXXX 2>/dev/null || mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export TMPDIR=$tmp
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

run() {
    local name=$1 corpus=$dir/fuzz-corpus/$1
    rm -rf "$corpus" && mkdir -p "$corpus" && cp tests/fuzz/corpus/"$name"/* "$corpus"/
    # -max_len leaves room for a settings file or a recording header with some frames.
    (cd "$dir" && "./tests/fuzz/$name" -max_total_time="$seconds" -timeout=20 -max_len=4096 \
        -print_final_stats=1 -artifact_prefix="fuzz-logs/$name-" "fuzz-corpus/$name") \
        >"$dir/fuzz-logs/$name.log" 2>&1
}

failed=()
pids=()
names=()
for name in "${harnesses[@]}"; do
    run "$name" &
    pids+=($!)
    names+=("$name")
    if [ ${#pids[@]} -eq 2 ]; then
        wait "${pids[0]}" || failed+=("${names[0]}")
        pids=("${pids[@]:1}")
        names=("${names[@]:1}")
    fi
done
for i in "${!pids[@]}"; do
    wait "${pids[$i]}" || failed+=("${names[$i]}")
done

for name in "${harnesses[@]}"; do
    log=$dir/fuzz-logs/$name.log
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    echo "fuzz $name: ${runs:-?} runs in ${seconds} s ($(( ${runs:-0} / seconds )) exec/s)"
done
if [ ${#failed[@]} -gt 0 ]; then
    for name in "${failed[@]}"; do
        echo "== fuzz finding in $name (log: $dir/fuzz-logs/$name.log)"
        grep -E "property failed|ERROR: |runtime error|Test unit written|^[^ ]+:[0-9]+: " \
            "$dir/fuzz-logs/$name.log" | head -20
    done
    exit 1
fi
