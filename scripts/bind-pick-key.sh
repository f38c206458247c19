#!/usr/bin/env bash
# Binds a key to Kodrell's quick picker (kodrell-pick) in GNOME, as a
# custom shortcut (what Settings → Keyboard → Custom Shortcuts makes),
# through gsettings. Refuses a key that GNOME or another shortcut already
# uses; run again with another key, or again with the same key to change
# the command. Other desktops: see the README.
#   scripts/bind-pick-key.sh [KEY] [--paste]
#   KEY       a GNOME accelerator, '<Super>v' unless given (quote it)
#   --paste   the picker also pastes into the window you came from
#   KODRELL_HOME  where Kodrell is installed (default ~/Kodrell)
set -euo pipefail

key='<Super>v'
paste=""
for arg in "$@"; do
    case "$arg" in
    --paste) paste=" --paste" ;;
    -h | --help)
        sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//'
        exit 0
        ;;
    -*)
        echo "bind-pick-key: unknown option $arg" >&2
        exit 2
        ;;
    *) key="$arg" ;;
    esac
done

program="${KODRELL_HOME:-$HOME/Kodrell}/kodrell-pick"
if [ ! -x "$program" ]; then
    echo "bind-pick-key: $program is not installed (scripts/run.sh installs it; set KODRELL_HOME if it lives elsewhere)" >&2
    exit 1
fi
if ! command -v gsettings >/dev/null 2>&1; then
    echo "bind-pick-key: gsettings not found: this script binds the key in GNOME only (see the README for other desktops)" >&2
    exit 1
fi

media_keys=org.gnome.settings-daemon.plugins.media-keys
custom_schema=$media_keys.custom-keybinding
custom_base=/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings
if ! gsettings list-schemas | grep -qxF "$media_keys"; then
    echo "bind-pick-key: GNOME's keyboard settings ($media_keys) are not installed here" >&2
    exit 1
fi

# An accelerator in one spelling: modifiers lower case, their aliases
# merged, sorted; then the key, lower case.
normalize() {
    local accel="$1" mods=() mod
    while [[ "$accel" =~ ^\<([^>]*)\>(.*)$ ]]; do
        mod="${BASH_REMATCH[1],,}"
        accel="${BASH_REMATCH[2]}"
        case "$mod" in
        ctrl | control | primary) mod=control ;;
        mod4 | super) mod=super ;;
        mod1 | alt) mod=alt ;;
        esac
        mods+=("$mod")
    done
    local sorted
    sorted="$(printf '%s\n' "${mods[@]}" | sort -u | tr '\n' '+')"
    printf '%s%s\n' "$sorted" "${accel,,}"
}

# The quoted strings of a gsettings value, one per line.
strings_of() {
    grep -o "'[^']*'" <<<"$1" | sed "s/^'//; s/'\$//" || true
}

wanted="$(normalize "$key")"
if [ "$wanted" = "$(normalize '')" ] || [[ "$wanted" == *+ ]]; then
    echo "bind-pick-key: “$key” names no key" >&2
    exit 2
fi

paths="$(gsettings get $media_keys custom-keybindings)"
ours=""
n=0
for path in $(strings_of "$paths"); do
    command="$(gsettings get "$custom_schema:$path" command)"
    binding="$(strings_of "$(gsettings get "$custom_schema:$path" binding)")"
    if [[ "$command" == *kodrell-pick* ]]; then
        ours="$path"
        continue
    fi
    if [ -n "$binding" ] && [ "$(normalize "$binding")" = "$wanted" ]; then
        echo "bind-pick-key: $key is taken by the custom shortcut $(gsettings get "$custom_schema:$path" name) ($command); choose another key" >&2
        exit 1
    fi
done

for schema in org.gnome.desktop.wm.keybindings org.gnome.shell.keybindings org.gnome.mutter.keybindings \
    org.gnome.mutter.wayland.keybindings $media_keys; do
    gsettings list-schemas | grep -qxF "$schema" || continue
    for name in $(gsettings list-keys "$schema"); do
        [ "$name" = custom-keybindings ] && continue
        for binding in $(strings_of "$(gsettings get "$schema" "$name")"); do
            if [ "$(normalize "$binding")" = "$wanted" ]; then
                echo "bind-pick-key: $key is taken by GNOME ($schema $name); choose another key, for example '<Super><Shift>v'" >&2
                exit 1
            fi
        done
    done
done

if [ -z "$ours" ]; then
    while strings_of "$paths" | grep -qxF "$custom_base/custom$n/"; do
        n=$((n + 1))
    done
    ours="$custom_base/custom$n/"
    list="$(strings_of "$paths" | sed "s/.*/'&'/" | tr '\n' ',')"
    gsettings set $media_keys custom-keybindings "[${list}'$ours']"
fi
# Values in gsettings' own notation: the command is run as a shell would
# split it, so the program's path is quoted.
quoted_program="'${program//\'/\'\\\'\'}'"
command_text="$quoted_program$paste"
command_text="${command_text//\\/\\\\}"
gsettings set "$custom_schema:$ours" name "'快速粘贴'"
gsettings set "$custom_schema:$ours" command "\"${command_text//\"/\\\"}\""
gsettings set "$custom_schema:$ours" binding "'$key'"
echo "bind-pick-key: $key now starts $program$paste"
