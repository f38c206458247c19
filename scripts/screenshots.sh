#!/usr/bin/env bash
# Takes the pictures of Kodrell's windows that the README shows, as a user
# sees them: on an X server (Xvfb) with a window manager (Openbox) that
# draws the frames, at 96 dpi. Each window is opened over a small notes file
# by the rendering test's probe.
#   scripts/screenshots.sh [OUTPUT_DIR]     (default: docs/screenshots)
#   QT_SCALE_FACTOR=2 scripts/screenshots.sh /tmp/shots   pictures at 192 dpi
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
OUT="$(mkdir -p "${1:-$ROOT/docs/screenshots}" && cd "${1:-$ROOT/docs/screenshots}" && pwd)"
BUILD_DIR="${BUILD_DIR:-$ROOT/build-screenshots}"

if [ "${KODRELL_SCREENSHOTS_INSIDE:-}" != 1 ]; then
    bash "$ROOT/scripts/setup.sh" --tests
    cmake -S "$ROOT" -B "$BUILD_DIR" -DKODRELL_BUILD_TESTS=ON >/dev/null
    cmake --build "$BUILD_DIR" --target tst_render -j"$(nproc)"
    KODRELL_SCREENSHOTS_INSIDE=1 BUILD_DIR="$BUILD_DIR" \
        exec xvfb-run -a -s "-screen 0 1280x1024x24 -dpi 96 -nolisten tcp" "$0" "$OUT"
fi

# Inside the X server from here on.
unset WAYLAND_DISPLAY
export QT_QPA_PLATFORM=xcb
openbox --sm-disable >/dev/null 2>&1 &
WM_PID=$!
trap 'kill "$WM_PID" 2>/dev/null || true' EXIT
sleep 1

declare -A PICTURES=(
    [frmList]=main-window
    [frmlogo]=splash
    [frmInORedit]=add-edit-window
    [frmAbout]=about-window
    ["MsgBox(35)"]=unsaved-changes-prompt
)
for window in "${!PICTURES[@]}"; do
    file="$OUT/${PICTURES[$window]}.png"
    "$BUILD_DIR/tests/tst_render" --probe "$window" --grab "$file" >/dev/null
    echo "screenshots: $file"
done
