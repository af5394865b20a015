#!/usr/bin/env bash
# Times `zurozuv crop` against `jpegtran -crop` of the same region on the
# benchmark photographs, alternating the two, RUNS times each (default 11),
# at one thread and at the default thread count; prints the median wall time,
# the median user+system CPU time and the median peak memory of each.
#
#   bench/crop_compare.sh [RUNS]
#   ZUROZUV_CLI=/path/to/zurozuv ZUROZUV_SHARED=/path/to/shared CROP_REGION=WxH+X+Y bench/crop_compare.sh
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
runs=${1:-${RUNS:-11}}
shared=${ZUROZUV_SHARED:-$root/../shared}
region=${CROP_REGION:-3504x2256+512+384}
zurozuv=${ZUROZUV_CLI:-$root/build/zurozuv}
photos=(big420.jpg big422.jpg big444.jpg biggrey.jpg big420rst.jpg)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# One run: wall ms, cpu ms, peak KB.
measure() {
    local start end
    start=$(date +%s%N)
    /usr/bin/time -f '%U %S %M' -o "$tmp/time" "$@" >/dev/null 2>&1 || { echo "- - -"; return; }
    end=$(date +%s%N)
    read -r u s m < "$tmp/time"
    echo "$(( (end - start) / 1000000 )) $(awk -v u="$u" -v s="$s" 'BEGIN { printf "%d", (u + s) * 1000 }') $m"
}
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

printf '%-14s %-8s %9s %9s %6s %9s %9s %6s %8s %8s\n' photo threads "ours ms" "peer ms" ratio "ours cpu" "peer cpu" ratio "ours MB" "peer MB"
for photo in "${photos[@]}"; do
    input=$shared/bench/$photo
    [[ -f $input ]] || { echo "$photo missing"; continue; }
    for threads in 1 default; do
        ow=(); oc=(); om=(); pw=(); pc=(); pm=()
        for ((i = 0; i < runs; i++)); do
            if [[ $threads == 1 ]]; then
                read -r w c m < <(ZUROZUV_THREADS=1 measure "$zurozuv" crop "$input" "$tmp/ours.jpg" --crop "$region")
            else
                read -r w c m < <(env -u ZUROZUV_THREADS bash -c "$(declare -f measure); tmp=$tmp; measure \"$zurozuv\" crop \"$input\" \"$tmp/ours.jpg\" --crop $region")
            fi
            ow+=("$w"); oc+=("$c"); om+=("$m")
            read -r w c m < <(measure jpegtran -crop "$region" -outfile "$tmp/theirs.jpg" "$input")
            pw+=("$w"); pc+=("$c"); pm+=("$m")
        done
        a=$(printf '%s\n' "${ow[@]}" | median); b=$(printf '%s\n' "${pw[@]}" | median)
        ca=$(printf '%s\n' "${oc[@]}" | median); cb=$(printf '%s\n' "${pc[@]}" | median)
        ma=$(printf '%s\n' "${om[@]}" | median); mb=$(printf '%s\n' "${pm[@]}" | median)
        printf '%-14s %-8s %9s %9s %6s %9s %9s %6s %8.1f %8.1f\n' "$photo" "$threads" "$a" "$b" \
            "$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')" "$ca" "$cb" \
            "$(awk -v a="$ca" -v b="$cb" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')" \
            "$(awk -v k="$ma" 'BEGIN { print k / 1024 }')" "$(awk -v k="$mb" 'BEGIN { print k / 1024 }')"
    done
done
