#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer on) and runs them.
#   scripts/fuzz.sh TARGET SECONDS   one target for longer; what it finds is
#                                    kept (see below) for the next run
#   scripts/fuzz.sh --all SECONDS    every target at once, each from a fresh
#                                    copy of its seed corpus (the test command),
#                                    with a fixed seed so that a run can be
#                                    repeated (KODRELL_FUZZ_SEED, default 1)
#   scripts/fuzz.sh --list           the targets
# TARGET is a folder name under fuzz/corpus (notefile, record_codec, ...).
# A crash or broken invariant fails the run; the input that caused it is
# kept under build-fuzz/findings/TARGET and its path printed. Rerun one
# with build-fuzz/fuzz/fuzz_TARGET FILE.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="$ROOT/build-fuzz"
CORPORA="$ROOT/fuzz/corpus"
RSS_LIMIT_MB="${KODRELL_FUZZ_RSS_MB:-2048}"

# The targets' scratch folders, removed however the run ends.
SCRATCH="$(mktemp -d /dev/shm/kodrell-fuzz.XXXXXX 2>/dev/null || mktemp -d)"
trap 'rm -rf -- "$SCRATCH"' EXIT
export KODRELL_FUZZ_SCRATCH="$SCRATCH"

targets() { (cd "$CORPORA" && ls -d -- */ | tr -d /); }

usage() {
    sed -n '2,12p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//' >&2
    exit 2
}

build() {
    cmake -S "$ROOT" -B "$BUILD" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DKODRELL_BUILD_FUZZERS=ON >/dev/null
    cmake --build "$BUILD" -j"$(nproc)"
}

# run TARGET SECONDS CORPUS_DIR: the corpus folder takes the new entries.
run() {
    local target="$1" seconds="$2" corpus="$3"
    local findings="$BUILD/findings/$target"
    local log="$BUILD/logs/$target.log"
    local dict=()
    [ -f "$ROOT/fuzz/$target.dict" ] && dict=(-dict="$ROOT/fuzz/$target.dict")
    local seed=()
    [ -n "${FUZZ_SEED:-}" ] && seed=(-seed="$FUZZ_SEED")
    mkdir -p "$findings" "$(dirname "$log")"
    local status=0
    "$BUILD/fuzz/fuzz_$target" "$corpus" "${dict[@]}" "${seed[@]}" \
        -max_total_time="$seconds" -rss_limit_mb="$RSS_LIMIT_MB" -timeout=60 \
        -print_final_stats=1 -artifact_prefix="$findings/" >"$log" 2>&1 || status=$?
    local execs edges
    execs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)" || true
    edges="$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)" || true
    if [ "$status" -ne 0 ]; then
        echo "fuzz: $target FAILED (exit $status); log $log"
        grep -E '^==== |^SUMMARY|ERROR:' "$log" | head -8 | sed 's/^/fuzz:   /' || true
        grep -o "Test unit written to .*" "$log" | sed 's/^Test unit written to /fuzz:   input kept in /' || true
        return 1
    fi
    echo "fuzz: $target ok, ${execs:-?} executions in ${seconds}s, ${edges:-?} edges covered"
}

run_all() {
    local seconds="$1" pids=() failed=0
    FUZZ_SEED="${KODRELL_FUZZ_SEED:-1}"
    rm -rf "$BUILD/ci-corpus"
    for target in $(targets); do
        mkdir -p "$BUILD/ci-corpus/$target"
        cp -- "$CORPORA/$target"/* "$BUILD/ci-corpus/$target/" 2>/dev/null || true
        run "$target" "$seconds" "$BUILD/ci-corpus/$target" &
        pids+=("$!")
    done
    for pid in "${pids[@]}"; do
        wait "$pid" || failed=1
    done
    [ "$failed" -eq 0 ] || { echo "fuzz: a target failed; fix the store and add the kept input to fuzz/corpus"; exit 1; }
}

run_one() {
    local target="$1" seconds="$2"
    FUZZ_SEED="${KODRELL_FUZZ_SEED:-}"
    [ -d "$CORPORA/$target" ] || { echo "fuzz: no target $target (have: $(targets | tr '\n' ' '))" >&2; exit 2; }
    # New entries stay in the build's corpus, seeded from the repository's.
    local corpus="$BUILD/corpus/$target"
    mkdir -p "$corpus"
    cp -n -- "$CORPORA/$target"/* "$corpus/" 2>/dev/null || true
    run "$target" "$seconds" "$corpus"
    echo "fuzz: corpus $corpus ($(ls "$corpus" | wc -l) inputs), findings $BUILD/findings/$target"
}

case "${1:-}" in
--list) targets ;;
--all)
    [ $# -eq 2 ] || usage
    build
    run_all "$2"
    ;;
"" | -*) usage ;;
*)
    [ $# -eq 2 ] || usage
    build
    run_one "$1" "$2"
    ;;
esac
