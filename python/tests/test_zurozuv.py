"""The package against the C interface: the same bytes for every corpus file
at every size, every kind of source, errors with their codes and hints,
progress and aborts, threads, limits and leaks."""
import array
import io
import os
import pathlib
import pickle
import pydoc
import shutil
import subprocess
import threading

import numpy as np
import pytest

import zurozuv
from conftest import CORPUS, CORPUS_FILES, SAMPLE, corpus_param

SCALES = {1: 0x00, 2: 0x01, 4: 0x40, 8: 0x80, "auto": 0x02}
LUMA = 0x04


def dib_of_bmp(bmp: bytes) -> bytes:
    return bmp[14:]


@pytest.mark.parametrize("luma", [False, True], ids=["colour", "luma"])
@pytest.mark.parametrize("scale", list(SCALES), ids=[f"scale-{s}" for s in SCALES])
@pytest.mark.parametrize("name", corpus_param(CORPUS_FILES))
def test_corpus_equals_c_interface(reference, name, scale, luma):
    path = CORPUS / name
    expected, error = reference.decode(path, SCALES[scale] | (LUMA if luma else 0))
    if expected is None:
        with pytest.raises(zurozuv.Error) as caught:
            zurozuv.decode(path, scale=scale, luma=luma)
        assert (caught.value.code, caught.value.message) == (error[0], error[1].rstrip("\n"))
        return
    image = zurozuv.decode(path, scale=scale, luma=luma)
    assert image.dib == expected
    width = int.from_bytes(expected[4:8], "little")
    height = int.from_bytes(expected[8:12], "little")
    stride = (width + 3) & ~3
    assert (image.width, image.height) == (width, height)
    rows = np.frombuffer(expected, np.uint8, offset=1064).reshape(height, stride)
    assert np.array_equal(image.indices, rows[::-1, :width])
    quads = np.frombuffer(expected, np.uint8, count=1024, offset=40).reshape(256, 4)
    assert np.array_equal(image.palette, quads[:, [2, 1, 0]])


@pytest.mark.parametrize("name", corpus_param(CORPUS_FILES))
def test_info_and_crop_equal_c_interface(reference, name):
    path = CORPUS / name
    expected = reference.info(path)
    if expected is None:
        with pytest.raises(zurozuv.Error):
            zurozuv.info(path)
        return
    got = zurozuv.info(path)
    assert (got.width, got.height) == expected[:2]
    assert got.sampling == {0: "grey", 1: "4:2:2", 2: "4:2:0", 3: "4:4:4"}[expected[2]]
    margins = (2, 2, 2, 2) if min(expected[:2]) > 40 else (0, 0, 0, 0)
    cropped, error = reference.crop(path, margins)
    if cropped is None:
        with pytest.raises(zurozuv.Error) as caught:
            zurozuv.crop(path, margins=margins)
        assert (caught.value.code, caught.value.message) == (error[0], error[1].rstrip("\n"))
    else:
        assert zurozuv.crop(path, margins=margins) == cropped


def test_image_views_and_conversions():
    image = zurozuv.decode(SAMPLE)
    assert image.indices.dtype == np.uint8 and image.indices.shape == (image.height, image.width)
    # The rows are a view of the bitmap, not a copy.
    assert np.shares_memory(image.indices, np.frombuffer(image.dib, np.uint8))
    assert not image.indices.flags.writeable
    assert image.palette.shape == (256, 3) and image.palette.dtype == np.uint8
    pil = image.to_pil()
    assert pil.mode == "P" and pil.size == (image.width, image.height)
    assert np.array_equal(np.asarray(pil), image.indices)
    assert np.array_equal(np.asarray(pil.convert("RGB")), image.to_rgb())
    assert pil.getpalette()[:768] == image.palette.ravel().tolist()
    assert np.array_equal(np.asarray(image), image.indices)
    # The BMP file is the bitmap behind a file header, as PIL reads it.
    from PIL import Image as PILImage
    back = PILImage.open(io.BytesIO(image.bmp()))
    assert np.array_equal(np.asarray(back), image.indices)
    assert dib_of_bmp(image.bmp()) == image.dib
    assert pickle.loads(pickle.dumps(image)).dib == image.dib


class Chunked(io.RawIOBase):
    """A file object that gives a few bytes at a time, as a socket would."""

    def __init__(self, data):
        self.data = data
        self.pos = 0

    def readable(self):
        return True

    def readinto(self, buffer):
        n = min(len(buffer), 1000, len(self.data) - self.pos)
        buffer[:n] = self.data[self.pos:self.pos + n]
        self.pos += n
        return n


