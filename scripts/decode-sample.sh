#!/usr/bin/env bash
# Builds the zurozuv command (Release, in build-cli/, without the tests and
# benchmarks, so nothing beyond CMake, Ninja and a C++20 compiler is needed)
# and decodes the bundled sample picture to a BMP file: sample.bmp in the
# current directory, or the file named by the first argument. Further
# arguments go to `zurozuv decode` (e.g. --scale 1/2).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BUILD_DIR:-$root/build-cli}
out=${1:-sample.bmp}
shift $(( $# > 0 ? 1 : 0 ))

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZUROZUV_TESTS=OFF -DZUROZUV_BENCH=OFF >/dev/null
cmake --build "$build" --target zurozuv_cli
"$build/zurozuv" decode "$root/samples/sample.jpg" "$out" "$@"
"$build/zurozuv" info "$root/samples/sample.jpg"
echo "wrote $out"
