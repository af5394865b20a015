#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer + UndefinedBehaviorSanitizer)
# in build-fuzz/ and runs them.
#   scripts/fuzz.sh [SECONDS]     fuzzes every target for SECONDS (default 60), all side by side
#   scripts/fuzz.sh --regress     runs the regression inputs, the seeds and the shared corpus
#                                 once through every target, without fuzzing
# The targets start from fuzz/regressions/, fuzz/seeds/ and, when present, the shared corpus
# ($ZUROZUV_SHARED/corpus, default ../shared/corpus beside the source tree). What they find is
# kept in build-fuzz/work/TARGET/: the grown corpus (reused by the next run), the logs and any
# crashing input (crash-*, leak-*, timeout-*, oom-*); nothing is written into the source tree.
# Exit status 1 when any target finds a problem.
# Environment: BUILD_DIR picks another build directory; FUZZ_TARGETS="fuzz_decode fuzz_crop"
# runs only those; FUZZ_WORKERS=N runs N processes per target over one corpus (default 1).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BUILD_DIR:-$root/build-fuzz}
shared=${ZUROZUV_SHARED:-$root/../shared}
targets=(${FUZZ_TARGETS:-fuzz_decode fuzz_info fuzz_crop fuzz_crop_file fuzz_threads})
workers=${FUZZ_WORKERS:-1}

mode=fuzz
seconds=60
case "${1:-}" in
    "") ;;
    --regress) mode=regress ;;
    *[!0-9]* | 0)
        echo "usage: scripts/fuzz.sh [SECONDS | --regress]" >&2
        exit 2
        ;;
    *) seconds=$1 ;;
esac

CC=${CC:-clang} CXX=${CXX:-clang++} cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DZUROZUV_FUZZ=ON -DZUROZUV_TESTS=OFF -DZUROZUV_BENCH=OFF -DZUROZUV_WERROR=ON >/dev/null
cmake --build "$build" --target "${targets[@]}"

# Seed folders: every target's regression inputs (a finding of one target is
# a hard input for the others too), our own seeds, the shared corpus.
seed_dirs=()
for dir in "$root"/fuzz/regressions/*/ "$root/fuzz/seeds/" "$shared/corpus/"; do
    [[ -d "$dir" ]] && seed_dirs+=("${dir%/}")
done

work=$build/work
rm -rf "$work/tmp"
mkdir -p "$work/tmp"
# The file crop target makes its directory here, so a crashed run leaves nothing elsewhere.
export TMPDIR=$work/tmp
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

pids=()
names=()
for target in "${targets[@]}"; do
    dir=$work/$target
    # Findings of an earlier run have been reported by it.
    rm -rf "$dir/artifacts"
    mkdir -p "$dir/corpus" "$dir/artifacts"
    for ((w = 0; w < workers; ++w)); do
        "$build/fuzz/$target" "$dir/corpus" "${seed_dirs[@]}" \
            -dict="$root/fuzz/jpeg.dict" -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
            -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$dir/artifacts/" \
            >"$dir/log-$w.txt" 2>&1 &
        pids+=($!)
        names+=("$target/log-$w.txt")
    done
done

for i in "${!pids[@]}"; do
    if ! wait "${pids[$i]}"; then
        echo "${names[$i]}: FAILED" >&2
        status=1
    fi
done

for target in "${targets[@]}"; do
    dir=$work/$target
    for log in "$dir"/log-*.txt; do
        done_line=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -n 1 || true)
        runs=$(sed -n 's/^stat::number_of_executed_units: //p' "$log")
        speed=$(sed -n 's/^stat::average_exec_per_sec: //p' "$log")
        echo "$target ($(basename "$log")): ${runs:-?} runs, ${speed:-?}/s; ${done_line:-no final line}"
    done
    for artifact in "$dir"/artifacts/*; do
        [[ -e "$artifact" ]] || continue
        echo "$target: finding $artifact" >&2
    done
done
if [[ $status != 0 ]]; then
    for target in "${targets[@]}"; do
        for log in "$work/$target"/log-*.txt; do
            if grep -qE '^==[0-9]+==ERROR|^SUMMARY|fuzz check failed|Test unit written' "$log"; then
                echo "== $log" >&2
                grep -E -A3 'ERROR|SUMMARY|fuzz check failed|Test unit written|runtime error' "$log" | head -n 40 >&2
            fi
        done
    done
fi
exit $status
