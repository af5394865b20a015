#!/usr/bin/env bash
# Builds everything with warnings as errors and runs every test.
#   scripts/test.sh               Release build in build/, the suite run at ZUROZUV_THREADS 1, 2 and 8
#                                 and with the vector paths lowered to AVX2, SSE2 and none
#   SANITIZE=1 scripts/test.sh    AddressSanitizer + UndefinedBehaviorSanitizer build in build-sanitize/
#   TSAN=1 scripts/test.sh        ThreadSanitizer build in build-tsan/
# BUILD_DIR=... picks another build directory; QUICK=1 runs the suite once, with the defaults.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
matrix=1
if [[ "${SANITIZE:-0}" == 1 ]]; then
    build=${BUILD_DIR:-$root/build-sanitize}
    config=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DZUROZUV_SANITIZE=ON)
    matrix=0
elif [[ "${TSAN:-0}" == 1 ]]; then
    build=${BUILD_DIR:-$root/build-tsan}
    config=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DZUROZUV_TSAN=ON)
    export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1 second_deadlock_stack=1}
    matrix=0
else
    build=${BUILD_DIR:-$root/build}
    config=(-DCMAKE_BUILD_TYPE=Release)
fi
[[ "${QUICK:-0}" == 1 ]] && matrix=0

cmake -S "$root" -B "$build" -G Ninja -DZUROZUV_WERROR=ON -DZUROZUV_TESTS=ON -DZUROZUV_BENCH=ON "${config[@]}"
cmake --build "$build"

run() {
    echo "== ctest $*"
    env "$@" ctest --test-dir "$build" --output-on-failure -j"$(nproc)"
}
run ZUROZUV_TEST_RUN=default
if [[ $matrix == 1 ]]; then
    # Every thread count and every vector level must give the same bytes and
    # the same status calls.
    for threads in 1 2 8; do run ZUROZUV_THREADS=$threads; done
    for level in avx2 sse2 none; do run ZUROZUV_VECTOR=$level; done
fi
