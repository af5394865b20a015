#!/usr/bin/env bash
# What include/zurozuv.hpp refuses at compile time, each with its message,
# and the debug check of Image::row: snippets built as a user would build
# them, against the public headers (and, for the run, the shared library).
#   tests/cpp_compile_test.sh CXX INCLUDE_DIR LIBRARY SAMPLE
# SNIPPET_FLAGS: flags the program needs for the library (its sanitizers).
set -euo pipefail
cxx=$1 include=$2 library=$3 sample=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# expect_refusal NAME STANDARD MESSAGE: the snippet on stdin must not compile,
# and the compiler must say MESSAGE.
expect_refusal() {
    cat >"$work/$1.cpp"
    if "$cxx" -std="$2" -fsyntax-only -I"$include" "$work/$1.cpp" 2>"$work/$1.log"; then
        echo "FAIL $1: compiled"
        failures=$((failures + 1))
    elif ! grep -qF -- "$3" "$work/$1.log"; then
        echo "FAIL $1: no message '$3':"
        head -20 "$work/$1.log"
        failures=$((failures + 1))
    else
        echo "ok   $1"
    fi
}

# The control: what the refusals change compiles.
cat >"$work/control.cpp" <<'CPP'
#include <filesystem>
#include <string>
#include "zurozuv.hpp"
void f(const std::string& name, const std::string& bytes) {
    (void)zurozuv::decode(std::filesystem::path(name), {}, [](const zurozuv::Status&) {});
    (void)zurozuv::decode(zurozuv::Memory(bytes), {}, [](const zurozuv::Status&) { return true; });
    (void)zurozuv::crop(name.c_str(), {}, std::filesystem::path(name), [](const zurozuv::Status&) { return false; });
}
CPP
if "$cxx" -std=c++20 -fsyntax-only -Wall -Wextra -Werror -I"$include" "$work/control.cpp" 2>"$work/control.log"; then
    echo "ok   control"
else
    echo "FAIL control:"
    cat "$work/control.log"
    failures=$((failures + 1))
fi

expect_refusal int-result c++20 "a status callable must return void or bool" <<'CPP'
#include "zurozuv.hpp"
void f() { (void)zurozuv::decode("a.jpg", {}, [](const zurozuv::Status&) { return 0; }); }
CPP
expect_refusal int-result-crop c++20 "a status callable must return void or bool" <<'CPP'
#include "zurozuv.hpp"
void f() { zurozuv::crop("a.jpg", {}, "b.jpg", [](const zurozuv::Status&) { return 1; }); }
CPP
expect_refusal string-input c++20 "a std::string may hold a file name or JPEG bytes" <<'CPP'
#include <string>
#include "zurozuv.hpp"
void f(const std::string& s) { (void)zurozuv::decode(s); }
CPP
expect_refusal cxx17 c++17 "zurozuv.hpp needs C++20" <<'CPP'
#include "zurozuv.hpp"
CPP

# Image::row past the last row stops a build without NDEBUG.
cat >"$work/row.cpp" <<'CPP'
#include "zurozuv.hpp"
int main(int, char** argv) {
    zurozuv::Image image = zurozuv::decode(argv[1], {zurozuv::Scale::eighth});
    return image.row(image.height())[0];
}
CPP
# shellcheck disable=SC2086  # SNIPPET_FLAGS: a sanitized library's flags, split as words
"$cxx" -std=c++20 ${SNIPPET_FLAGS:-} -I"$include" "$work/row.cpp" "$library" -Wl,-rpath,"$(dirname "$library")" -o "$work/row"
if (ulimit -c 0; "$work/row" "$sample") 2>"$work/row.log"; then
    echo "FAIL row: no check"
    failures=$((failures + 1))
elif ! grep -qF "row index out of range" "$work/row.log"; then
    echo "FAIL row:"
    cat "$work/row.log"
    failures=$((failures + 1))
else
    echo "ok   row"
fi
exit $((failures > 0))
