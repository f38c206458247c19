#!/usr/bin/env bash
# Builds kodrell-cli and its benchmark in Release and runs it: export,
# import and find on a full file of 32767 notes, against iconv, cat >> with
# sync, and the find engine. The files (about 700 MB) go beside the build.
#   BUILD_DIR   where to build (default: build-bench in the source tree)
#   Arguments go to the benchmark: --dir DIR (where its files go), --runs N,
#   --keep.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$ROOT/build-bench}"

bash "$ROOT/scripts/setup.sh"
cmake -S "$ROOT" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release -DKODRELL_BUILD_BENCH=ON -DKODRELL_BUILD_TESTS=OFF
cmake --build "$BUILD_DIR" -j"$(nproc)" --target kodrell_cli_bench

exec "$BUILD_DIR/bench/kodrell_cli_bench" --dir "$BUILD_DIR" "$@"
