#!/usr/bin/env bash
# Cross-builds zurozuv.dll for 32- and 64-bit Windows with MinGW-w64 and runs
# its tests under Wine: the exports by name and ordinal, the resources, every
# call on the corpus and bench photographs (bytes and status calls equal to
# the Linux build's, which writes the expected lines), 8 threads at once,
# FreeLibrary with live workers, long and non-ASCII file names, the About
# dialog and the viewer under Xvfb, the host-independent GoogleTest tests, and
# the command zurozuv.exe against the Linux command.
#   scripts/wine-tests.sh [LINUX-BUILD-DIR]   (default build/, built if needed)
# SHOTS=1 also saves the screenshots as doc/about-dialog.png and doc/viewer.png.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
linux=$(realpath "${1:-$root/build}")
shared=${ZUROZUV_SHARED:-$root/../shared}
export WINEDEBUG=-all

missing=()
for tool in i686-w64-mingw32-g++-posix x86_64-w64-mingw32-g++-posix wine xvfb-run import; do
    command -v "$tool" >/dev/null || missing+=("$tool")
done
if ((${#missing[@]})); then
    echo "wine-tests: skipped, not installed: ${missing[*]}" >&2
    exit 0
fi

# Every Wine process of a prefix shares one display, the dialog's included:
# the whole run is under one Xvfb.
if [[ -z ${ZUROZUV_UNDER_XVFB:-} ]]; then
    exec env ZUROZUV_UNDER_XVFB=1 xvfb-run -a -s '-screen 0 1024x768x24' "$0" "$linux"
fi

# The expected lines, from the Linux build.
cmake --build "$linux" --target zurozuv_hashes zurozuv_cpp_test zurozuv_cli >/dev/null
photos=()
for f in "$shared"/corpus/*.jpg "$shared"/bench/*.jpg; do [[ -e $f ]] && photos+=("$(realpath "$f")"); done
winpath() { printf 'Z:%s' "${1//\//\\}"; }
winphotos=()
for f in "${photos[@]}"; do winphotos+=("$(winpath "$f")"); done

# The command: a batch of decodes, crops and info over the corpus, one
# process each, run from the corpus folder with relative names so that the
# messages name the files alike. Every output file, standard output,
# standard error and exit status must equal the Linux command's.
#   cli_cases RESULTS OUTPUT-FOLDER-AS-THE-COMMAND-NAMES-IT COMMAND...
cli_run() {
    local res=$1 name=$2; shift 2
    local status=0
    "$@" >"$res/$name.out" 2>"$res/$name.err" || status=$?
    echo "$status" >"$res/$name.status"
    tr -d '\r' <"$res/$name.err" >"$res/$name.err2" && mv "$res/$name.err2" "$res/$name.err"
}
cli_cases() {
    local res=$1 out=$2; shift 2
    mkdir -p "$res/dec" "$res/small" "$res/crop"
    (
        cd "$shared/corpus"
        cli_run "$res" decode "$@" decode ./*.jpg -o "$out/dec" -j 1 -q
        # Over the files of the first run: each is replaced.
        cli_run "$res" again "$@" decode ./*.jpg -o "$out/dec" -j 1 -q
        cli_run "$res" small "$@" decode ./*.jpg -o "$out/small" --scale 1/4 --luma --from-memory -j 1 -q
        cli_run "$res" crop "$@" crop ./*.jpg -o "$out/crop" --margins 1,2,3,1 -j 1
        cli_run "$res" info "$@" info ./*.jpg
        cli_run "$res" json "$@" info --json -v ./*.jpg
        cli_run "$res" stdout "$@" decode hopper.jpg - --scale 1/2
        # Standard input through a pipe, and a stream of zeros, which is read
        # no further than its head.
        { cat hopper.jpg || true; } | cli_run "$res" stdin "$@" decode - - --scale 1/2
        { head -c 20000000 /dev/zero || true; } | cli_run "$res" zeros "$@" info -
        cli_run "$res" usage "$@" crop hopper.jpg x.jpg --margins 1,2
    )
}
clijpegs=0
if [[ -d $shared/corpus ]]; then
    clijpegs=$(ls "$shared"/corpus/*.jpg | wc -l)
    rm -rf "$root/build-cli-linux" && cli_cases "$root/build-cli-linux" "$root/build-cli-linux" "$linux/zurozuv"
fi

status=0
for arch in i686 x86_64; do
    build=$root/build-win-$arch
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-$arch.cmake" \
          -DZUROZUV_WERROR=ON >/dev/null
    if ! cmake --build "$build" >"$build/build.log"; then
        cat "$build/build.log"
        exit 1
    fi
    export WINEPREFIX=$build/wineprefix
    if [[ ! -d $WINEPREFIX ]]; then
        start=$SECONDS
        wineboot -i >/dev/null 2>&1 || true
        echo "wine-tests: $arch: new Wine prefix in $((SECONDS - start)) s"
    fi
    out=$build/wine-out
    rm -rf "$out" "$build/paths-test" && mkdir -p "$out/crops" "$out/shot" "$out/viewer"
    cd "$build"
    fail() { echo "wine-tests: $arch: FAILED: $*" >&2; status=1; }

    wine wine_test.exe exports || fail exports
    # The GoogleTest tests that need no more of the host than the library.
    if [[ -e host_tests.exe ]]; then
        wine host_tests.exe --gtest_brief=1 >"$out/host_tests.txt" 2>&1 || { cat "$out/host_tests.txt"; fail host_tests; }
        echo "wine-tests: $arch: host_tests: $(grep -E 'PASSED|FAILED' "$out/host_tests.txt" | tr -d '\r' | head -1)"
    fi
    bench=()
    if ((${#photos[@]})); then
        "$linux/zurozuv_hashes" "$out/crops" "${photos[@]}" >"$out/expected.txt"
        # At the default threads and vector level, and at others: every one
        # gives the same bytes and status calls.
        for setting in "" "ZUROZUV_VECTOR=avx2 ZUROZUV_THREADS=1" "ZUROZUV_VECTOR=none ZUROZUV_THREADS=2"; do
            env $setting wine wine_test.exe cases "$(winpath "$out/crops")" "${winphotos[@]}" | tr -d '\r' \
                >"$out/actual.txt"
            if cmp -s "$out/expected.txt" "$out/actual.txt"; then
                echo "wine-tests: $arch: ${setting:-default}: $(wc -l <"$out/expected.txt") cases equal to the Linux build's"
            else
                diff "$out/expected.txt" "$out/actual.txt" | head -20 >&2
                fail "cases differ from the Linux build's (${setting:-default})"
            fi
        done
        for f in "${photos[@]}"; do [[ $f == */bench/* ]] && bench+=("$(winpath "$f")"); done
        if ((${#bench[@]})); then
            wine wine_test.exe threads "${bench[@]}" || fail threads
            timeout 120 wine unload_test.exe "${bench[0]}" || fail unload
        fi
        wine wine_test.exe paths "$(winpath "$root/samples/sample.jpg")" || fail paths
        # The C++ interface: the same lines as on Linux.
        cpp=("$root/samples/sample.jpg" "${photos[@]:0:8}")
        wincpp=()
        for f in "${cpp[@]}"; do wincpp+=("$(winpath "$f")"); done
        mkdir -p "$out/cpp-linux" "$out/cpp"
        (cd "$out" && "$linux/zurozuv_cpp_test" "$out/cpp-linux" "${cpp[@]}") >"$out/cpp-expected.txt"
        (cd "$out" && wine "$build/cpp_test.exe" "$(winpath "$out/cpp")" "${wincpp[@]}") | tr -d '\r' >"$out/cpp-actual.txt"
        if cmp -s "$out/cpp-expected.txt" "$out/cpp-actual.txt"; then
            echo "wine-tests: $arch: C++ interface: ${#cpp[@]} files, the same lines as on Linux"
        else
            diff "$out/cpp-expected.txt" "$out/cpp-actual.txt" | head -20 >&2
            fail "the C++ interface's lines differ from Linux's"
        fi
        if ((clijpegs)); then
            start=$SECONDS
            cli_cases "$out/cli" "$(winpath "$out/cli")" wine "$build/zurozuv.exe"
            if diff -r "$root/build-cli-linux" "$out/cli" >"$out/cli.diff"; then
                echo "wine-tests: $arch: zurozuv.exe: $clijpegs files decoded twice, at 1/4, cropped and inspected, standard input and output, as by the Linux command ($((SECONDS - start)) s)"
            else
                head -20 "$out/cli.diff" >&2
                fail "zurozuv.exe differs from the Linux command"
            fi
        fi
        # A name in no ANSI code page, as the wide command line gives it, in
        # a folder whose name alone is past MAX_PATH; a missing file's
        # message and status; PNG refused.
        deep=$out/names/$(printf 'd%.0s' {1..150})/$(printf 'e%.0s' {1..150})
        mkdir -p "$deep"
        cp "$root/samples/sample.jpg" "$deep/café файл.jpg"
        LC_ALL=C.UTF-8 wine zurozuv.exe decode "$(winpath "$deep/café файл.jpg")" "$(winpath "$deep/выход.bmp")" \
            --scale 1/2 || fail "zurozuv.exe with a long non-ASCII name"
        "$linux/zurozuv" decode "$root/samples/sample.jpg" "$out/names/linux.bmp" --scale 1/2
        cmp -s "$out/names/linux.bmp" "$deep/выход.bmp" || fail "zurozuv.exe: the long non-ASCII name's bitmap"
        [[ $(ls "$deep") == $'café файл.jpg\nвыход.bmp' ]] || fail "zurozuv.exe left $(ls "$deep")"
        code=0
        wine zurozuv.exe decode "Z:\no\such.jpg" "$(winpath "$out/names/x.bmp")" 2>"$out/names/err.txt" || code=$?
        [[ $code == 1 && $(tr -d '\r' <"$out/names/err.txt") == 'zurozuv: Z:\no\such.jpg: can'"'"'t open ('*')' ]] ||
            fail "zurozuv.exe on a missing file: status $code, $(cat "$out/names/err.txt")"
        # An output that is the input, by another spelling of its name, is refused and left alone.
        cp "$root/samples/sample.jpg" "$out/names/self.jpg"
        code=0
        wine zurozuv.exe crop "$(winpath "$out/names/self.jpg")" "$(winpath "$out/names")\\.\\SELF.JPG" --margins 1,1,1,1 \
            2>"$out/names/self.txt" || code=$?
        [[ $code == 1 ]] && grep -q 'is the input file' "$out/names/self.txt" && cmp -s "$root/samples/sample.jpg" "$out/names/self.jpg" ||
            fail "zurozuv.exe with the input as output: status $code, $(cat "$out/names/self.txt")"
        code=0
        wine zurozuv.exe decode sample.jpg x.png 2>"$out/names/png.txt" || code=$?
        [[ $code == 2 ]] && grep -q 'BMP files only' "$out/names/png.txt" || fail "zurozuv.exe with PNG output: status $code"
    else
        echo "wine-tests: no photographs in $shared: the cases, threads and unload tests skipped" >&2
    fi
    # The dialog: wine_test writes shown while the first one is up and waits
    # for taken, so that the screenshot shows it.
    wine wine_test.exe about "$(winpath "$out/shot")" &
    about=$!
    for _ in $(seq 1 400); do [[ -e $out/shot/shown ]] && break; sleep 0.05; done
    import -window root "$out/shot/about.png" || true
    touch "$out/shot/taken"
    wait $about || fail about
    # The viewer paints a bench photograph and compares the pixels on the
    # screen with the bitmap's, and its clipboard copy with the block.
    if ((${#bench[@]})); then
        wine viewer.exe /selftest "$(winpath "$out/viewer")" "${bench[0]}" &
        viewer=$!
        for _ in $(seq 1 400); do [[ -e $out/viewer/shown ]] && break; sleep 0.05; done
        import -window root "$out/viewer/viewer.png" || true
        touch "$out/viewer/taken"
        wait $viewer || fail viewer
        echo "wine-tests: $arch: viewer: $(cat "$out/viewer/result.txt" 2>/dev/null)"
    fi
    if [[ ${SHOTS:-0} == 1 && $arch == i686 ]]; then
        convert "$out/shot/about.png" -trim +repage "$root/doc/about-dialog.png"
        convert "$out/viewer/viewer.png" -trim +repage "$root/doc/viewer.png"
    fi
    cd "$root"
done
exit $status
