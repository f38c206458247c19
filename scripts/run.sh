#!/usr/bin/env bash
# Installs what building and running need, builds Kodrell, installs it into
# its own folder (the notes file Function.ddt lives beside the program),
# links it where the system looks (~/.local/bin, the manual, the
# completion, the desktop's applications), and starts it.
#   KODRELL_HOME   where Kodrell is installed and run (default: ~/Kodrell);
#                  outside the home folder nothing is linked into ~/.local
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
KODRELL_HOME="${KODRELL_HOME:-$HOME/Kodrell}"
BUILD_DIR="${BUILD_DIR:-$ROOT/build}"

bash "$ROOT/scripts/setup.sh"
cmake -S "$ROOT" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release -DKODRELL_BUILD_TESTS=OFF
cmake --build "$BUILD_DIR" -j"$(nproc)"
cmake --install "$BUILD_DIR" --prefix "$KODRELL_HOME"

echo "Kodrell is installed in $KODRELL_HOME; its notes are $KODRELL_HOME/Function.ddt"
if [ "$HOME/.local/bin/kodrell-cli" -ef "$KODRELL_HOME/kodrell-cli" ]; then
    echo "kodrell, kodrell-cli and kodrell-pick are linked into ~/.local/bin; the desktop's applications list Kodrell"
    case ":$PATH:" in
    *":$HOME/.local/bin:"*) ;;
    *)
        echo "~/.local/bin is not on your PATH yet: log in again (Debian's ~/.profile adds it once it"
        echo "exists), or add this line to ~/.profile:  PATH=\"\$HOME/.local/bin:\$PATH\""
        ;;
    esac
fi
echo "To remove Kodrell and keep the notes: $KODRELL_HOME/uninstall.sh"
exec "$KODRELL_HOME/kodrell"
