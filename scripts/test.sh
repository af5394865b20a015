#!/usr/bin/env bash
# Builds everything with warnings as errors and runs every test.
#   scripts/test.sh               Release build in build/, the suite run at ZUROZUV_THREADS 1, 2 and 8
#                                 and with the vector paths lowered to AVX2, SSE2 and none
#   SANITIZE=1 scripts/test.sh    AddressSanitizer + UndefinedBehaviorSanitizer build in build-sanitize/
#   TSAN=1 scripts/test.sh        ThreadSanitizer build in build-tsan/
# BUILD_DIR=... picks another build directory; QUICK=1 runs the suite once, with the defaults.
# The Release build also runs the Python package's tests (python/tests) once, with Debian's
# /usr/bin/python3 (PYTHON=... picks another); as root with apt-get it installs the Debian
# packages they need, and otherwise it says what it skipped and why.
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

# Debian's interpreter, not one a pyenv or conda shim puts first on the PATH:
# Debian's numpy, Pillow, pytest and Dask are installed for it.
python=${PYTHON:-$(command -v /usr/bin/python3 || command -v python3 || true)}
python_packages=(python3-dev pybind11-dev python3-numpy python3-pil python3-pytest python3-pandas
                 python3-dask python3-distributed python3-venv python3-pip python3-setuptools python3-wheel)
python_missing() {
    [[ -n $python ]] || { echo "no python3"; return 0; }
    "$python" - <<'PY' 2>/dev/null || { echo "a Python module is missing (${python_packages[*]})"; return 0; }
import os, sysconfig
import numpy, PIL, pytest, pandas, dask.dataframe, distributed, ensurepip, setuptools, wheel
assert os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h"))
PY
    [[ -e /usr/include/pybind11/pybind11.h ]] || "$python" -c "import pybind11" 2>/dev/null ||
        { echo "pybind11 is missing (pybind11-dev)"; return 0; }
    return 1
}
python_skip=""
if [[ "${SANITIZE:-0}" != 1 && "${TSAN:-0}" != 1 ]]; then
    if why=$(python_missing); then
        if [[ $(id -u) == 0 && "$python" == /usr/bin/python3 ]] && command -v apt-get >/dev/null; then
            echo "== installing what the Python tests need: ${python_packages[*]}"
            for attempt in 1 2 3 4 5 6; do
                DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${python_packages[@]}" && break
                # The package lists may be missing, or another apt-get may hold the lock.
                DEBIAN_FRONTEND=noninteractive apt-get update >/dev/null || true
                sleep 5
            done
        fi
        why=$(python_missing) && python_skip=$why
    fi
else
    python_skip="the sanitizer builds do not load into an unsanitized interpreter"
fi
python_config=()
[[ -n $python ]] && python_config=(-DPython3_EXECUTABLE="$python")

cmake -S "$root" -B "$build" -G Ninja -DZUROZUV_WERROR=ON -DZUROZUV_TESTS=ON -DZUROZUV_BENCH=ON \
    "${python_config[@]}" "${config[@]}"
cmake --build "$build"

run() {
    echo "== ctest $*"
    env "$@" ctest --test-dir "$build" --output-on-failure -j"$(nproc)"
}
run
if [[ -z $python_skip ]] && ! compgen -G "$build/python/zurozuv/_core*.so" >/dev/null; then
    python_skip="CMake did not build the extension (see its zurozuv: messages)"
fi
if [[ -z $python_skip ]]; then
    echo "== pytest python/tests ($python)"
    (cd "$root" && env PYTHONPATH="$build/python" ZUROZUV_SHARED_LIBRARY="$build/libzurozuv.so" \
        ZUROZUV_SHARED="${ZUROZUV_SHARED:-$root/../shared}" "$python" -m pytest -q -p no:cacheprovider python/tests)
    # The package as pip builds it from the tree (its own compile of the
    # library's sources) must give the same bytes as the library.
    echo "== pytest python/tests with the package pip builds, in a virtual environment"
    venv=$build/python-venv
    rm -rf "$venv"
    "$python" -m venv --system-site-packages "$venv"
    "$venv/bin/python" -m pip install -q --no-build-isolation "$root/python"
    venv_pytest() {  # [NAME=VALUE...] [pytest options...]
        local vars=()
        while [[ $# -gt 0 && $1 == *=* ]]; do vars+=("$1"); shift; done
        (cd "$root" && env -u PYTHONPATH ZUROZUV_SHARED_LIBRARY="$build/libzurozuv.so" \
            ZUROZUV_SHARED="${ZUROZUV_SHARED:-$root/../shared}" "${vars[@]}" "$venv/bin/python" -m pytest -q \
            -p no:cacheprovider "$@" python/tests)
    }
    venv_pytest
    if [[ $matrix == 1 ]]; then
        # Its vector kernels at every level, against the library's at the same level.
        for level in avx2 sse2 none; do
            echo "== pytest python/tests -k corpus, ZUROZUV_VECTOR=$level"
            venv_pytest ZUROZUV_VECTOR=$level -k corpus
        done
    fi
else
    echo "== Python tests skipped: $python_skip"
fi
if [[ $matrix == 1 ]]; then
    # Every thread count and every vector level must give the same bytes and
    # the same status calls.
    for threads in 1 2 8; do run ZUROZUV_THREADS=$threads; done
    for level in avx2 sse2 none; do run ZUROZUV_VECTOR=$level; done
fi

if [[ "${SANITIZE:-0}" != 1 && "${TSAN:-0}" != 1 ]]; then
    # The Windows DLL, cross-built and run under Wine. As root with apt-get,
    # what it needs is installed first; otherwise wine-tests.sh says what it
    # skips for want of which tool.
    if ! command -v x86_64-w64-mingw32-g++-posix >/dev/null || ! command -v wine >/dev/null ||
       ! command -v xvfb-run >/dev/null || ! command -v import >/dev/null; then
        if [[ "$(id -u)" == 0 ]] && command -v apt-get >/dev/null; then
            dpkg --add-architecture i386
            apt-get update
            DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
                mingw-w64 wine wine32:i386 wine64 xvfb xauth imagemagick
        fi
    fi
    echo "== Windows DLL under Wine"
    "$root/scripts/wine-tests.sh" "$build"
fi
