#!/usr/bin/env bash
# cmake --install and uninstall.sh as a user runs them, each case in a fresh
# temporary home folder made from /etc/skel: the programs go to the root of
# the prefix (the notes file lives beside them), and when the prefix is in
# the home folder they are linked into ~/.local/bin, the manual into
# ~/.local/share/man and the completion, the desktop entry and the icons
# into the user's XDG data folder, where a login shell, man, bash-completion
# and the desktop find them. The uninstall takes away exactly that and keeps
# the notes.
#   install_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail

BUILD_DIR="$1"
SOURCE_DIR="$2"
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
failures=0

fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# A home folder as a new user gets it.
fresh_home() {
    rm -rf "$1"
    mkdir -p "$1"
    cp -a /etc/skel/. "$1"/
}

# Everything under a folder, one path a line, links with their targets.
listing() {
    [ -e "$1" ] || return 0
    (cd "$1" && find . -mindepth 1 -printf '%p %l\n' | sort)
}

# A notes file of one note titled "Hello".
write_notes() {
    printf '%-100s%s%-10000s' Hello 0 'MsgBox "Hello"' >"$1"
}

install_as() {
    local home="$1" prefix="$2"
    shift 2
    env HOME="$home" XDG_DATA_HOME= "$@" cmake --install "$BUILD_DIR" --prefix "$prefix" >"$WORK/install.log" 2>&1 ||
        { cat "$WORK/install.log"; fail "cmake --install into $prefix failed"; }
}

# uninstall HOME INPUT SCRIPT [ARGS...]: runs an uninstall script as the
# user, INPUT its answer; the output is kept in $WORK/uninstall.log.
uninstall_as() {
    local home="$1" input="$2"
    shift 2
    printf '%s\n' "$input" | env HOME="$home" XDG_DATA_HOME= "${extra_env[@]}" bash "$@" >"$WORK/uninstall.log" 2>&1
}
extra_env=()

# Width and height from a PNG's header.
png_size() {
    local bytes
    bytes=$(od -An -tu1 -j16 -N8 "$1" | tr -s ' ')
    read -r w1 w2 w3 w4 h1 h2 h3 h4 <<<"$bytes"
    echo "$(((w1 << 24) | (w2 << 16) | (w3 << 8) | w4))x$(((h1 << 24) | (h2 << 16) | (h3 << 8) | h4))"
}

# check_linked CASE HOME PREFIX DATA_HOME EXEC_LINE: the links lead into the
# prefix, the desktop entry starts the installed program, man finds the
# manual from the PATH entry ~/.local/bin, and the tool found by name
# reads the notes beside it.
check_linked() {
    local case="$1" home="$2" prefix="$3" data_home="$4" exec_line="$5"
    local program
    for program in kodrell kodrell-cli kodrell-pick; do
        [ -x "$prefix/$program" ] || fail "$case: no executable $prefix/$program"
        [ "$home/.local/bin/$program" -ef "$prefix/$program" ] || fail "$case: ~/.local/bin/$program does not lead to $prefix/$program"
    done
    [ "$data_home/bash-completion/completions/kodrell-cli" -ef "$prefix/share/bash-completion/completions/kodrell-cli" ] ||
        fail "$case: no completion in $data_home/bash-completion/completions"
    local entry="$data_home/applications/kodrell.desktop"
    if [ ! -f "$entry" ]; then
        fail "$case: no desktop entry $entry"
        return
    fi
    grep -qxF "Exec=$exec_line" "$entry" || fail "$case: $(grep '^Exec=' "$entry") is not Exec=$exec_line"
    grep -qxF "TryExec=$prefix/kodrell" "$entry" || fail "$case: $(grep '^TryExec=' "$entry")"
    grep -qxF "Icon=kodrell" "$entry" || fail "$case: the entry names no kodrell icon"
    # The quick picker as the entry's action, its Exec written as the program's.
    local pick_exec_line="${exec_line%kodrell*}kodrell-pick${exec_line##*kodrell}"
    grep -qxF "Actions=pick;" "$entry" || fail "$case: the entry offers no quick picker"
    sed -n '/^\[Desktop Action pick\]$/,$p' "$entry" | grep -qxF "Exec=$pick_exec_line" ||
        fail "$case: the action does not start $pick_exec_line"
    desktop-file-validate "$entry" || fail "$case: desktop-file-validate refused the entry"
    local size
    for size in 16 32 48 64 128 256; do
        local icon="$data_home/icons/hicolor/${size}x${size}/apps/kodrell.png"
        if [ ! -f "$icon" ]; then
            fail "$case: no icon $icon"
        elif [ "$(png_size "$icon")" != "${size}x${size}" ]; then
            fail "$case: $icon is $(png_size "$icon")"
        fi
    done

    local user_env=(env -i HOME="$home" PATH="$home/.local/bin:/usr/bin:/bin")
    local page
    page="$("${user_env[@]}" man -w kodrell-cli 2>&1)" || fail "$case: man -w kodrell-cli: $page"
    [ "$page" -ef "$prefix/share/man/man1/kodrell-cli.1" ] || fail "$case: man found $page"
    "${user_env[@]}" MANPAGER=cat man kodrell-cli 2>/dev/null | grep -q "kodrell-cli - Kodrell's notes" ||
        fail "$case: man kodrell-cli shows no page"
    write_notes "$prefix/Function.ddt"
    local listed
    listed="$(cd "$WORK" && "${user_env[@]}" kodrell-cli list 2>&1)" || true
    [ "$listed" = $'1\t0\tHello' ] || fail "$case: kodrell-cli by name lists: $listed"
}

