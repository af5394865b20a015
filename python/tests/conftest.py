"""Shared fixtures: the corpus of real JPEG files, and the library's C
interface loaded with ctypes as the reference every result is compared with.

ZUROZUV_SHARED_LIBRARY names the shared library (scripts/test.sh passes the
one it built; default build/libzurozuv.so); ZUROZUV_SHARED the folder of
the corpus (default ../shared beside the source tree)."""
import ctypes
import os
import pathlib

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
SAMPLE = ROOT / "samples" / "sample.jpg"
SHARED = pathlib.Path(os.environ.get("ZUROZUV_SHARED", ROOT.parent / "shared"))
CORPUS = SHARED / "corpus"
CORPUS_FILES = sorted(p.name for p in CORPUS.glob("*.jpg")) if CORPUS.is_dir() else []

STATUS = ctypes.CFUNCTYPE(ctypes.c_uint16, ctypes.c_uint16, ctypes.c_uint16, ctypes.c_size_t)


# The package decodes progressive frames unless told otherwise, as the
# extension entry points do with this flag.
FLAG_PROGRESSIVE = 0x0001


class Reference:
    """The C interface, called as a C program would."""

    def __init__(self, path):
        lib = ctypes.CDLL(str(path))
        lib.ZAT_DECODE.restype = ctypes.c_uint16
        lib.ZAT_DECODE.argtypes = [ctypes.c_char_p, ctypes.c_uint16, ctypes.c_uint32, STATUS]
        lib.ZAT_INFO.restype = ctypes.c_int16
        lib.ZAT_INFO.argtypes = [ctypes.c_char_p] + [ctypes.POINTER(ctypes.c_uint16)] * 3
        lib.ZAT_DECODEEX.restype = ctypes.c_uint16
        lib.ZAT_DECODEEX.argtypes = [ctypes.c_char_p, ctypes.c_uint16, ctypes.c_uint32, ctypes.c_uint16,
                                     ctypes.c_uint32, ctypes.c_uint32, STATUS]
        lib.ZAT_INFOEX.restype = ctypes.c_int16
        lib.ZAT_INFOEX.argtypes = [ctypes.c_char_p, ctypes.c_uint16, ctypes.c_uint32, ctypes.c_uint32] + \
            [ctypes.POINTER(ctypes.c_uint16)] * 3
        lib.ZAT_CROPEX.restype = ctypes.c_uint16
        lib.ZAT_CROPEX.argtypes = [ctypes.c_char_p, ctypes.c_uint16, ctypes.c_uint32, ctypes.c_uint32,
                                   ctypes.POINTER(ctypes.c_uint16), ctypes.c_char_p,
                                   ctypes.POINTER(ctypes.c_uint32), STATUS]
        lib.GlobalLock.restype = ctypes.c_void_p
        lib.GlobalLock.argtypes = [ctypes.c_uint16]
        lib.GlobalUnlock.argtypes = [ctypes.c_uint16]
        lib.GlobalFree.argtypes = [ctypes.c_uint16]
        lib.GlobalSize.restype = ctypes.c_uint32
        lib.GlobalSize.argtypes = [ctypes.c_uint16]
        self.lib = lib

    def _take(self, handle, size=None):
        size = self.lib.GlobalSize(handle) if size is None else size
        data = ctypes.string_at(self.lib.GlobalLock(handle), size)
        self.lib.GlobalUnlock(handle)
        self.lib.GlobalFree(handle)
        return data

    def _status(self, errors):
        def status(kind, code, value):
            if kind == 2:
                errors.append((code & 0xFF, ctypes.string_at(value).decode() if value else ""))
            return 0
        return STATUS(status)

    def decode(self, path, options):
        """(the DIB, None) or (None, (code, message) of the first error call)."""
        errors = []
        status = self._status(errors)
        handle = self.lib.ZAT_DECODEEX(os.fsencode(path), 0, 0, options, FLAG_PROGRESSIVE, 0, status)
        if handle == 0:
            return None, errors[0] if errors else (0, "")
        return self._take(handle), None

    def info(self, path):
        w, h, m = ctypes.c_uint16(), ctypes.c_uint16(), ctypes.c_uint16()
        if self.lib.ZAT_INFOEX(os.fsencode(path), 0, 0, FLAG_PROGRESSIVE, ctypes.byref(w), ctypes.byref(h),
                               ctypes.byref(m)) != 0:
            return None
        return w.value, h.value, m.value

    def crop(self, path, margins):
        rect = (ctypes.c_uint16 * 4)(*margins)
        size = ctypes.c_uint32()
        errors = []
        handle = self.lib.ZAT_CROPEX(os.fsencode(path), 0, 0, 0, rect, None, ctypes.byref(size), self._status(errors))
        if handle == 0:
            return None, errors[0] if errors else (0, "")
        return self._take(handle, size.value), None


@pytest.fixture(scope="session")
def reference():
    path = pathlib.Path(os.environ.get("ZUROZUV_SHARED_LIBRARY", ROOT / "build" / "libzurozuv.so"))
    if not path.exists():
        pytest.skip(f"no shared library at {path} to compare with (build it, or set ZUROZUV_SHARED_LIBRARY)")
    return Reference(path)


@pytest.fixture(scope="session")
def corpus():
    if not CORPUS_FILES:
        pytest.skip(f"no corpus at {CORPUS}")
    return CORPUS


def corpus_param(names):
    """The corpus files as test parameters (none when the corpus is absent)."""
    return [pytest.param(n, id=n) for n in names]


def pytest_report_header(config):
    import zurozuv
    return f"zurozuv from {pathlib.Path(zurozuv.__file__).parent}"
