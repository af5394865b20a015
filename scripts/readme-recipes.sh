#!/usr/bin/env bash
# Builds and runs the library recipes of README.md exactly as they are written.
# Each fenced block that follows a line `<!-- recipe: NAME... -->` is saved
# under each of those names; the blocks whose name ends in .sh are then run in
# order in one shell, as a reader would type them, from the top of a copy of
# the source tree, with HOME inside the work folder (the recipes install into
# $HOME/.local). Nothing else is prepared: what a recipe needs, the README
# says how to make.
#   scripts/readme-recipes.sh [WORK_DIR]    (default: a temporary folder, removed)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
if [[ $# -gt 0 ]]; then
    work=$1
    rm -rf "$work"
    mkdir -p "$work"
    work=$(cd "$work" && pwd)
else
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
fi
tree=$work/zurozuv
mkdir -p "$tree" "$work/home"

# The tree as git sees it, uncommitted changes included; without git, all
# but the build folders.
copy_tree() {
    if git -C "$root" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
        (cd "$root" && git ls-files -z --cached --others --exclude-standard |
            xargs -0 sh -c 'for f; do [ -e "$f" ] && printf "%s\0" "$f"; done' sh) |
            tar -C "$root" --null -T - -cf - | tar -C "$1" -xf -
    else
        tar -C "$root" --exclude='./build*' --exclude=./.git -cf - . | tar -C "$1" -xf -
    fi
}
copy_tree "$tree"

awk -v dir="$tree" -v order="$work/order" '
    /^<!-- recipe: .* -->$/ { names = substr($0, 14, length($0) - 17); next }
    /^```/ {
        if (inside) { inside = 0; names = ""; next }
        if (names != "") {
            inside = 1
            count = split(names, files, " ")
            for (i = 1; i <= count; ++i) {
                path = dir "/" files[i]
                system("mkdir -p \"$(dirname \"" path "\")\"")
                printf "" > path
                if (files[i] ~ /\.sh$/) print files[i] >> order
            }
            next
        }
    }
    inside { for (i = 1; i <= count; ++i) print >> (dir "/" files[i]) }
' "$root/README.md"

[[ -s $work/order ]] || { echo "no recipes found in README.md" >&2; exit 1; }
script=$work/recipes.sh
{
    echo 'set -euxo pipefail'
    while read -r name; do cat "$tree/$name"; done <"$work/order"
} >"$script"
echo "== running $(tr '\n' ' ' <"$work/order")"
(cd "$tree" && env HOME="$work/home" bash "$script")
echo "README recipes ok"
