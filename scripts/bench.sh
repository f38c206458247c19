#!/usr/bin/env bash
# Installs what is missing, builds Kodrell's benchmarks in Release and runs
# them: the main benchmark, then the find benchmark (finding notes by their
# text against grep on a file of 32767 notes). They make their own note
# files (about 1 GB at the peak, beside the build), measure each figure
# against its reference in the same run and print the table of ratios with
# PASS or FAIL; the script exits with 1 when a target is missed. Not part
# of the test suite.
#   BUILD_DIR   where to build (default: build-bench in the source tree)
#   Arguments go to both benchmarks: --dir DIR (where their files go),
#   --keep, --seed N, --only NAME,... (measures of the main benchmark; the
#   find benchmark then does not run).
#   A first argument "find" runs the find benchmark alone.
#   A first argument "--delete" runs the delete benchmark alone: a delete
#   in a full file, with the kernel copy and the copy through user space,
#   against cp + sync + rename, then the same delete seen from outside
#   through X alone (the built kodrell on a private Xvfb, keys sent, its
#   caption and folder watched) (arguments: --dir DIR on a real disk,
#   --rounds N, --keep).
#   A first argument "pick" runs the quick picker's benchmark alone: its
#   start from outside against an empty Qt window, at 1 and 32767 notes,
#   and its key presses during searches (on a private Xvfb where DISPLAY
#   is not set; --dir DIR, --keep, --seed N).
#   A first argument "window" runs the main window's probe alone: its
#   start, reading a note, saving an edit, adding a note and typing in the
#   find window, at 1 and 32767 notes, seen from outside through X alone
#   (the built kodrell on a private Xvfb with openbox, keys and clicks
#   sent, its windows, their pixels and its folder watched) (arguments:
#   --dir DIR, --rounds N, --keep).
#   The terminal tool has its own: scripts/bench-cli.sh.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$ROOT/build-bench}"

# The delete probe needs the X server, the window manager and the XTEST
# library the tests use as well.
bash "$ROOT/scripts/setup.sh" --tests
cmake -S "$ROOT" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release -DKODRELL_BUILD_BENCH=ON -DKODRELL_BUILD_TESTS=OFF
cmake --build "$BUILD_DIR" -j"$(nproc)" --target kodrell_bench kodrell_find_bench kodrell_delete_bench \
    kodrell_delete_probe kodrell_pick_bench kodrell_window_probe

case "${1:-}" in
find)
    shift
    exec "$BUILD_DIR/bench/kodrell_find_bench" "$@"
    ;;
--delete)
    shift
    status=0
    "$BUILD_DIR/bench/kodrell_delete_bench" "$@" || status=$?
    "$BUILD_DIR/bench/kodrell_delete_probe" "$@" || status=$?
    exit "$status"
    ;;
window)
    shift
    exec "$BUILD_DIR/bench/kodrell_window_probe" "$@"
    ;;
pick)
    shift
    if [ -z "${DISPLAY:-}" ]; then
        exec xvfb-run -a -s "-screen 0 1920x1080x24" "$BUILD_DIR/bench/kodrell_pick_bench" "$@"
    fi
    exec "$BUILD_DIR/bench/kodrell_pick_bench" "$@"
    ;;
esac

status=0
"$BUILD_DIR/bench/kodrell_bench" "$@" || status=$?
"$BUILD_DIR/bench/kodrell_find_bench" "$@" || status=$?
exit "$status"
