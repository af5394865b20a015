"""Builds zurozuv._core: the library's own sources, the command's header
reader (for the hints on refused formats) and the binding, compiled into one
extension with the flags of the library's CMake Release build, so that the
package carries its own copy of the library and needs nothing installed.

The sources are those of the tree around this folder: pip builds a local
directory in place, so `pip install ./python` finds them."""
import glob
import os
import shlex
from concurrent.futures import ThreadPoolExecutor

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

here = os.path.dirname(os.path.abspath(__file__))
os.chdir(here)
root = os.path.dirname(here)

library_sources = sorted(glob.glob(os.path.join(root, "src", "*", "*.cpp")))
if not library_sources:
    raise SystemExit(f"zurozuv: no library sources in {root}/src: build the package from the source tree")

outside_sources = [os.path.join(root, "cli", "headers.cpp")] + library_sources

# What CMake gives the library in a Release build: -O3 -DNDEBUG, C++20
# without extensions, position-independent, hidden symbols, a section per
# function; and threads. The vector kernels choose their instruction sets per
# function in the sources themselves, so no file needs flags of its own.
compile_flags = ["-std=c++20", "-O3", "-DNDEBUG", "-fPIC", "-fvisibility=hidden", "-fvisibility-inlines-hidden",
                 "-ffunction-sections", "-fdata-sections", "-pthread"]
# Python's own build flags that would change the code: its optimisation
# level, debug information and wrapping signed arithmetic.
dropped_flags = {"-O0", "-O1", "-O2", "-O3", "-Os", "-g", "-fwrapv", "-Wstrict-prototypes", "-DNDEBUG"}


def pybind11_include():
    try:
        import pybind11
        return [pybind11.get_include()]
    except ImportError:
        return []  # Debian's pybind11-dev puts its headers in /usr/include


class BuildExt(build_ext):
    def finalize_options(self):
        super().finalize_options()
        # setuptools compares a source's time with its object's only, never
        # the headers': a build left in build/ would keep stale objects.
        self.force = True

    def build_extensions(self):
        for attr in ("compiler_so", "compiler_cxx", "linker_so"):
            command = getattr(self.compiler, attr, None)
            if command:
                setattr(self.compiler, attr, [a for a in command if a not in dropped_flags])
        extra = shlex.split(os.environ.get("ZUROZUV_EXTRA_CFLAGS", ""))
        for ext in self.extensions:
            ext.extra_compile_args = compile_flags + extra
            # Added here, not in setup(): its file lists take nothing outside this folder.
            ext.sources = ext.sources + outside_sources
        self.compiler.compile = self._parallel_compile(self.compiler)
        super().build_extensions()

    @staticmethod
    def _parallel_compile(compiler):
        # setuptools compiles the files of one extension one after another;
        # the library has some fifty.
        def compile(sources, output_dir=None, macros=None, include_dirs=None, debug=0, extra_preargs=None,
                    extra_postargs=None, depends=None):
            macros, objects, extra_postargs, pp_opts, build = compiler._setup_compile(
                output_dir, macros, include_dirs, sources, depends, extra_postargs)
            cc_args = compiler._get_cc_args(pp_opts, debug, extra_preargs)

            def one(obj):
                src, ext = build[obj]
                compiler._compile(obj, src, ext, cc_args, extra_postargs, pp_opts)

            jobs = int(os.environ.get("ZUROZUV_BUILD_JOBS", "0")) or os.cpu_count() or 1
            with ThreadPoolExecutor(max_workers=jobs) as pool:
                list(pool.map(one, [obj for obj in objects if obj in build]))
            return objects

        return compile


extension = Extension(
    "zurozuv._core",
    sources=["zurozuv/_core.cpp"],
    include_dirs=[os.path.join(root, "include"), os.path.join(root, "src"), os.path.join(root, "cli")]
    + pybind11_include(),
    extra_link_args=["-pthread"],
    language="c++",
)

setup(ext_modules=[extension], cmdclass={"build_ext": BuildExt})
