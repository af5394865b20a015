#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer + UndefinedBehaviorSanitizer)
# in build-fuzz/ and runs them.
#   scripts/fuzz.sh [SECONDS]     fuzzes every target for SECONDS (default 60), all side by side
#   scripts/fuzz.sh --regress     runs the regression inputs, the seeds, the kept corpus and the
#                                 shared corpus once through every target, without fuzzing
#   scripts/fuzz.sh --campaign HOURS [JOBS]
#                                 fuzzes every target for HOURS (decimals allowed) with JOBS
#                                 processes in all (default: one per processor) shared out
#                                 among the targets; a process that finds a problem is started
#                                 again, and at the end each target's corpus is merged into
#                                 fuzz/corpus/TARGET/ and its executions are printed
# The targets start from fuzz/regressions/, fuzz/seeds/, fuzz/corpus/ (every target's, kept
# by campaigns) and, when present, the shared corpus ($ZUROZUV_SHARED/corpus, default
# ../shared/corpus beside the source tree). What they find is kept in build-fuzz/work/TARGET/:
# the grown corpus (reused by the next run), the logs and any crashing input (crash-*, leak-*,
# timeout-*, oom-*); nothing but a campaign's merge is written into the source tree.
# Exit status 1 when any target finds a problem.
# Environment: BUILD_DIR picks another build directory; FUZZ_TARGETS="fuzz_decode fuzz_crop"
# runs only those; FUZZ_WORKERS=N runs N processes per target over one corpus (default 1;
# a campaign shares out JOBS instead).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BUILD_DIR:-$root/build-fuzz}
shared=${ZUROZUV_SHARED:-$root/../shared}
targets=(${FUZZ_TARGETS:-fuzz_decode fuzz_progressive fuzz_info fuzz_crop fuzz_crop_file fuzz_threads})
workers=${FUZZ_WORKERS:-1}
kept=$root/fuzz/corpus

usage() {
    echo "usage: scripts/fuzz.sh [SECONDS | --regress | --campaign HOURS [JOBS]]" >&2
    exit 2
}

mode=fuzz
seconds=60
jobs=0
case "${1:-}" in
    "") ;;
    --regress) mode=regress ;;
    --campaign)
        mode=campaign
        [[ "${2:-}" =~ ^[0-9]+([.][0-9]+)?$ ]] || usage
        seconds=$(awk -v h="$2" 'BEGIN { printf "%d", h * 3600 }')
        (( seconds >= 1 )) || usage
        jobs=${3:-$(nproc)}
        [[ "$jobs" =~ ^[1-9][0-9]*$ ]] || usage
        ;;
    *[!0-9]* | 0) usage ;;
    *) seconds=$1 ;;
esac

CC=${CC:-clang} CXX=${CXX:-clang++} cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DZUROZUV_FUZZ=ON -DZUROZUV_TESTS=OFF -DZUROZUV_BENCH=OFF -DZUROZUV_WERROR=ON >/dev/null
cmake --build "$build" --target "${targets[@]}"

# Seed folders: every target's regression inputs and kept corpus (what one
# target finds is a hard input for the others too), our own seeds, the
# shared corpus.
seed_dirs=()
for dir in "$root"/fuzz/regressions/*/ "$kept"/*/ "$root/fuzz/seeds/" "$shared/corpus/"; do
    [[ -d "$dir" ]] && seed_dirs+=("${dir%/}")
done

work=$build/work
mkdir -p "$work"
# The file crop target makes its directory in TMPDIR: in memory where the
# system has it, since the target writes and removes a file at every
# iteration, and removed at the end, so that a crashed run leaves nothing.
if [[ -d /dev/shm && -w /dev/shm ]]; then
    tmp=$(mktemp -d /dev/shm/zurozuv-fuzz.XXXXXX)
else
    tmp=$(mktemp -d "$work/tmp.XXXXXX")
fi
trap 'rm -rf "$tmp"' EXIT
export TMPDIR=$tmp
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}

status=0
if [[ $mode == regress ]]; then
    mapfile -t inputs < <(find "${seed_dirs[@]}" -type f ! -name '*.md' | sort)
    for target in "${targets[@]}"; do
        log=$work/$target-regress.log
        if "$build/fuzz/$target" -timeout=10 -rss_limit_mb=2048 "${inputs[@]}" >"$log" 2>&1; then
            echo "$target: ${#inputs[@]} inputs pass"
        else
            echo "$target: FAILED, see $log" >&2
            tail -n 40 "$log" >&2
            status=1
        fi
    done
    exit $status
