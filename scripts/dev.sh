#!/usr/bin/env bash
# Sonolve developer entry point on Debian 12.
#   scripts/dev.sh run    install what is needed, build, run the program
#   scripts/dev.sh test   install what is needed, build once, run every test suite
#   scripts/dev.sh plugins  install what is needed, build the LV2 and VST3 plugins, install them
#                           into ~/.lv2 and ~/.vst3
#   scripts/dev.sh deps | build | bench | demo
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build"
build_tsan="$root/build-tsan"
build_asan="$root/build-asan"
jobs="$(nproc)"

packages=(
    build-essential cmake ninja-build pkg-config git
    clang libclang-rt-dev llvm clang-format
    juce-modules-source libkissfft-dev
    libgtest-dev libgmock-dev libbenchmark-dev
    libasound2-dev libjack-jackd2-dev jackd2 xvfb xauth fonts-dejavu-core fonts-noto-cjk xdotool x11-utils imagemagick
    libfreetype-dev libfontconfig1-dev libpng-dev libjpeg-dev
    libx11-dev libxrandr-dev libxinerama-dev libxcursor-dev libxext-dev libxcomposite-dev libgl-dev
    python3 python3-dev python3-numpy python3-scipy python3-soundfile python3-torch libtorch-dev pybind11-dev python3-pytest python3-matplotlib
    libopenblas0-pthread libspeexdsp1
    lv2-dev sordi lilv-utils jalv liblo-tools
)

as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

