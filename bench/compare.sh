#!/usr/bin/env bash
# Times the zurozuv command against libjpeg-turbo's tools on the benchmark
# photographs (see compare.py): `zurozuv decode` against `djpeg -colors 255
# -bmp` (grey photographs: `djpeg -grayscale -bmp`) at full, half, quarter and
# eighth size, and `zurozuv crop --crop` against `jpegtran -crop` for the same
# region. The peer, zurozuv on one thread and zurozuv on its default threads
# run alternately, RUNS times each (default 5); the table shows the median
# wall times, the ratios against the peer with their goals, and the median
# peak resident memory of each, which must not exceed the peer's. This
# script builds the command and hands over to compare.py.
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

zurozuv=${ZUROZUV_CLI:-}
if [[ -z $zurozuv ]]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZUROZUV_TESTS=OFF -DZUROZUV_BENCH=OFF >/dev/null
    cmake --build "$build" --target zurozuv_cli >/dev/null
    zurozuv=$build/zurozuv
fi

# The runs themselves are made by compare.py, which starts each tool directly
# and takes its time and peak memory from the kernel, so that no timer or
# shell process adds to either side's time.
exec python3 "$root/bench/compare.py" "$zurozuv" "$runs" --shared "$shared" --region "$region" \
    ${OUTPUT_DIR:+--output-dir "$OUTPUT_DIR"}
