#!/usr/bin/env bash
# Installs what is missing, builds Kodrell with its tests and runs them all:
# once in a normal build and once under AddressSanitizer and
# UndefinedBehaviorSanitizer. Most window tests use Qt's offscreen
# platform; the rendering, keyboard and accessibility tests start their own
# Xvfb, so no display is needed. Then, where clang is present, each fuzz
# target runs for KODRELL_FUZZ_SECONDS (default 60), all at once.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
JOBS="$(nproc)"

bash "$ROOT/scripts/setup.sh" --tests

run_suite() {
    local dir="$1"; shift
    cmake -S "$ROOT" -B "$dir" -DKODRELL_BUILD_TESTS=ON "$@"
    cmake --build "$dir" -j"$JOBS"
    QT_QPA_PLATFORM=offscreen ctest --test-dir "$dir" --output-on-failure -j"$JOBS" --timeout 600
}

run_suite "$ROOT/build-tests" -DCMAKE_BUILD_TYPE=RelWithDebInfo
ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
    run_suite "$ROOT/build-asan" -DCMAKE_BUILD_TYPE=Debug -DKODRELL_SANITIZE=ON

if command -v clang++ >/dev/null 2>&1; then
    bash "$ROOT/scripts/fuzz.sh" --all "${KODRELL_FUZZ_SECONDS:-60}"
else
    echo "test: clang++ not found, fuzz targets skipped"
fi