# check_uninstalled CASE BEFORE AFTER_DIR EXPECTED...: the folder holds what
# it held before the install, and the files named.
check_left() {
    local case="$1" before="$2" folder="$3"
    shift 3
    local expected
    expected="$( (printf '%s\n' "$before"; for f in "$@"; do printf './%s \n' "$f"; done) | sed '/^$/d' | sort)"
    local left
    left="$(listing "$folder")"
    if [ "$left" != "$expected" ]; then
        fail "$case: after the uninstall $folder holds"
        diff <(echo "$expected") <(echo "$left") | sed 's/^/    /'
    fi
}

# 1. A home folder with a space in its path, as many have; uninstalled with
# the copy in the install folder, the notes and their helper files kept
# (a journal and two journals set aside).
home="$WORK/home of user"
fresh_home "$home"
before="$(listing "$home")"
prefix="$home/Kodrell"
install_as "$home" "$prefix"
check_linked "default" "$home" "$prefix" "$home/.local/share" "\"$prefix/kodrell\""
helpers=(Fsave.tmp Fsave.tmp.stale Fsave.tmp.stale.2)
for name in "${helpers[@]}"; do
    : >"$prefix/$name"
done
uninstall_as "$home" "" "$prefix/uninstall.sh" || { cat "$WORK/uninstall.log"; fail "default: uninstall failed"; }
check_left "default" "$before" "$home" Kodrell Kodrell/Function.ddt "${helpers[@]/#/Kodrell/}"
grep -qF "$prefix/Function.ddt" "$WORK/uninstall.log" || fail "default: the uninstall does not say where the notes are"
grep -qF "also kept in $prefix: ${helpers[*]} " "$WORK/uninstall.log" ||
    { cat "$WORK/uninstall.log"; fail "default: the uninstall does not name the helper files it kept"; }

# 2. In a real interactive login shell on a terminal, as a new user's:
# Debian's .profile puts ~/.local/bin on the PATH once it exists, and
# bash-completion loads the completion on the first Tab. (bash-completion
# splits its per-user folder at spaces, so this home has none.)
home="$WORK/home2"
fresh_home "$home"
before="$(listing "$home")"
prefix="$home/Kodrell"
install_as "$home" "$prefix"
write_notes "$prefix/Function.ddt"
printf 'cd && kodrell-cli ex\t--format mark\t-o out.md\nexit\n' |
    timeout 60 env -i HOME="$home" TERM=dumb PATH=/usr/bin:/bin script -qfec "bash -il" /dev/null >"$WORK/session.log" 2>&1 || true
if ! grep -qx '## 1\. Hello' "$home/out.md" 2>/dev/null; then
    fail "interactive: Tab did not complete kodrell-cli export --format markdown"
    sed 's/^/    /' "$WORK/session.log"
fi
rm -f "$home/out.md" "$home/.bash_history"
# Every command the tool's help names is offered for the first word.
commands="$("$prefix/kodrell-cli" --help | sed -n '/^Commands:/,/^$/p' | awk '/^  [a-z]/ {print $1}')"
offered="$(bash -c '. "$1"; COMP_WORDS=(kodrell-cli ""); COMP_CWORD=1; _kodrell_cli; printf "%s\n" "${COMPREPLY[@]}"' _ \
    "$home/.local/share/bash-completion/completions/kodrell-cli")"
for command in $commands; do
    grep -qx -- "$command" <<<"$offered" || fail "bash completion: the command $command is not offered"
done
[ -n "$commands" ] || fail "bash completion: kodrell-cli --help names no command"
# zsh, with the two lines the README gives for ~/.zshrc.
cat >"$home/.zshrc" <<'EOF'
fpath=(~/.local/share/zsh/site-functions $fpath)
autoload -Uz compinit && compinit -u
EOF
printf 'cd && ~/.local/bin/kodrell-cli ex\t--form\tmark\t-o out.md\nexit\n' |
    timeout 60 env -i HOME="$home" TERM=dumb PATH=/usr/bin:/bin script -qfec "zsh -i" /dev/null >"$WORK/session.log" 2>&1 || true
