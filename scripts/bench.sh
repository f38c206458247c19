#!/usr/bin/env bash
# Installs what is missing, builds Kodrell's benchmark in Release and runs
# it. The benchmark makes its own note files (about 1 GB at its peak, beside
# the build), measures each figure against its reference in the same run and
# prints the table of ratios with PASS or FAIL; it exits with 1 when a
# target is missed. Not part of the test suite.
#   BUILD_DIR   where to build (default: build-bench in the source tree)
#   Arguments go to the benchmark: --dir DIR (where its files go), --keep,
#   --seed N.
#   --delete first runs the delete benchmark instead: a delete in a full
#   file, with the kernel copy and the copy through user space, against
#   cp + sync + rename (arguments: --dir DIR on a real disk, --rounds N,
#   --keep).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$ROOT/build-bench}"
TARGET=kodrell_bench
if [ "${1:-}" = "--delete" ]; then
    TARGET=kodrell_delete_bench
    shift
fi

# The benchmark needs nothing beyond what building Kodrell needs.
bash "$ROOT/scripts/setup.sh"
cmake -S "$ROOT" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release -DKODRELL_BUILD_BENCH=ON -DKODRELL_BUILD_TESTS=OFF
cmake --build "$BUILD_DIR" -j"$(nproc)" --target "$TARGET"

exec "$BUILD_DIR/bench/$TARGET" "$@"
