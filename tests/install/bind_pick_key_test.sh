#!/usr/bin/env bash
# scripts/bind-pick-key.sh against a stand-in for gsettings that keeps its
# values in files: GNOME's own Super+V refused, a free key bound as a custom
# shortcut, the same key in another spelling changing that shortcut rather
# than adding one, a key of another custom shortcut refused.
#   bind_pick_key_test.sh SOURCE_DIR
set -euo pipefail

SCRIPT="$1/scripts/bind-pick-key.sh"
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# The stand-in: SCHEMA[:PATH] KEY values as files under $STORE, holding
# gsettings' notation; a value given that is no quoted text is kept quoted.
mkdir -p "$WORK/bin" "$WORK/store" "$WORK/home/Kodrell"
cat >"$WORK/bin/gsettings" <<'STUB'
#!/usr/bin/env bash
store="$STORE"
case "$1" in
list-schemas) ls "$store" | grep -v : ;;
list-keys) ls "$store/$2" ;;
get) cat "$store/$2/$3" 2>/dev/null || echo "''" ;;
set)
    mkdir -p "$store/$2"
    value="$4"
    case "$value" in \'* | \"* | \[* | @*) ;; *) value="'$value'" ;; esac
    printf '%s\n' "$value" >"$store/$2/$3"
    ;;
esac
STUB
chmod +x "$WORK/bin/gsettings"
printf '#!/bin/sh\n' >"$WORK/home/Kodrell/kodrell-pick"
chmod +x "$WORK/home/Kodrell/kodrell-pick"
media=org.gnome.settings-daemon.plugins.media-keys
mkdir -p "$WORK/store/$media" "$WORK/store/org.gnome.shell.keybindings"
echo "@as []" >"$WORK/store/$media/custom-keybindings"
echo "['<Super>l']" >"$WORK/store/$media/screensaver"
echo "['<Super>v', '<Super>m']" >"$WORK/store/org.gnome.shell.keybindings/toggle-message-tray"

bind() {
    env PATH="$WORK/bin:$PATH" STORE="$WORK/store" HOME="$WORK/home" KODRELL_HOME= \
        bash "$SCRIPT" "$@" >"$WORK/out" 2>&1
}
custom() {
    cat "$WORK/store/$media.custom-keybinding:/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/custom$1/$2"
}

if bind; then fail "Super+V, GNOME's own, was bound"; fi
grep -q "toggle-message-tray" "$WORK/out" || fail "the refusal names no taker: $(cat "$WORK/out")"
[ "$(cat "$WORK/store/$media/custom-keybindings")" = "@as []" ] || fail "a refused key changed the shortcuts"

bind '<Super><Shift>v' --paste || fail "a free key was refused: $(cat "$WORK/out")"
[ "$(cat "$WORK/store/$media/custom-keybindings")" = "['/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/custom0/']" ] ||
    fail "shortcut list: $(cat "$WORK/store/$media/custom-keybindings")"
[ "$(custom 0 binding)" = "'<Super><Shift>v'" ] || fail "binding: $(custom 0 binding)"
[ "$(custom 0 command)" = "\"'$WORK/home/Kodrell/kodrell-pick' --paste\"" ] || fail "command: $(custom 0 command)"

bind '<Shift><Mod4>V' || fail "our own key in another spelling was refused: $(cat "$WORK/out")"
[ "$(cat "$WORK/store/$media/custom-keybindings")" = "['/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/custom0/']" ] ||
    fail "a second shortcut was added: $(cat "$WORK/store/$media/custom-keybindings")"
[ "$(custom 0 command)" = "\"'$WORK/home/Kodrell/kodrell-pick'\"" ] || fail "command not changed: $(custom 0 command)"

other="$WORK/store/$media.custom-keybinding:/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/custom1"
mkdir -p "$other"
echo "'<Control><Alt>t'" >"$other/binding"
echo "'gnome-terminal'" >"$other/command"
echo "'Terminal'" >"$other/name"
echo "['/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/custom0/', '/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/custom1/']" >"$WORK/store/$media/custom-keybindings"
if bind '<Primary><Alt>T'; then fail "another shortcut's key was bound"; fi
grep -q "gnome-terminal" "$WORK/out" || fail "the refusal names no taker: $(cat "$WORK/out")"
[ "$(custom 0 binding)" = "'<Shift><Mod4>V'" ] || fail "a refused key changed our shortcut: $(custom 0 binding)"

if [ "$failures" -ne 0 ]; then
    echo "$failures failed"
    exit 1
fi
echo "bind-pick-key: all cases passed"
