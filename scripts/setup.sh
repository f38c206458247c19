#!/usr/bin/env bash
# Installs the Debian packages that building, testing and running Kodrell need
# (clang and its runtime libraries for the fuzz targets).
# Safe to run again: it only calls apt-get for packages that are missing.
#   scripts/setup.sh                  what building, testing and running need
set -euo pipefail

PACKAGES=(
    build-essential
    cmake
    pkg-config
    qt6-base-dev
    qt6-base-dev-tools
    qt6-translations-l10n
    qt6-qpa-plugins
    libgl-dev
    libgtest-dev
    rapidjson-dev
    libxcb1-dev
    fonts-wqy-microhei
    xvfb
    xauth
    openbox
    desktop-file-utils
    clang
    libclang-rt-14-dev
)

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