if ! grep -qx '## 1\. Hello' "$home/out.md" 2>/dev/null; then
    fail "zsh: Tab did not complete kodrell-cli export --format markdown"
    sed 's/^/    /' "$WORK/session.log"
fi
rm -f "$home/out.md" "$home/.zshrc" "$home/.zcompdump"
# 3. --purge, answered yes, from the source tree: the notes go with their
# journal, their delete copy and every journal set aside (Fsave.tmp.stale,
# .stale.2, ... .stale.100); a file of the user's that only looks like one
# stays and is named; nothing else is left.
for name in Fsave.tmp Fdele.tmp Fsave.tmp.stale Fsave.tmp.stale.2 Fsave.tmp.stale.3 Fsave.tmp.stale.100 \
    Fsave.tmp.stale.2.old; do
    : >"$prefix/$name"
done
uninstall_as "$home" y "$SOURCE_DIR/scripts/uninstall.sh" --purge ||
    { cat "$WORK/uninstall.log"; fail "purge: uninstall failed"; }
check_left "purge" "$before" "$home" Kodrell Kodrell/Fsave.tmp.stale.2.old
grep -qF "also kept in $prefix: Fsave.tmp.stale.2.old " "$WORK/uninstall.log" ||
    { cat "$WORK/uninstall.log"; fail "purge: the uninstall does not name the file it kept"; }

# 4. Another XDG data folder, a ~/.local/bin that was there before, and an
# install over an install: --purge answered no keeps the notes and what was
# there before.
home="$WORK/home3"
fresh_home "$home"
mkdir -p "$home/.local/bin"
: >"$home/.local/bin/other-tool"
before="$(listing "$home")"
data="$WORK/data"
install_as "$home" "$home/Kodrell" XDG_DATA_HOME="$data"
install_as "$home" "$home/Kodrell" XDG_DATA_HOME="$data"
check_linked "XDG_DATA_HOME" "$home" "$home/Kodrell" "$data" "$home/Kodrell/kodrell"
[ ! -e "$home/.local/share/applications" ] || fail "XDG_DATA_HOME: the entry went to ~/.local/share as well"
extra_env=(XDG_DATA_HOME="$data" KODRELL_HOME="$home/Kodrell")
uninstall_as "$home" n "$SOURCE_DIR/scripts/uninstall.sh" --purge || { cat "$WORK/uninstall.log"; fail "XDG_DATA_HOME: uninstall failed"; }
extra_env=()
check_left "XDG_DATA_HOME" "$before" "$home" Kodrell Kodrell/Function.ddt
[ ! -e "$data" ] || fail "XDG_DATA_HOME: $data is left: $(listing "$data")"

# 5. Two installs in one home: the second takes the links over, and
# uninstalling the first leaves them to it.
home="$WORK/home4"
fresh_home "$home"
install_as "$home" "$home/KodrellA"
install_as "$home" "$home/KodrellB"
uninstall_as "$home" "" "$home/KodrellA/uninstall.sh" || fail "two installs: uninstalling the first failed"
[ "$home/.local/bin/kodrell-cli" -ef "$home/KodrellB/kodrell-cli" ] || fail "two installs: the second's link went"
check_linked "two installs" "$home" "$home/KodrellB" "$home/.local/share" "$home/KodrellB/kodrell"
rm "$home/KodrellB/Function.ddt"
uninstall_as "$home" "" "$home/KodrellB/uninstall.sh" || fail "two installs: uninstalling the second failed"
# The folders the first made stay, empty, since the second's links were in
# them when the first went; no file or link is left.
[ -z "$(cd "$home" && find . -mindepth 1 ! -type d ! -name ".*" -print)" ] || fail "two installs: left $(listing "$home")"

# 6. --purge while a Kodrell holds the notes: refused, nothing removed.
home="$WORK/home5"
fresh_home "$home"
install_as "$home" "$home/Kodrell"
write_notes "$home/Kodrell/Function.ddt"
installed="$(listing "$home")"
if flock "$home/Kodrell/Function.ddt" env HOME="$home" bash "$home/Kodrell/uninstall.sh" --purge </dev/null >"$WORK/uninstall.log" 2>&1; then
    fail "in use: --purge went ahead while the notes were locked"
fi
[ "$(listing "$home")" = "$installed" ] || fail "in use: the refused uninstall removed something"