deps() {
    local missing=()
    for p in "${packages[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    if [ "${#missing[@]}" -gt 0 ]; then
        echo "Installing: ${missing[*]}"
        as_root apt-get update -q
        as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
    fi
}

# Clang for every tree: it builds this one about a fifth faster than GCC, and the engine runs as
# fast or faster (bench: Full's frame 130 us either way, Lite's 35.5 against 37 us). A tree
# configured before keeps the compiler it was configured with.
build() {
    CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${light_debug_info[@]}" >/dev/null
    cmake --build "$build" -j "$jobs"
}

# Line tables are enough for every stack a test or a sanitizer prints, and build much faster
# than full debug information.
light_debug_info=(-DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG")

# The LV2 and VST3 plugins, built in the ordinary tree and copied into the per-user folders.
plugins() {
    CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${light_debug_info[@]}" -DSONOLVE_PLUGINS=ON >/dev/null
    cmake --build "$build" -j "$jobs" --target sonolve_plugin_install
    echo "Installed $HOME/.lv2/Sonolve.lv2 and $HOME/.vst3/Sonolve.vst3"
}

# Only what this tree's tests run: the program and the other tools would add build time and no test.
# Clang: it builds this tree in a third less time than GCC, and its tests run in half the time.
build_tsan() {
    CC=clang CXX=clang++ cmake -S "$root" -B "$build_tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${light_debug_info[@]}" -DSONOLVE_TSAN=ON >/dev/null
    cmake --build "$build_tsan" -j "$jobs" --target engine_tests processor_tests sonolve-pack
}

# The AddressSanitizer + UndefinedBehaviorSanitizer tree (clang): the whole suite and the fuzz targets
# (no benchmarks: nothing runs them there).
build_asan() {
    CC=clang CXX=clang++ cmake -S "$root" -B "$build_asan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only -DNDEBUG" \
        -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only -DNDEBUG" -DSONOLVE_ASAN_UBSAN=ON \
        -DSONOLVE_BUILD_BENCH=OFF >/dev/null
    cmake --build "$build_asan" -j "$jobs"
}

# Runs one step and says how long it took, so that a slow CI run shows where its time went.
timed() {
    local start=$SECONDS status
    "$@"
    status=$?
    echo "-- $* took $((SECONDS - start)) s"
    return "$status"
}

# Runs one ctest tree and adds its counts to the totals.
passed=0
failed=0
run_ctest() {
    local log status=0
    log="$(mktemp)"
    ctest --test-dir "$1" --output-on-failure -j "$jobs" "${@:2}" 2>&1 | tee "$log" || status=1
    local line total bad
    line="$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1)"
    total="$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$line")"
    bad="$(sed -E 's/.*passed, ([0-9]+) tests? failed.*/\1/' <<<"$line")"
    [ -n "$line" ] || { total=0; bad=1; status=1; }
    passed=$((passed + total - bad))
    failed=$((failed + bad))
    rm -f "$log"
    return "$status"
}

# Runs the Python suites of training/ (model twins, data recipe, quality bench).
run_pytest() {
    local log status=0
    log="$(mktemp)"
    (cd "$root/training" && /usr/bin/python3 -m pytest -q -p no:cacheprovider bench/tests data/tests common/tests lite/tests full/tests) 2>&1 | tee "$log" || status=1
    local good bad
    good="$(grep -oE '[0-9]+ passed' "$log" | tail -n 1 | grep -oE '[0-9]+' || echo 0)"
    bad=0
    for n in $(grep -oE '[0-9]+ (failed|errors?)' "$log" | grep -oE '^[0-9]+'); do bad=$((bad + n)); done
    [ "$status" -eq 0 ] || [ "$bad" -gt 0 ] || bad=1
    passed=$((passed + good))
    failed=$((failed + bad))
    rm -f "$log"
    return "$status"
}

# Runs every fuzz target for a quarter of a minute (a regression run over the committed seeds and
# what the target finds anew; longer campaigns run fuzz.sh by hand) and adds one result per target
# to the totals.
run_fuzz() {
    local log status=0
    log="$(mktemp)"
    "$root/scripts/fuzz.sh" 15 "$build_asan" 2>&1 | tee "$log" || status=1
    local line good bad
    line="$(grep -E '^Fuzzing: [0-9]+ passed, [0-9]+ failed' "$log" | tail -n 1)"
    good="$(sed -E 's/^Fuzzing: ([0-9]+) passed.*/\1/' <<<"$line")"
    bad="$(sed -E 's/.*passed, ([0-9]+) failed.*/\1/' <<<"$line")"
    [ -n "$line" ] || { good=0; bad=1; status=1; }
    passed=$((passed + good))
    failed=$((failed + bad))
    rm -f "$log"
    return "$status"
}

# The end-to-end tests drive the whole program on fixed waits (a JACK recording half a second
# after its ports appear; OSC answers a moment after oscsend; clicks on a virtual desktop) that
# the sanitizer's slower start-up outlasts: they run in build/ only. So do the language screenshots, which add only time there
# (the typeface code they draw with runs in the localisation tests).
asan_excluded='^(Program\.RunsHeadlessOnJackAndSavesItsSessionWhenTerminated|LiveOffline\..*|DeskSession\..*|standalone_user_session|standalone_language_screenshots|two_machines)$'

# Every C++ file as .clang-format lays it out: lists the files it would change. One clang-format
# run for all of them (a run a file took half a minute).
check_format() {
    local files unformatted
    mapfile -t files < <(cd "$root" && find "$root"/{app,bench,engine,host,localisation,plugin,processor,resources,tests,tools,ui} \( -name '*.cpp' -o -name '*.h' \) | sort)
    if [ "${#files[@]}" -eq 0 ]; then
        echo "no C++ file found to check"
        failed=$((failed + 1))
        return 1
    fi
    unformatted="$(clang-format --dry-run -Werror "${files[@]}" 2>&1 | grep -oE '^[^:]+\.(cpp|h):[0-9]+:[0-9]+: error' | cut -d: -f1 | sort -u)"
    if [ -n "$unformatted" ]; then
        echo "not formatted (clang-format -i FILE):"
        sed "s|^$root/|  |" <<<"$unformatted"
        failed=$((failed + 1))
        return 1
    fi
    echo "all ${#files[@]} C++ files are formatted"
    passed=$((passed + 1))
}

run_tests() {
    local status=0
    echo "== Formatting"
    timed check_format || status=1
    echo "== Tests"
    timed run_ctest "$build" || status=1
    echo "== Engine and processor tests under ThreadSanitizer"
    # Tests that run one thread only, at length, hold nothing for this sanitizer: the faulty-input
    # bursts, the kernel comparisons and the engine suites' second run on the portable kernels;
    # nor does the two-machine recipe, whose program's threads the program tests cover.
    TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
        timed run_ctest "$build_tsan" -E '^(FaultyInput\.|VectorKernels\.|engine_tests_portable_kernels$|two_machines$)' || status=1
    echo "== Whole suite under AddressSanitizer and UndefinedBehaviorSanitizer"
    ASAN_OPTIONS="detect_leaks=1:detect_stack_use_after_return=1:strict_init_order=1" \
    UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
    LSAN_OPTIONS="suppressions=$root/tests/sanitizer/lsan.supp:print_suppressions=0" \
    LD_PRELOAD="libX11.so.6" \
        timed run_ctest "$build_asan" -E "$asan_excluded" || status=1
    echo "== Fuzz targets, a quarter of a minute each"
    timed run_fuzz || status=1
    echo "== Python suites"
    timed run_pytest || status=1
    echo "Total: $passed passed, $failed failed"
    return "$status"
}

case "${1:-}" in
    deps)  deps ;;
    build) deps; build ;;
    run)   deps; build; exec "$build/app/sonolve" ;;
    demo)  deps; build; "$build/tools/sonolve-demo" ;;
    test)  timed deps; timed build; timed build_tsan; timed build_asan; run_tests ;;
    bench) deps; build; "$build/bench/engine_bench"; "$build/bench/engine_lock_bench" ;;
    plugins) deps; plugins ;;
    *) echo "usage: $0 run|test|deps|build|bench|demo|plugins" >&2; exit 2 ;;
esac