fi

# Processes per target: FUZZ_WORKERS each, or in a campaign JOBS shared out,
# at least one each.
declare -A share
for i in "${!targets[@]}"; do
    if [[ $mode == campaign ]]; then
        n=$(( jobs / ${#targets[@]} + (i < jobs % ${#targets[@]} ? 1 : 0) ))
        share[${targets[$i]}]=$(( n > 0 ? n : 1 ))
    else
        share[${targets[$i]}]=$workers
    fi
done

# One fuzzing process; in a campaign it is started again after a finding
# until the time is up (but not after a finding within its first minute,
# which a seed is likely to give again at once). Each run has a log of its own.
deadline=$(( $(date +%s) + seconds ))
fuzz_worker() {
    local target=$1 w=$2 dir=$work/$1 run=0 result=0
    while :; do
        local now left start
        now=$(date +%s)
        left=$(( deadline - now ))
        (( left > 0 )) || break
        start=$now
        if "$build/fuzz/$target" "$dir/corpus" "${seed_dirs[@]}" \
            -dict="$root/fuzz/jpeg.dict" -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
            -max_total_time="$left" -print_final_stats=1 -artifact_prefix="$dir/artifacts/" \
            >"$dir/log-$w-$run.txt" 2>&1; then
            :
        else
            result=1
            [[ $mode == campaign ]] && (( $(date +%s) - start >= 60 )) || break
        fi
        [[ $mode == campaign ]] || break
        run=$(( run + 1 ))
    done
    return $result
}

pids=()
names=()
for target in "${targets[@]}"; do
    dir=$work/$target
    # Findings and logs of an earlier run have been reported by it.
    rm -rf "$dir/artifacts"
    rm -f "$dir"/log-*.txt
    mkdir -p "$dir/corpus" "$dir/artifacts"
    for ((w = 0; w < ${share[$target]}; ++w)); do
        fuzz_worker "$target" "$w" &
        pids+=($!)
        names+=("$target/log-$w")
    done
done

for i in "${!pids[@]}"; do
    if ! wait "${pids[$i]}"; then
        echo "${names[$i]}: FAILED" >&2
        status=1
    fi
done

if [[ $mode == campaign ]]; then
    # What each target's corpus adds to the kept one: libFuzzer's merge
    # keeps only the inputs that reach something new.
    for target in "${targets[@]}"; do
        mkdir -p "$kept/$target"
        before=$(find "$kept/$target" -type f | wc -l)
        "$build/fuzz/$target" -merge=1 -timeout=10 -rss_limit_mb=2048 "$kept/$target" "$work/$target/corpus" \
            >"$work/$target/merge.txt" 2>&1 || echo "$target: merge FAILED, see $work/$target/merge.txt" >&2
        after=$(find "$kept/$target" -type f | wc -l)
        echo "$target: fuzz/corpus/$target/ has $after inputs ($(( after - before )) new)"
    done
fi

for target in "${targets[@]}"; do
    dir=$work/$target
    total=0
    for log in "$dir"/log-*.txt; do
        [[ -e "$log" ]] || continue
        done_line=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -n 1 || true)
        runs=$(sed -n 's/^stat::number_of_executed_units: //p' "$log")
        speed=$(sed -n 's/^stat::average_exec_per_sec: //p' "$log")
        total=$(( total + ${runs:-0} ))
        echo "$target ($(basename "$log")): ${runs:-?} runs, ${speed:-?}/s; ${done_line:-no final line}"
    done
    echo "$target: $total executions in all, $(( total / seconds ))/s over ${share[$target]} process(es)"
    for artifact in "$dir"/artifacts/*; do
        [[ -e "$artifact" ]] || continue
        echo "$target: finding $artifact" >&2
    done
done
if [[ $status != 0 ]]; then
    for target in "${targets[@]}"; do
        for log in "$work/$target"/log-*.txt; do
            [[ -e "$log" ]] || continue
            if grep -qE '^==[0-9]+==ERROR|^SUMMARY|fuzz check failed|Test unit written' "$log"; then
                echo "== $log" >&2
                grep -E -A3 'ERROR|SUMMARY|fuzz check failed|Test unit written|runtime error' "$log" | head -n 40 >&2
            fi
        done
    done
fi
exit $status
