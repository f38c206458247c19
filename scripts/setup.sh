#!/usr/bin/env bash
# Installs the Debian packages that Kodrell needs, calling apt-get only for
# those that are missing, so it is safe to run again.
#   scripts/setup.sh            what building and running Kodrell need
#   scripts/setup.sh --tests    that, and what the tests need as well
set -euo pipefail

# Building and running: the compiler, Qt with its X11 plugin and its Chinese
# translations (the standard buttons' texts), the JSON library of the
# terminal tool, xxHash for the save journal's checksums, and a font with
# Chinese characters, since every text of the windows is Chinese.
PACKAGES=(
    build-essential
    cmake
    pkg-config
    qt6-base-dev
    qt6-base-dev-tools
    qt6-translations-l10n
    qt6-qpa-plugins
    libgl-dev
    rapidjson-dev
    libxxhash-dev
    libxcb1-dev
    libxcb-xtest0-dev
    fonts-wqy-microhei
)

# The tests: GoogleTest; a private X server with a window manager for the
# rendering, keyboard and placement tests; the desktop entry's validator;
# man, bash-completion and zsh, to find the installed manual and completions
# as a user's shell does; clang and its sanitizer runtime for the fuzz targets.
TEST_PACKAGES=(
    libgtest-dev
    xvfb
    xauth
    openbox
    xclip
    desktop-file-utils
    man-db
    bash-completion
    zsh
    clang
    libclang-rt-14-dev
)

case "${1:-}" in
"") ;;
--tests) PACKAGES+=("${TEST_PACKAGES[@]}") ;;
*)
    echo "usage: scripts/setup.sh [--tests]" >&2
    exit 2
    ;;
esac

missing=()
for pkg in "${PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$pkg")
    fi
done

if [ ${#missing[@]} -eq 0 ]; then
    echo "setup: all packages present"
    exit 0
fi

if [ "$(id -u)" -eq 0 ]; then
    SUDO=()
else
    SUDO=(sudo)
fi

echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${SUDO[@]}" apt-get update
"${SUDO[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