SOURCES = {
    "str": lambda p, d: str(p),
    "pathlike": lambda p, d: pathlib.Path(p),
    "bytes": lambda p, d: d,
    "bytearray": lambda p, d: bytearray(d),
    "memoryview": lambda p, d: memoryview(d),
    "numpy": lambda p, d: np.frombuffer(d, np.uint8),
    "numpy-strided": lambda p, d: np.repeat(np.frombuffer(d, np.uint8), 2)[::2],
    "array": lambda p, d: array.array("B", d),
    "bytesio": lambda p, d: io.BytesIO(d),
    "file": lambda p, d: open(p, "rb"),
    "chunked": lambda p, d: io.BufferedReader(Chunked(d)),
}


@pytest.mark.parametrize("kind", list(SOURCES))
def test_every_source_kind(kind):
    data = SAMPLE.read_bytes()
    expected = zurozuv.decode(str(SAMPLE), scale=2).dib
    make = SOURCES[kind]
    source = make(SAMPLE, data)
    assert zurozuv.decode(source, scale=2).dib == expected
    assert zurozuv.info(make(SAMPLE, data)) == (320, 240, "4:2:0")
    assert zurozuv.crop(make(SAMPLE, data), margins=(2, 2, 2, 2)) == zurozuv.crop(str(SAMPLE), margins=(2, 2, 2, 2))
    if hasattr(source, "close"):
        source.close()


def corrupt_huffman():
    data = bytearray((CORPUS / "hopper.jpg").read_bytes())
    data[415:419] = b"\xfe" * 4
    return bytes(data)


# (source, exception, code, text in the hint or None, whether info() sees it:
# it reads no further than the frame header[, the call's keywords])
ERRORS = [
    ("testimgari.jpg", zurozuv.UnsupportedFormatError, 7, "arithmetic-coded", True),
    ("monkey12.jpg", zurozuv.UnsupportedFormatError, 7, "12-bit", True),
    ("hopper_16bit_qtables.jpg", zurozuv.UnsupportedFormatError, 7, "extended-sequential", True),
    ("icc_profile_big.jpg", zurozuv.UnsupportedFormatError, 7, "progressive", True, {"baseline_only": True}),
    ("pil_sample_cmyk.jpg", zurozuv.UnsupportedFormatError, 5, "CMYK", True),
    (lambda: b"\xff\xc0" + bytes(64), zurozuv.NotJpegError, 1, None, True),
    (lambda: SAMPLE.read_bytes()[:9000], zurozuv.TruncatedError, 3, None, False),
    (lambda: b"", zurozuv.TruncatedError, 3, None, True),
    (lambda: b"\xff\xd8\xff\xd9", zurozuv.CorruptDataError, 15, None, True),
    (corrupt_huffman, zurozuv.CorruptDataError, 11, None, False),
]
CALLS = [pytest.param("decode", case, id=f"decode-{i}") for i, case in enumerate(ERRORS)] + \
        [pytest.param("info", case, id=f"info-{i}") for i, case in enumerate(ERRORS) if case[4]]


@pytest.mark.parametrize("call, case", CALLS)
def test_errors_and_hints(corpus, call, case):
    source, cls, code, hint, _, *keywords = case
    src = source() if callable(source) else CORPUS / source
    with pytest.raises(cls) as caught:
        getattr(zurozuv, call)(src, **(keywords[0] if keywords else {}))
    e = caught.value
    assert e.code == code
    assert e.message and not e.message.endswith("\n")
    if hint is None:
        assert e.hint is None
    else:
        assert hint in e.hint and hint in str(e)
        # The command's hint names the file, to give a command that converts it.
        assert str(src) in e.hint or "jpegtran" not in e.hint
    assert e.filename == (str(src) if isinstance(src, pathlib.Path) else None)
    again = pickle.loads(pickle.dumps(e))
    assert type(again) is cls and (again.code, again.message, again.hint) == (e.code, e.message, e.hint)
    if not case[4]:
        assert zurozuv.info(src)  # the header is whole


