#!/usr/bin/env bash
# Times the zurozuv command against libjpeg-turbo's tools on the benchmark
# photographs: `zurozuv decode` against `djpeg -colors 255 -bmp` (grey
# photographs: `djpeg -grayscale -bmp`) at full, half, quarter and eighth
# size, and `zurozuv crop --crop` against `jpegtran -crop` for the same
# region. The peer, zurozuv on one thread and zurozuv on its default threads
# run alternately, RUNS times each (default 5); the table shows the median
# wall times, the ratios against the peer with their goals, and the median
# peak resident memory of each, which must not exceed the peer's.
#
#   bench/compare.sh [RUNS]
#   ZUROZUV_SHARED=/path/to/shared CROP_REGION=WxH+X+Y bench/compare.sh
#   ZUROZUV_CLI=/path/to/zurozuv bench/compare.sh   (use that command, build nothing)
#   OUTPUT_DIR=/some/folder bench/compare.sh        (write the outputs there, not to /dev/shm)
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

# The outputs go to a RAM-backed folder where there is one (OUTPUT_DIR
# overrides), so that the disk's swings stay out of the ratios; both tools
# write to the same place.
outputRoot=${OUTPUT_DIR:-}
if [[ -z $outputRoot && -d /dev/shm && -w /dev/shm ]]; then outputRoot=/dev/shm; fi
tmp=$(mktemp -d "${outputRoot:-${TMPDIR:-/tmp}}/zurozuv-compare.XXXXXX")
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

echo "peer: djpeg for decode, jpegtran for crop; $runs alternating runs each, medians"
echo "ratio = zurozuv time / peer time, with one thread (ZUROZUV_THREADS=1) and with the default threads"
printf '%-14s %-10s %8s %8s %6s %6s %8s %8s %7s %7s %7s %s\n' photo job "peer ms" "1t ms" "1t" goal "dflt ms" \
    "dflt" goal "peer MB" "1t MB" "dflt MB"

# The goals: one-thread and default-thread ratios ("-" for none).
goals() {
    local photo=$1 job=$2
    case $job in
        "decode 1") [[ $photo == *grey* ]] && echo "0.85 0.70" || echo "0.50 0.25" ;;
        "decode 1/2") echo "0.60 0.35" ;;
        "decode 1/4") echo "0.80 -" ;;
        "decode 1/8") echo "0.85 -" ;;
        crop) [[ $photo == *rst* ]] && echo "0.40 0.20" || echo "0.40 -" ;;
    esac
}

ratioOf() {
    if [[ $1 != - && $2 != - && $2 -gt 0 ]]; then awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; else echo -; fi
}
megabytes() { if [[ $1 != - ]]; then awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; else echo -; fi; }
verdict() {  # RATIO GOAL
    if [[ $2 == - || $1 == - ]]; then echo "$2"; elif awk -v r="$1" -v g="$2" 'BEGIN { exit !(r <= g) }'; then echo "$2 ok"; else echo "$2 MISS"; fi
}

failures=0
# triple PHOTO JOB OURS-ARRAY-NAME PEER-ARRAY-NAME
triple() {
    local photo=$1 job=$2
    local -n oursRef=$3 peerRef=$4
    local pt=() pm=() ot=() om=() dt=() dm=() t m i
    for ((i = 0; i < runs; i++)); do
        read -r t m < <(measure "${peerRef[@]}")
        pt+=("$t"); pm+=("$m")
        read -r t m < <(measure env ZUROZUV_THREADS=1 "${oursRef[@]}")
        ot+=("$t"); om+=("$m")
        read -r t m < <(measure env -u ZUROZUV_THREADS "${oursRef[@]}")
        dt+=("$t"); dm+=("$m")
    done
    local p o d mp mo md one dflt goalOne goalDefault
    p=$(printf '%s\n' "${pt[@]}" | median); o=$(printf '%s\n' "${ot[@]}" | median); d=$(printf '%s\n' "${dt[@]}" | median)
    mp=$(printf '%s\n' "${pm[@]}" | median); mo=$(printf '%s\n' "${om[@]}" | median); md=$(printf '%s\n' "${dm[@]}" | median)
    one=$(ratioOf "$o" "$p"); dflt=$(ratioOf "$d" "$p")
    read -r goalOne goalDefault < <(goals "$photo" "$job")
    local v1 v2 memory=""
    v1=$(verdict "$one" "$goalOne"); v2=$(verdict "$dflt" "$goalDefault")
    [[ $v1 == *MISS || $v2 == *MISS ]] && failures=$((failures + 1))
    if [[ $mp != - && $mo != - && $md != - ]] && { ((mo > mp)) || ((md > mp)); }; then memory=" memory MISS"; failures=$((failures + 1)); fi
    printf "%-14s %-10s %8s %8s %6s %6s %8s %8s %7s %7s %7s %7s%s\n" "$photo" "$job" "$p" "$o" "$one" "${v1#* }" "$d" \
        "$dflt" "${v2#* }" "$(megabytes "$mp")" "$(megabytes "$mo")" "$(megabytes "$md")" "$memory"
}

for photo in "${photos[@]}"; do
    input=$shared/bench/$photo
    if [[ ! -f $input ]]; then
        printf '%-14s %s\n' "$photo" "missing: $input"
        continue
    fi
    colours=(-colors 255)
    [[ $photo == *grey* ]] && colours=(-grayscale)
    for scale in 1 1/2 1/4 1/8; do
        ourCommand=("$zurozuv" decode "$input" "$tmp/ours.bmp" --scale "$scale")
        peerCommand=(djpeg "${colours[@]}" -scale "$([[ $scale == 1 ]] && echo 1/1 || echo "$scale")" -bmp \
            -outfile "$tmp/theirs.bmp" "$input")
        triple "$photo" "decode $scale" ourCommand peerCommand
    done
    ourCommand=("$zurozuv" crop "$input" "$tmp/ours.jpg" --crop "$region")
    peerCommand=(jpegtran -crop "$region" -outfile "$tmp/theirs.jpg" "$input")
    triple "$photo" "crop" ourCommand peerCommand
done
echo "goals missed: $failures"
