#!/usr/bin/env bash
# Runs every libFuzzer target of the sanitizer tree for SECONDS each, two at a time.
#   scripts/fuzz.sh SECONDS [BUILD_DIR]      (BUILD_DIR defaults to build-asan/)
# Each target starts from its committed seeds (tests/fuzz/seeds/<target>), the models of the
# repository and of the tree's golden data, and keeps what it learns in BUILD_DIR/fuzz-corpus/<target>.
# Fails when a target crashes, leaks, runs out of memory or hangs; the input is kept in
# BUILD_DIR/fuzz-artifacts/<target>/ and printed. Ends with "Fuzzing: N passed, N failed".
set -uo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${1:?usage: $0 SECONDS [BUILD_DIR]}"
build="$(cd "${2:-$root/build-asan}" && pwd)"

targets=(fuzz_lite_model fuzz_full_model fuzz_container fuzz_sealed_container fuzz_processor_state fuzz_host_session fuzz_session_text fuzz_osc_packet)

# Inputs a model loader needs are whole models, about 3 MB.
max_len() {
    case "$1" in
        fuzz_lite_model|fuzz_full_model) echo 4000000 ;;
        *) echo 4096 ;;
    esac
}

# Model seeds are too large for the repository: copy them from the sources and the golden data.
generated_seeds() {
    local target="$1" dir="$build/fuzz-seeds/$1"
    mkdir -p "$dir"
    case "$target" in
        fuzz_lite_model)
            cp -f "$root/resources/models/lite.newdrv8" "$dir/"
            for f in "$build"/golden/lite/*.newdrv8; do [ -f "$f" ] && cp -f "$f" "$dir/"; done ;;
        fuzz_full_model)
            cp -f "$root/resources/models/full.simplv7" "$dir/"
            for f in "$build"/golden/full/*.simplv7; do [ -f "$f" ] && cp -f "$f" "$dir/"; done ;;
    esac
    echo "$dir"
}

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:symbolize=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$root/tests/sanitizer/lsan.supp:print_suppressions=0}"

run_target() {
    local target="$1" exe="$build/tests/fuzz/$1"
    local corpus="$build/fuzz-corpus/$target" artifacts="$build/fuzz-artifacts/$target/"
    local log="$build/fuzz-logs/$target.log"
    rm -rf "$artifacts"
    mkdir -p "$corpus" "$artifacts" "$build/fuzz-logs"
    if [ ! -x "$exe" ]; then
        echo "missing target $exe" >"$log"
        echo 1 >"$log.status"
        return
    fi
    local seeds
    seeds="$(generated_seeds "$target")"
    local status=0
    local dict=()
    [ -f "$root/tests/fuzz/dicts/$target.dict" ] && dict=(-dict="$root/tests/fuzz/dicts/$target.dict")
    # A single allocation beyond 512 MB is a fault here: no input of these sizes needs one.
    nice -n 19 "$exe" "${dict[@]}" -max_total_time="$seconds" -timeout=60 -rss_limit_mb=4096 -malloc_limit_mb=512 -max_len="$(max_len "$target")" \
        -artifact_prefix="$artifacts" -print_final_stats=1 \
        "$corpus" "$root/tests/fuzz/seeds/$target" "$seeds" >"$log" 2>&1 || status=$?
    echo "$status" >"$log.status"
}

pids=()
for target in "${targets[@]}"; do
    # Two at a time, one per core.
    while [ "$(jobs -rp | wc -l)" -ge 2 ]; do wait -n || true; done
    echo "== fuzzing $target for ${seconds}s"
    run_target "$target" &
    pids+=($!)
done
wait

passed=0
failed=0
for target in "${targets[@]}"; do
    log="$build/fuzz-logs/$target.log"
    status="$(cat "$log.status" 2>/dev/null || echo 1)"
    runs="$(grep -oE 'stat::number_of_executed_units: [0-9]+' "$log" | grep -oE '[0-9]+$' || echo '?')"
    found=()
    for f in "$build/fuzz-artifacts/$target"/{crash,leak,oom,timeout}-*; do [ -f "$f" ] && found+=("$f"); done
    if [ "$status" -eq 0 ] && [ "${#found[@]}" -eq 0 ]; then
        echo "$target: passed ($runs runs)"
        passed=$((passed + 1))
    else
        echo "$target: FAILED (exit $status, $runs runs); log $log"
        tail -n 60 "$log"
        for f in "${found[@]}"; do
            echo "-- input that failed: $f"
            head -c 512 "$f" | od -A d -c | head -n 20
        done
        failed=$((failed + 1))
    fi
done

echo "Fuzzing: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