# 7. A prefix outside the home folder leaves the home folder alone.
home="$WORK/home6"
fresh_home "$home"
before="$(listing "$home")"
install_as "$home" "$WORK/opt/kodrell"
[ -x "$WORK/opt/kodrell/kodrell-cli" ] || fail "outside: no executable"
[ "$(listing "$home")" = "$before" ] || fail "outside: the install wrote into the home folder"
uninstall_as "$home" "" "$WORK/opt/kodrell/uninstall.sh" || fail "outside: uninstall failed"
[ ! -e "$WORK/opt/kodrell" ] || fail "outside: left $(listing "$WORK/opt/kodrell")"

# 8. A staged install (DESTDIR, as packaging does) stays inside its stage.
home="$WORK/home7"
fresh_home "$home"
before="$(listing "$home")"
install_as "$home" /opt/kodrell DESTDIR="$WORK/stage"
[ -x "$WORK/stage/opt/kodrell/kodrell" ] || fail "DESTDIR: no staged executable"
grep -qxF "Exec=/opt/kodrell/kodrell" "$WORK/stage/opt/kodrell/share/applications/kodrell.desktop" ||
    fail "DESTDIR: the staged entry does not start /opt/kodrell/kodrell"
grep -qxF $'file\t/opt/kodrell/kodrell' "$WORK/stage/opt/kodrell/install-manifest.txt" ||
    fail "DESTDIR: the manifest does not name the installed paths"
[ "$(listing "$home")" = "$before" ] || fail "DESTDIR: a staged install wrote into the home folder"

# 9. A file of the user's own under one of the names the install links, a
# program in ~/.local/bin or a file in the XDG data folder, is neither
# replaced by the install nor removed by the uninstall; the other links are
# made and go.
home="$WORK/home8"
fresh_home "$home"
own=(
    .local/bin/kodrell-cli
    .local/share/applications/kodrell.desktop
    .local/share/bash-completion/completions/kodrell-cli
    .local/share/zsh/site-functions/_kodrell-cli
    .local/share/icons/hicolor/48x48/apps/kodrell.png
    .local/share/man/man1/kodrell-cli.1
)
for place in "${own[@]}"; do
    mkdir -p "$(dirname "$home/$place")"
    printf 'mine: %s\n' "$place" >"$home/$place"
done
before="$(listing "$home")"
install_as "$home" "$home/Kodrell"
said="$(tr -s '\n ' '  ' <"$WORK/install.log")" # cmake wraps its warnings
for place in "${own[@]}"; do
    [ "$(cat "$home/$place")" = "mine: $place" ] || fail "own file $place: the install replaced it"
    grep -qF "Not linking $home/$place:" <<<"$said" || fail "own file $place: the install did not say it left it alone"
done
[ "$home/.local/bin/kodrell" -ef "$home/Kodrell/kodrell" ] || fail "own files: ~/.local/bin/kodrell was not linked"
[ "$home/.local/share/icons/hicolor/16x16/apps/kodrell.png" -ef "$home/Kodrell/share/icons/hicolor/16x16/apps/kodrell.png" ] ||
    fail "own files: the 16x16 icon was not linked"
uninstall_as "$home" "" "$home/Kodrell/uninstall.sh" || fail "own files: uninstall failed"
for place in "${own[@]}"; do
    [ "$(cat "$home/$place" 2>/dev/null)" = "mine: $place" ] || fail "own file $place: the uninstall removed it"
done
check_left "own files" "$before" "$home"

# 10. --purge where Function.ddt links to notes kept elsewhere (a synced
# folder): answered yes, only the link goes; the notes stay and the
# uninstall says where.
home="$WORK/home10"
fresh_home "$home"
install_as "$home" "$home/Kodrell"
mkdir -p "$home/Sync"
write_notes "$home/Sync/work.ddt"
notes_before="$(cat "$home/Sync/work.ddt")"
ln -s ../Sync/work.ddt "$home/Kodrell/Function.ddt"
uninstall_as "$home" y "$home/Kodrell/uninstall.sh" --purge || { cat "$WORK/uninstall.log"; fail "linked notes: uninstall failed"; }
[ ! -e "$home/Kodrell/Function.ddt" ] && [ ! -L "$home/Kodrell/Function.ddt" ] || fail "linked notes: the link is still there"
[ "$(cat "$home/Sync/work.ddt" 2>/dev/null)" = "$notes_before" ] || fail "linked notes: the notes the link led to are gone"
grep -q "your notes are kept at $home/Sync/work.ddt" "$WORK/uninstall.log" ||
    { cat "$WORK/uninstall.log"; fail "linked notes: the uninstall did not say where the notes are"; }

if [ "$failures" -ne 0 ]; then
    echo "$failures failed"
    exit 1
fi
echo "install: all cases passed"
