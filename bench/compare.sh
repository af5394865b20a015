#!/usr/bin/env bash
# Times the zurozuv command against libjpeg-turbo's tools on the benchmark
# photographs: `zurozuv decode` against `djpeg -colors 255 -bmp` (grey
# photographs: `djpeg -grayscale -bmp`) at full, half and eighth size, and
# `zurozuv crop --crop` against `jpegtran -crop` for the same region. The two
# tools run alternately, RUNS times each (default 5); the table shows the
# median wall time and the median peak resident memory of each.
#
#   bench/compare.sh [RUNS]
#   ZUROZUV_SHARED=/path/to/shared CROP_REGION=WxH+X+Y bench/compare.sh
#   ZUROZUV_CLI=/path/to/zurozuv bench/compare.sh   (use that command, build nothing)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
runs=${1:-${RUNS:-5}}
shared=${ZUROZUV_SHARED:-$root/../shared}
build=${BUILD_DIR:-$root/build-cli}
# The middle of a 4536 x 3024 photograph, 64 blocks in from the left and 48
# from the top and the bottom, ending on an MCU boundary in every layout, so
# that both tools keep exactly the same blocks.
region=${CROP_REGION:-3504x2256+512+384}
photos=(big420.jpg big422.jpg big444.jpg biggrey.jpg big420rst.jpg)

for tool in djpeg jpegtran; do
    command -v "$tool" >/dev/null || { echo "$tool not found: apt-get install -y libjpeg-turbo-progs" >&2; exit 1; }
done
[[ -x /usr/bin/time ]] || { echo "/usr/bin/time not found: apt-get install -y time" >&2; exit 1; }

zurozuv=${ZUROZUV_CLI:-}
if [[ -z $zurozuv ]]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZUROZUV_TESTS=OFF -DZUROZUV_BENCH=OFF >/dev/null
    cmake --build "$build" --target zurozuv_cli >/dev/null
    zurozuv=$build/zurozuv
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Runs a command once; prints its wall time in milliseconds and its peak
# resident memory in kilobytes, or "- -" when it fails.
measure() {
    local start end
    start=$(date +%s%N)
    if ! /usr/bin/time -f %M -o "$tmp/memory" "$@" >/dev/null 2>"$tmp/stderr"; then
        echo "- -"
        return
    fi
    end=$(date +%s%N)
    echo "$(( (end - start) / 1000000 )) $(tail -n 1 "$tmp/memory")"
}

median() {
    sort -n | awk '{ v[NR] = $1 } END { if (NR == 0 || v[1] == "-") print "-"; else print v[int((NR + 1) / 2)] }'
}

echo "peer: djpeg for decode, jpegtran for crop; $runs runs each, medians; ratio = zurozuv / peer time"
printf '%-14s %-12s %10s %10s %7s %11s %11s\n' photo job "zurozuv ms" "peer ms" ratio "zurozuv MB" "peer MB"

# pair PHOTO JOB OURS-ARRAY-NAME THEIRS-ARRAY-NAME
pair() {
    local photo=$1 job=$2
    local -n oursRef=$3 theirsRef=$4
    local ot=() om=() tt=() tm=() t m i
    for ((i = 0; i < runs; i++)); do
        read -r t m < <(measure "${oursRef[@]}")
        ot+=("$t"); om+=("$m")
        read -r t m < <(measure "${theirsRef[@]}")
        tt+=("$t"); tm+=("$m")
    done
    local a b ma mb ratio
    a=$(printf '%s\n' "${ot[@]}" | median)
    b=$(printf '%s\n' "${tt[@]}" | median)
    ma=$(printf '%s\n' "${om[@]}" | median)
    mb=$(printf '%s\n' "${tm[@]}" | median)
    ratio=-
    if [[ $a != - && $b != - && $b -gt 0 ]]; then ratio=$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.2f", a / b }'); fi
    [[ $ma != - ]] && ma=$(awk -v k="$ma" 'BEGIN { printf "%.1f", k / 1024 }')
    [[ $mb != - ]] && mb=$(awk -v k="$mb" 'BEGIN { printf "%.1f", k / 1024 }')
    printf '%-14s %-12s %10s %10s %7s %11s %11s\n' "$photo" "$job" "$a" "$b" "$ratio" "$ma" "$mb"
}

for photo in "${photos[@]}"; do
    input=$shared/bench/$photo
    if [[ ! -f $input ]]; then
        printf '%-14s %s\n' "$photo" "missing: $input"
        continue
    fi
    colours=(-colors 255)
    [[ $photo == *grey* ]] && colours=(-grayscale)
    for scale in 1 1/2 1/8; do
        ourCommand=("$zurozuv" decode "$input" "$tmp/ours.bmp" --scale "$scale")
        peerCommand=(djpeg "${colours[@]}" -scale "$([[ $scale == 1 ]] && echo 1/1 || echo "$scale")" -bmp \
            -outfile "$tmp/theirs.bmp" "$input")
        pair "$photo" "decode $scale" ourCommand peerCommand
    done
    ourCommand=("$zurozuv" crop "$input" "$tmp/ours.jpg" --crop "$region")
    peerCommand=(jpegtran -crop "$region" -outfile "$tmp/theirs.jpg" "$input")
    pair "$photo" "crop" ourCommand peerCommand
done
