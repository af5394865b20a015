#!/usr/bin/env bash
# Runs every example of the README's command section, one line at a time, in
# a scratch folder with the sample picture, the built command first on the
# PATH. Fails at the first example that fails.
#   scripts/readme-examples.sh            uses build/zurozuv (scripts/test.sh builds it)
#   BUILD_DIR=... scripts/readme-examples.sh
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BUILD_DIR:-$root/build}
if [[ ! -x $build/zurozuv ]]; then
    echo "readme-examples: no command at $build/zurozuv; run scripts/test.sh first" >&2
    exit 1
fi

# The examples are the sh block that follows the line introducing them.
mapfile -t examples < <(awk '
    /^Examples of every command, as run from the source tree/ { armed = 1; next }
    armed && /^```sh/ { inside = 1; next }
    inside && /^```/ { exit }
    inside && NF { print }
' "$root/README.md")
if (( ${#examples[@]} == 0 )); then
    echo "readme-examples: found no examples in README.md" >&2
    exit 1
fi

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/samples"
cp "$root/samples/sample.jpg" "$scratch/samples/"

export PATH="$build:$PATH"
cd "$scratch"
for example in "${examples[@]}"; do
    echo "\$ $example"
    if ! bash -o pipefail -c "$example"; then
        echo "readme-examples: failed: $example" >&2
        exit 1
    fi
done
echo "readme-examples: all ${#examples[@]} examples ran"
