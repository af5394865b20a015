#!/usr/bin/env bash
# Builds everything with warnings as errors and runs every test.
#   scripts/test.sh               Release build in build/
#   SANITIZE=1 scripts/test.sh    AddressSanitizer + UndefinedBehaviorSanitizer build in build-sanitize/
# BUILD_DIR=... picks another build directory.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
if [[ "${SANITIZE:-0}" == 1 ]]; then
    build=${BUILD_DIR:-$root/build-sanitize}
    config=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DZUROZUV_SANITIZE=ON)
else
    build=${BUILD_DIR:-$root/build}
    config=(-DCMAKE_BUILD_TYPE=Release)
fi

cmake -S "$root" -B "$build" -G Ninja -DZUROZUV_WERROR=ON -DZUROZUV_TESTS=ON -DZUROZUV_BENCH=ON "${config[@]}"
cmake --build "$build"
ctest --test-dir "$build" --output-on-failure -j"$(nproc)"