def test_progressive_decodes_as_its_baseline_form(corpus, tmp_path):
    """A progressive file gives the bitmap of the same coefficients written as
    one baseline scan (jpegtran's lossless conversion); baseline_only refuses it."""
    jpegtran = shutil.which("jpegtran")
    if jpegtran is None:
        pytest.skip("no jpegtran (libjpeg-turbo-progs)")
    source = CORPUS / "icc_profile_big.jpg"
    baseline = subprocess.run([jpegtran, "-optimize", str(source)], check=True, capture_output=True).stdout
    phases = []
    image = zurozuv.decode(source, progress=lambda phase, value: phases.append(phase))
    assert image.dib == zurozuv.decode(baseline).dib
    assert phases[0] == "scans" and "decode" in phases
    assert zurozuv.info(source) == zurozuv.info(baseline)
    with pytest.raises(zurozuv.UnsupportedFormatError) as caught:
        zurozuv.decode(source.read_bytes(), baseline_only=True)
    assert "baseline_only=True refuses it" in caught.value.hint


def test_os_errors(tmp_path):
    with pytest.raises(FileNotFoundError) as caught:
        zurozuv.decode(tmp_path / "missing.jpg")
    assert caught.value.filename == str(tmp_path / "missing.jpg")
    with pytest.raises(FileNotFoundError):
        zurozuv.info(str(tmp_path / "missing.jpg"))
    with pytest.raises(IsADirectoryError):
        zurozuv.decode(tmp_path)
    with pytest.raises(zurozuv.WriteError):
        zurozuv.crop(SAMPLE, margins=(1, 1, 1, 1), out=tmp_path / "no" / "such" / "dir.jpg")
    with pytest.raises(ValueError):
        zurozuv.decode("a\0b")
    with pytest.raises(TypeError):
        zurozuv.decode(12)
    with pytest.raises(TypeError):
        zurozuv.decode(io.StringIO("text"))
    with pytest.raises(ValueError):
        zurozuv.decode(SAMPLE, scale=3)


def test_crop_forms(tmp_path):
    full = SAMPLE.read_bytes()
    by_margins = zurozuv.crop(SAMPLE, margins=(1, 2, 3, 4))
    # 4:2:0: the margins are rounded down to even.
    assert zurozuv.info(by_margins)[:2] == (320 - 2 * 8, 240 - 6 * 8)
    # A box becomes the whole blocks (here MCUs of 16) around it.
    by_box = zurozuv.crop(full, box=(20, 20, 100, 50))
    assert zurozuv.info(by_box)[:2] == (112, 64)
    assert by_box == zurozuv.crop(full, margins=(2, 2, 40 - 2 - 14, 30 - 2 - 8))
    out = tmp_path / "out.jpg"
    out.write_bytes(b"old")
    assert zurozuv.crop(SAMPLE, margins=(1, 2, 3, 4), out=out) is None
    assert out.read_bytes() == by_margins
    sink = io.BytesIO()
    assert zurozuv.crop(full, margins=(1, 2, 3, 4), out=sink) is None
    assert sink.getvalue() == by_margins
    # A failed crop leaves the old file as it was.
    with pytest.raises(zurozuv.CropError) as caught:
        zurozuv.crop(SAMPLE, margins=(20, 0, 20, 0), out=out)
    assert caught.value.code == 12
    assert caught.value.hint == "the margins 20,0,20,0 remove all of the image's 40 x 30 blocks"
    assert out.read_bytes() == by_margins
    with pytest.raises(ValueError, match="not inside the image"):
        zurozuv.crop(SAMPLE, box=(300, 0, 40, 10))
    with pytest.raises(TypeError):
        zurozuv.crop(SAMPLE)
    with pytest.raises(ValueError):
        zurozuv.crop(SAMPLE, margins=(1, 2, 3))


