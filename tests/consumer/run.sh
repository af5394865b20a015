#!/usr/bin/env bash
# Installs the built library into a fresh prefix and builds and runs the C
# consumer against it three ways: with find_package, with pkg-config (shared
# and static), and with add_subdirectory of the source tree.
#   tests/consumer/run.sh BUILD_DIR WORK_DIR
# CC picks the C compiler; CONSUMER_FLAGS are added to every compile and link
# (the sanitizer build passes its -fsanitize options: its libraries need them).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(cd "$1" && pwd)
mkdir -p "$2"
work=$(cd "$2" && pwd)
cc=${CC:-cc}
read -r -a flags <<<"${CONSUMER_FLAGS:-}"
sample=$root/samples/sample.jpg

rm -rf "$work"
mkdir -p "$work"
prefix=$work/prefix

step() { echo "== $*"; }

step "install into $prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
for f in include/zurozuv.h include/zurozuv.hpp bin/zurozuv share/man/man1/zurozuv.1; do
    [[ -e $prefix/$f ]] || { echo "missing $f" >&2; exit 1; }
done
libdir=$(dirname "$(find "$prefix" -name libzurozuv.so.2 -print -quit)")
[[ -e $libdir/libzurozuv.a && -e $libdir/pkgconfig/zurozuv.pc && -e $libdir/cmake/zurozuv/zurozuvConfig.cmake ]]
"$prefix/bin/zurozuv" version >/dev/null

cmake_consumer() {
    local dir=$1
    shift
    cmake -S "$here" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_COMPILER="$cc" \
        -DCMAKE_C_FLAGS="${flags[*]}" -DCMAKE_EXE_LINKER_FLAGS="${flags[*]}" "$@" >/dev/null
    cmake --build "$dir" >/dev/null
    "$dir/consumer" "$sample"
    "$dir/consumer_static" "$sample"
}

step "find_package"
cmake_consumer "$work/package" -DCMAKE_PREFIX_PATH="$prefix"

step "pkg-config"
export PKG_CONFIG_PATH=$libdir/pkgconfig
read -r -a cflags <<<"$(pkg-config --cflags zurozuv)"
read -r -a libs <<<"$(pkg-config --libs zurozuv)"
"$cc" -std=c11 "${flags[@]}" "${cflags[@]}" "$here/consumer.c" "${libs[@]}" -Wl,-rpath,"$libdir" \
    -o "$work/pc-shared"
"$work/pc-shared" "$sample"
# Named by its path: with -lzurozuv the linker would take the shared library
# beside it.
read -r -a static_libs <<<"$(pkg-config --static --libs zurozuv)"
static_libs=("${static_libs[@]/#-lzurozuv/$libdir/libzurozuv.a}")
"$cc" -std=c11 "${flags[@]}" "${cflags[@]}" "$here/consumer.c" "${static_libs[@]}" -o "$work/pc-static"
"$work/pc-static" "$sample"
if readelf -d "$work/pc-static" | grep -q 'libzurozuv'; then
    echo "pc-static depends on the shared library" >&2
    exit 1
fi

# With libpng out of reach: only the command needs it, and a project that
# adds the tree gets the libraries alone.
step "add_subdirectory, without libpng"
cmake_consumer "$work/subdirectory" -DZUROZUV_ROUTE=subdirectory -DZUROZUV_SOURCE_DIR="$root" \
    -DCMAKE_DISABLE_FIND_PACKAGE_PNG=ON
echo "all routes ok"
