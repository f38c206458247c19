#!/usr/bin/env bash
# Builds the delete benchmark in Release and runs it: a delete of the middle
# note of a full notes file (32767 notes, 331 MB), with the kernel copy and
# with the copy through user space, against cp + sync + rename of the same
# file. Its files (about 700 MB at the peak) go beside the build unless
# --dir DIR says where; that folder must be on a real disk, not tmpfs. Exits
# with 1 when a target is missed. Not part of the test suite.
#   BUILD_DIR   where to build (default: build-bench in the source tree)
#   Arguments go to the benchmark: --dir DIR, --rounds N, --keep.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$ROOT/build-bench}"

bash "$ROOT/scripts/setup.sh"
cmake -S "$ROOT" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release -DKODRELL_BUILD_BENCH=ON -DKODRELL_BUILD_TESTS=OFF
cmake --build "$BUILD_DIR" -j"$(nproc)" --target kodrell_delete_bench

exec "$BUILD_DIR/bench/kodrell_delete_bench" "$@"
