#!/usr/bin/env bash
# Installs what is missing, builds Kodrell, installs it into its own folder
# (the notes file Function.ddt lives beside the program), adds it to the
# desktop's applications with its icon, and starts it.
#   KODRELL_HOME   where Kodrell is installed and run (default: ~/Kodrell)
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
KODRELL_HOME="${KODRELL_HOME:-$HOME/Kodrell}"
BUILD_DIR="${BUILD_DIR:-$ROOT/build}"

bash "$ROOT/scripts/setup.sh"
cmake -S "$ROOT" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release -DKODRELL_BUILD_TESTS=OFF
cmake --build "$BUILD_DIR" -j"$(nproc)"
cmake --install "$BUILD_DIR" --prefix "$KODRELL_HOME"

echo "Kodrell is installed in $KODRELL_HOME; its notes are $KODRELL_HOME/Function.ddt"
DATA_HOME="$HOME/.local/share"
case "${XDG_DATA_HOME:-}" in /*) DATA_HOME="$XDG_DATA_HOME" ;; esac
echo "It is also in your desktop's applications: $DATA_HOME/applications/kodrell.desktop"
exec "$KODRELL_HOME/kodrell"
