#!/usr/bin/env bash
# cmake --install as a user runs it: the program goes to the root of the
# prefix (its notes file lives beside it), the desktop entry and the icons
# go to the user's XDG data folder, and the entry starts the installed
# program. A staged install (DESTDIR) leaves the user's folders alone.
#   desktop_install_test.sh BUILD_DIR
set -euo pipefail

BUILD_DIR="$1"
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
failures=0

fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# Width and height from a PNG's header.
png_size() {
    local bytes
    bytes=$(od -An -tu1 -j16 -N8 "$1" | tr -s ' ')
    read -r w1 w2 w3 w4 h1 h2 h3 h4 <<<"$bytes"
    echo "$(((w1 << 24) | (w2 << 16) | (w3 << 8) | w4))x$(((h1 << 24) | (h2 << 16) | (h3 << 8) | h4))"
}

check_installed() {
    local case="$1" prefix="$2" data_home="$3" exec_line="$4" pick_exec_line="$5"
    [ -x "$prefix/kodrell" ] || fail "$case: no executable $prefix/kodrell"
    [ -x "$prefix/kodrell-pick" ] || fail "$case: no executable $prefix/kodrell-pick"
    local entry="$data_home/applications/kodrell.desktop"
    if [ ! -f "$entry" ]; then
        fail "$case: no desktop entry $entry"
        return
    fi
    grep -qxF "Exec=$exec_line" "$entry" || fail "$case: $(grep '^Exec=' "$entry") is not Exec=$exec_line"
    grep -qxF "TryExec=$prefix/kodrell" "$entry" || fail "$case: $(grep '^TryExec=' "$entry")"
    grep -qxF "Icon=kodrell" "$entry" || fail "$case: the entry names no kodrell icon"
    # The quick picker as the entry's action.
    grep -qxF "Actions=pick;" "$entry" || fail "$case: the entry offers no quick picker"
    sed -n '/^\[Desktop Action pick\]$/,$p' "$entry" | grep -qxF "Exec=$pick_exec_line" ||
        fail "$case: the action does not start $pick_exec_line"
    desktop-file-validate "$entry" || fail "$case: desktop-file-validate refused the entry"
    for size in 16 32 48 64 128 256; do
        local icon="$data_home/icons/hicolor/${size}x${size}/apps/kodrell.png"
        if [ ! -f "$icon" ]; then
            fail "$case: no icon $icon"
        elif [ "$(png_size "$icon")" != "${size}x${size}" ]; then
            fail "$case: $icon is $(png_size "$icon")"
        fi
    done
}

install_as() {
    local home="$1" prefix="$2"
    shift 2
    env HOME="$home" "$@" cmake --install "$BUILD_DIR" --prefix "$prefix" >"$WORK/install.log" 2>&1 ||
        { cat "$WORK/install.log"; fail "cmake --install into $prefix failed"; }
}

# A home folder with a space in its path, as many have.
home="$WORK/home of user"
prefix="$home/Kodrell"
install_as "$home" "$prefix" XDG_DATA_HOME=
check_installed "default data folder" "$prefix" "$home/.local/share" "\"$prefix/kodrell\"" "\"$prefix/kodrell-pick\""

home="$WORK/home2"
install_as "$home" "$home/Kodrell" XDG_DATA_HOME="$WORK/data"
check_installed "XDG_DATA_HOME" "$home/Kodrell" "$WORK/data" "$home/Kodrell/kodrell" "$home/Kodrell/kodrell-pick"
[ ! -e "$home/.local/share/applications" ] || fail "XDG_DATA_HOME: the entry went to ~/.local/share as well"

home="$WORK/home3"
install_as "$home" /opt/kodrell DESTDIR="$WORK/stage" XDG_DATA_HOME=
[ -x "$WORK/stage/opt/kodrell/kodrell" ] || fail "DESTDIR: no staged executable"
[ ! -e "$home/.local/share" ] || fail "DESTDIR: a staged install wrote into the home folder"

if [ "$failures" -ne 0 ]; then
    echo "$failures failed"
    exit 1
fi
echo "desktop install: all cases passed"
