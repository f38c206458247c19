#!/usr/bin/env bash
# Removes Kodrell: what its install put into the install folder, and the
# links it made in the home folder (the programs in ~/.local/bin, the
# manual, the completion, the desktop entry and the icons), as the install
# folder's install-manifest.txt lists them, with the folders the install
# made for them. The notes (Function.ddt and its helper files) and any
# other file in the install folder stay, and it says where.
#   ~/Kodrell/uninstall.sh          the copy in an install folder removes that install
#   scripts/uninstall.sh            removes the install in $KODRELL_HOME (default ~/Kodrell)
#   uninstall.sh --purge            also deletes the notes, after one question
set -euo pipefail

# The notes, their save journal and delete copy, and the journals Kodrell
# set aside: Fsave.tmp.stale, then Fsave.tmp.stale.2 up to .100 (the
# store's kMaxSetAsideNames in store/SaveJournal.cpp).
NOTES=(Function.ddt Fsave.tmp Fdele.tmp Fsave.tmp.stale Fsave.tmp.stale.{2..100})

say() { printf 'uninstall: %s\n' "$*"; }
fail() {
    printf 'uninstall: %s\n' "$*" >&2
    exit 1
}

purge=0
case "${1:-}" in
"") ;;
--purge) purge=1 ;;
*)
    echo "usage: uninstall.sh [--purge]" >&2
    exit 2
    ;;
esac

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
if [ -f "$here/install-manifest.txt" ]; then
    prefix="$here"
else
    prefix="${KODRELL_HOME:-$HOME/Kodrell}"
    prefix="$(cd "$prefix" 2>/dev/null && pwd)" ||
        fail "no Kodrell install in ${KODRELL_HOME:-$HOME/Kodrell} / 此处没有安装 Kodrell"
fi
manifest="$prefix/install-manifest.txt"
[ -f "$manifest" ] ||
    fail "no Kodrell install in $prefix (it has no install-manifest.txt) / 此处没有安装 Kodrell：$prefix"
# The paths in the list are spelled as the install spelled the folder.
recorded="$(sed -n "s/^file\t\(.*\)\/install-manifest\.txt\$/\1/p" "$manifest" | tail -n 1)"
[ -n "$recorded" ] && [ "$recorded" -ef "$prefix" ] ||
    fail "$manifest was written for another folder (${recorded:-none}); was the install moved? / 安装文件夹已被移动"
prefix="$recorded"

if [ "$purge" -eq 1 ]; then
    # A running Kodrell holds a lock on its notes; deleting them under it
    # would lose whatever it saves next.
    if [ -f "$prefix/Function.ddt" ] && ! flock -n "$prefix/Function.ddt" true 2>/dev/null; then
        fail "Kodrell is using $prefix/Function.ddt; close it first / Kodrell 正在使用笔记文件，请先关闭它"
    fi
    # Notes kept elsewhere through a link (a synced folder, say) are not
    # this install's to delete: only the link goes, and the user is told
    # where the notes stay.
    linked_notes=""
    if [ -L "$prefix/Function.ddt" ]; then
        linked_notes="$(readlink -f -- "$prefix/Function.ddt" || true)"
        printf 'Function.ddt links to %s, which is kept; only the link is deleted. / Function.ddt 链接到 %s，该文件保留，只删除链接。\n' \
            "$linked_notes" "$linked_notes"
    fi
    printf 'Also delete your notes, %s, for good? [y/N] / 同时永久删除笔记吗？[y/N] ' "$prefix/Function.ddt"
    answer=""
    read -r answer || true
    case "$answer" in
    y | Y | yes | YES | Yes) ;;
    *)
        purge=0
        say "the notes stay / 笔记保留"
        ;;
    esac
fi

files=()
links=()
dirs=()
while IFS=$'\t' read -r kind path; do
    case "$kind" in
    file) files+=("$path") ;;
    link) links+=("$path") ;;
    dir) dirs+=("$path") ;;
    esac
done <"$manifest"

# Links go only when they still lead into this install: a later install
# elsewhere may have taken the name over.
for link in "${links[@]}"; do
    if [ -L "$link" ]; then
        case "$(readlink -- "$link")" in
        "$prefix"/*) rm -f -- "$link" ;;
        *) say "left alone: $link (it leads to another install) / 未删除：$link" ;;
        esac
    fi
done

# Files only inside the install folder, whatever the list says.
for file in "${files[@]}"; do
    case "$file" in
    "$prefix"/*) rm -f -- "$file" ;;
    esac
done
if [ "$purge" -eq 1 ]; then
    # Under the notes' lock, so that a Kodrell started while the question
    # waited keeps its notes.
    remove_notes() {
        local name paths=()
        for name in "${NOTES[@]}"; do
            paths+=("$prefix/$name")
        done
        rm -f -- "${paths[@]}"
    }
    if [ -f "$prefix/Function.ddt" ]; then
        exec {lock}<"$prefix/Function.ddt"
        if flock -n "$lock"; then
            remove_notes
        else
            say "Kodrell started meanwhile: the notes stay, $prefix/Function.ddt / Kodrell 已启动，笔记保留"
        fi
        exec {lock}<&-
    else
        remove_notes
    fi
    if [ -n "$linked_notes" ]; then
        say "your notes are kept at $linked_notes / 笔记保留在 $linked_notes"
    fi
fi

# The folders the files leave empty inside the install folder, and those
# the install made in the home folder, deepest first; a folder that is not
# empty stays.
for file in "${files[@]}"; do
    case "$file" in
    "$prefix"/*)
        folder="$(dirname -- "$file")"
        while [ "$folder" != "$prefix" ] && rmdir -- "$folder" 2>/dev/null; do
            folder="$(dirname -- "$folder")"
        done
        ;;
    esac
done
if [ ${#dirs[@]} -gt 0 ]; then
    while IFS= read -r folder; do
        rmdir -- "$folder" 2>/dev/null || true
    done < <(printf '%s\n' "${dirs[@]}" | sort -r)
fi

# Desktops watch these folders; refresh their caches where they exist.
data_home="$HOME/.local/share"
case "${XDG_DATA_HOME:-}" in /*) data_home="$XDG_DATA_HOME" ;; esac
if command -v update-desktop-database >/dev/null && [ -f "$data_home/applications/mimeinfo.cache" ]; then
    update-desktop-database -q "$data_home/applications" || true
fi
if command -v gtk-update-icon-cache >/dev/null && [ -f "$data_home/icons/hicolor/icon-theme.cache" ]; then
    gtk-update-icon-cache -q -t -f "$data_home/icons/hicolor" || true
fi

say "Kodrell is uninstalled from $prefix / Kodrell 已卸载"
if rmdir -- "$prefix" 2>/dev/null; then
    exit 0
fi
if [ -e "$prefix/Function.ddt" ] || [ -L "$prefix/Function.ddt" ]; then
    say "your notes are kept: $prefix/Function.ddt / 笔记已保留：$prefix/Function.ddt"
fi
kept=()
for name in "$prefix"/* "$prefix"/.[!.]*; do
    [ -e "$name" ] || [ -L "$name" ] || continue
    [ "$name" = "$prefix/Function.ddt" ] || kept+=("$(basename -- "$name")")
done
if [ ${#kept[@]} -gt 0 ]; then
    say "also kept in $prefix: ${kept[*]} / 同时保留：${kept[*]}"
fi