def test_progress_phases_and_aborts():
    calls = []
    zurozuv.decode(SAMPLE, progress=lambda phase, percent: calls.append((phase, percent, threading.get_ident())))
    phases = [c[0] for c in calls]
    assert phases[0] == "decode" and "palette" in phases and phases[-1] == "mapping"
    assert all(0 <= c[1] <= 100 for c in calls)
    assert {c[2] for c in calls} == {threading.get_ident()}
    grey = []
    zurozuv.decode(SAMPLE, luma=True, progress=lambda phase, percent: grey.append(phase))
    assert set(grey) == {"decode"}
    crop_phases = []
    zurozuv.crop(SAMPLE, margins=(0, 0, 0, 0), progress=lambda phase, percent: crop_phases.append(phase))
    assert set(crop_phases) == {"crop"}

    with pytest.raises(zurozuv.AbortedError) as caught:
        zurozuv.decode(SAMPLE, progress=lambda phase, percent: phase == "palette")
    assert caught.value.code == 10

    class Mine(Exception):
        pass

    raised = Mine("stop")

    def fail(phase, percent):
        raise raised

    with pytest.raises(Mine) as caught:
        zurozuv.decode(SAMPLE, progress=fail)
    assert caught.value is raised
    with pytest.raises(Mine):
        zurozuv.crop(SAMPLE, margins=(1, 1, 1, 1), progress=fail)

    # A progress function may itself decode.
    inner = []

    def nested(phase, percent):
        if not inner:
            inner.append(zurozuv.decode(SAMPLE, scale=8).dib)

    assert zurozuv.decode(SAMPLE, progress=nested).dib == zurozuv.decode(SAMPLE).dib
    assert inner == [zurozuv.decode(SAMPLE, scale=8).dib]


def test_threads_give_the_same_bytes(corpus):
    names = [n for n in CORPUS_FILES if n not in ("testimgari.jpg", "monkey12.jpg", "pil_sample_cmyk.jpg",
                                                   "hopper_16bit_qtables.jpg", "icc_profile_big.jpg",
                                                   "truncated_jpeg.jpg")]
    jobs = [(n, s) for n in names for s in (1, 2, 8)]
    expected = {job: zurozuv.decode(CORPUS / job[0], scale=job[1]).dib for job in jobs}
    results = {}
    errors = []
    progress_threads = set()

    def work(part):
        try:
            me = threading.get_ident()
            for job in part:
                def progress(phase, percent):
                    progress_threads.add(threading.get_ident() == me)
                results[job] = zurozuv.decode((CORPUS / job[0]).read_bytes(), scale=job[1], progress=progress).dib
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=work, args=(jobs[i::8] * 3,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    assert results == expected
    assert progress_threads == {True}


def test_limits(corpus):
    default = zurozuv.limits()
    if "ZUROZUV_MEMORY_MB" not in os.environ:
        assert default.memory_mb == zurozuv.DEFAULT_MEMORY_MB
        total_mb = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE") >> 20
        assert zurozuv.DEFAULT_MEMORY_MB == min(total_mb // 4, 2048)
    try:
        assert zurozuv.set_limits(memory_mb=1, threads=1) == default
        with pytest.raises(zurozuv.LimitError) as caught:
            zurozuv.decode(CORPUS / "junk_jpeg_header.jpg")
        assert caught.value.code == 4 and "set_limits" in caught.value.hint
        assert isinstance(caught.value, MemoryError)
        zurozuv.set_limits(memory_mb=0)
        assert zurozuv.decode(SAMPLE).dib == zurozuv.decode(SAMPLE).dib
        assert zurozuv.limits() == (0, 1)
    finally:
        zurozuv.set_limits(*default)
    assert zurozuv.limits() == default
    with pytest.raises(ValueError):
        zurozuv.set_limits(memory_mb=-1)


def rss_kb():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024


def test_no_leak(corpus):
    small = (CORPUS / "hopper.jpg").read_bytes()
    bad = corrupt_huffman()

    def stop(phase, percent):
        raise KeyError("stop")

    def round_trip():
        zurozuv.decode(small).to_pil()
        zurozuv.info(small)
        zurozuv.crop(small, margins=(1, 1, 1, 1))
        for call in (lambda: zurozuv.decode(bad), lambda: zurozuv.decode(small, progress=stop),
                     lambda: zurozuv.info(b"\xff\xd8")):
            try:
                call()
            except (zurozuv.Error, KeyError):
                pass

    for _ in range(200):
        round_trip()
    before = rss_kb()
    for _ in range(2000):
        round_trip()
    # A leaked bitmap alone would be 2000 x 17 kB.
    assert rss_kb() - before < 4096


def test_help_reads_well():
    text = pydoc.render_doc(zurozuv.decode, renderer=pydoc.plaintext)
    assert "decode(source, scale=1, luma=False, progress=None, baseline_only=False)" in text
    assert "progress(phase, percent)" in text
    module = pydoc.render_doc(zurozuv, renderer=pydoc.plaintext)
    for name in ("Image", "info", "crop", "set_limits", "NotJpegError", "LimitError"):
        assert name in module
    stub = pathlib.Path(zurozuv.__file__).with_name("__init__.pyi")
    assert stub.exists()
