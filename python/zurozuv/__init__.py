"""Baseline JPEG decoding to 8-bit palettised bitmaps, image information and
lossless block crops.

    >>> import zurozuv
    >>> image = zurozuv.decode("photo.jpg", scale=2)
    >>> image.width, image.height, image.indices.shape
    >>> image.to_pil().save("photo.png")
    >>> zurozuv.info("photo.jpg")
    Info(width=4536, height=3024, sampling='4:2:0')
    >>> zurozuv.crop("photo.jpg", box=(0, 0, 640, 480), out="corner.jpg")

The package carries its own copy of the library: every pixel, palette entry
and byte of a bitmap or a crop is the library's. Each call releases the
interpreter lock while it works, so threads decode side by side.

Sources: a path (str or os.PathLike), a bytes-like object (bytes, bytearray,
memoryview, a numpy buffer) holding the file's bytes (bytes are never taken
as a file name), or a binary file object (read to its end).

Failures raise the subclasses of zurozuv.Error; a missing input file raises
FileNotFoundError. A memory limit (DEFAULT_MEMORY_MB, the smaller of a quarter
of the machine's memory and 2 GiB) refuses absurd images; set_limits() raises
it or turns it off.
"""

from __future__ import annotations

import collections
import os
import threading

from . import _core

__all__ = [
    "decode", "info", "crop", "set_limits", "limits", "Image", "Info", "Limits",
    "Error", "NotJpegError", "UnsupportedFormatError", "TruncatedError", "CorruptDataError", "LimitError",
    "AbortedError", "CropError", "WriteError", "DEFAULT_MEMORY_MB", "VERSION",
]

VERSION = "%d.%d" % divmod(_core.version(), 256)

Info = collections.namedtuple("Info", ["width", "height", "sampling"])
Info.__doc__ = """An image's size and layout: width and height in pixels, and the
sampling: "grey", "4:2:0", "4:2:2" or "4:4:4"."""

Limits = collections.namedtuple("Limits", ["memory_mb", "threads"])
Limits.__doc__ = """The process-wide limits: memory one call may hold, in MB (0: no
limit), and the most threads one call uses (0: one per processor)."""

_SAMPLING = {0: "grey", 1: "4:2:2", 2: "4:2:0", 3: "4:4:4"}
_SCALES = {1: 0, 2: _core.OPT_HALF, 4: _core.OPT_QUARTER, 8: _core.OPT_EIGHTH, "auto": _core.OPT_AUTO_SIZE}

# ---------------------------------------------------------------------------
# Errors


class Error(Exception):
    """A failure the library reported.

    code is the library's error code (0 when it gave none), message its text
    without the line end, hint a suggestion for a refused format (or None)
    and filename the input's path (None for an image in memory)."""

    def __init__(self, code: int, message: str, hint: str | None = None, filename: str | None = None):
        super().__init__(code, message, hint, filename)
        self.code = code
        self.message = message
        self.hint = hint
        self.filename = filename

    def __str__(self) -> str:
        text = self.message
        if self.filename is not None:
            text = f"{self.filename}: {text}"
        if self.hint:
            text += f" ({self.hint})"
        return text


class NotJpegError(Error):
    """The input does not start like a JPEG file."""


class UnsupportedFormatError(Error):
    """A JPEG file of a kind the library does not read: progressive,
    arithmetic-coded, lossless, hierarchical, 12-bit, CMYK, or an unusual
    sampling. The hint says what it is and how to convert it."""


class TruncatedError(Error):
    """The data end before the image does."""


class CorruptDataError(Error):
    """The entropy-coded data or the segments are damaged."""


class LimitError(Error, MemoryError):
    """The call needed more memory than the limit allows (or than there was);
    see set_limits()."""


class AbortedError(Error):
    """The progress function answered True."""


class CropError(Error, ValueError):
    """The margins leave no block of the image."""


class WriteError(Error, OSError):
    """The output file could not be written."""


_CLASSES = {
    1: NotJpegError,
    3: TruncatedError,
    4: LimitError,
    5: UnsupportedFormatError,
    6: UnsupportedFormatError,
    7: UnsupportedFormatError,
    8: CorruptDataError,
    9: UnsupportedFormatError,
    10: AbortedError,
    11: CorruptDataError,
    12: CropError,
    13: CorruptDataError,
    14: CorruptDataError,
    15: CorruptDataError,
}
# The codes for which the command reads the headers to say what kind of file it is.
_FORMAT_CODES = {5, 6, 7, 9}
_HEAD_BYTES = 4 << 20  # the headers come first; this holds them even behind a large ICC profile


class _Source:
    """A caller's source, made ready for the C calls: a path (bytes) or the
    image's bytes in memory."""

    __slots__ = ("path", "name", "data")

    def __init__(self, source):
        self.path = self.name = self.data = None
        if isinstance(source, (str, os.PathLike)):
            self.name = os.fsdecode(source)
            self.path = os.fsencode(source)
            if b"\0" in self.path:
                raise ValueError("embedded null byte in the path")
            return
        if hasattr(source, "read") and not isinstance(source, (bytes, bytearray, memoryview)):
            source = source.read()
            if isinstance(source, str):
                raise TypeError("the file object must be opened in binary mode")
        try:
            view = memoryview(source)
        except TypeError:
            raise TypeError("source must be a path, a bytes-like object or a binary file object, not "
                            + type(source).__name__) from None
        self.data = view if view.c_contiguous else view.tobytes()

    def head(self) -> bytes:
        if self.data is not None:
            return bytes(memoryview(self.data).cast("B")[:_HEAD_BYTES])
        try:
            with open(self.name, "rb") as f:
                return f.read(_HEAD_BYTES)
        except OSError:
            return b""


def _failure(exc: Exception, source: _Source, out=None, baseline_only=False) -> BaseException:
    """The exception for a LibraryError of the C layer."""
    code, message, aborted_by_caller = exc.args
    if code == 2 or (code == 0 and source.path is not None):
        # The library cannot tell why a file did not open (or gives nothing
        # for a directory); the system can.
        if source.path is not None:
            if os.path.isdir(source.path):
                return IsADirectoryError(21, os.strerror(21), source.name)
            try:
                with open(source.name, "rb"):
                    pass
            except OSError as e:
                return e
        if code == 2 and out is not None:
            return WriteError(code, message, None, os.fsdecode(out))
    cls = _CLASSES.get(code, Error)
    hint = None
    if code in _FORMAT_CODES:
        hint = _core.format_hint(source.head(), source.name if source.name is not None else "IN.jpg", code,
                                 baseline_only) or None
        if code == 7 and hint is None:
            cls = CorruptDataError  # a marker out of place in a frame the library reads
    elif code == 4:
        limit = limits().memory_mb
        if limit:
            hint = f"the memory limit is {limit} MB; zurozuv.set_limits(memory_mb=...) raises it, 0 turns it off"
    elif code == 3 and message.startswith("Can't write"):
        cls = WriteError
    elif code == 0:
        cls = CorruptDataError  # the one failure the library leaves unreported: a restart segment's length
    return cls(code, message, hint, source.name)


def _on_main_thread() -> bool:
    return threading.current_thread() is threading.main_thread()


# ---------------------------------------------------------------------------
# Images


class Image:
    """A decoded image: an 8-bit palettised bitmap.

    width, height   size in pixels
    palette         (256, 3) uint8 array of red, green, blue; grey images use
                    the first 128 entries, colour images at most 255
    indices         (height, width) uint8 array of palette indices, top row
                    first: a read-only view of the bitmap's rows, not a copy
    dib             the packed device-independent bitmap as the library made
                    it: a 40-byte BITMAPINFOHEADER, 256 RGBQUAD entries, then
                    the rows bottom-up, each padded to 4 bytes
    to_pil()        a PIL.Image in mode "P" with the palette
    to_rgb()        a (height, width, 3) uint8 array
    save_bmp(path)  writes the bitmap as a BMP file
    """

    __slots__ = ("_dib", "width", "height", "_stride", "_indices", "_palette")

    _HEADER = 40
    _BITS = _HEADER + 256 * 4

    def __init__(self, dib: bytes):
        if not isinstance(dib, bytes) or len(dib) < self._BITS:
            raise ValueError("not a packed 8-bit bitmap")
        self._dib = dib
        self.width = int.from_bytes(dib[4:8], "little", signed=True)
        self.height = int.from_bytes(dib[8:12], "little", signed=True)
        if dib[14] != 8 or self.width <= 0 or self.height <= 0:
            raise ValueError("not a bottom-up bitmap at 8 bits per pixel")
        self._stride = (self.width + 3) & ~3
        if len(dib) < self._BITS + self._stride * self.height:
            raise ValueError("the bitmap is shorter than its rows")
        self._indices = None
        self._palette = None

    @property
    def dib(self) -> bytes:
        """The packed bitmap: header, palette and bottom-up rows."""
        return self._dib

    @property
    def indices(self):
        """(height, width) uint8 palette indices, top row first (a view)."""
        if self._indices is None:
            import numpy as np
            rows = np.frombuffer(self._dib, np.uint8, count=self._stride * self.height, offset=self._BITS)
            self._indices = rows.reshape(self.height, self._stride)[::-1, : self.width]
        return self._indices

    @property
    def palette(self):
        """(256, 3) uint8 array of red, green, blue."""
        if self._palette is None:
            import numpy as np
            quads = np.frombuffer(self._dib, np.uint8, count=1024, offset=self._HEADER).reshape(256, 4)
            self._palette = quads[:, 2::-1].copy()
            self._palette.flags.writeable = False
        return self._palette

    def __array__(self, dtype=None):
        import numpy as np
        return np.asarray(self.indices, dtype=dtype)

    def to_pil(self):
        """A PIL.Image in mode "P" with the bitmap's palette."""
        from PIL import Image as PILImage
        from PIL import ImagePalette
        pixels = memoryview(self._dib)[self._BITS:]
        # The PIL image reads the bottom-up rows in place (Pillow copies them
        # if the image is ever changed).
        image = PILImage.frombuffer("P", (self.width, self.height), pixels, "raw", "P", self._stride, -1)
        image.palette = ImagePalette.raw("RGB", self.palette.tobytes())
        return image

    def to_rgb(self):
        """A (height, width, 3) uint8 array of the image's colours."""
        return self.palette[self.indices]

    def bmp(self) -> bytes:
        """The bitmap as the bytes of a BMP file."""
        size = 14 + len(self._dib)
        return b"BM" + size.to_bytes(4, "little") + bytes(4) + (14 + self._BITS).to_bytes(4, "little") + self._dib

    def save_bmp(self, path) -> None:
        """Writes the bitmap as a BMP file."""
        with open(path, "wb") as f:
            f.write(self.bmp())

    def __reduce__(self):
        return (Image, (self._dib,))

    def __repr__(self) -> str:
        return f"<zurozuv.Image {self.width}x{self.height}>"


# ---------------------------------------------------------------------------
# The calls


def decode(source, scale=1, luma=False, progress=None, baseline_only=False) -> Image:
    """Decodes a baseline or progressive JPEG image into an 8-bit palettised
    Image.

    source    a path, a bytes-like object or a binary file object
    scale     1, 2, 4 or 8 for full, half, quarter or eighth size; "auto"
              gives half size to images wider than 1100 or higher than 900
              pixels and full size to the rest
    luma      decode only the brightness: a grey image of a colour file
    progress  None, or a function called as progress(phase, percent), phase
              being "decode", "palette" or "mapping" and percent 0 to 100,
              or, for each scan of a progressive image read, "scans" and
              the number of scans read so far; it runs on the calling
              thread, holding the interpreter lock.
              Answering True stops the decode with AbortedError; an
              exception it raises stops the decode and is raised from it.
    baseline_only  refuse progressive images (UnsupportedFormatError), as the
              library's plain entry points do

    Raises a subclass of zurozuv.Error for a file the library cannot read,
    FileNotFoundError (or another OSError) for a file that cannot be opened.
    """
    try:
        options = _SCALES[scale]
    except (KeyError, TypeError):
        raise ValueError(f"scale must be 1, 2, 4, 8 or 'auto', not {scale!r}") from None
    if luma:
        options |= _core.OPT_LUMA_ONLY
    if progress is not None and not callable(progress):
        raise TypeError("progress must be callable")
    src = _Source(source)
    main = _on_main_thread()
    flags = 0 if baseline_only else _core.FLAG_PROGRESSIVE
    try:
        if src.path is not None:
            dib = _core.decode_file(src.path, options, progress, main, flags)
        else:
            dib = _core.decode_memory(src.data, options, progress, main, flags)
    except _core.LibraryError as e:
        raise _failure(e, src, baseline_only=baseline_only) from None
    return Image(dib)


def info(source, baseline_only=False) -> Info:
    """Width, height and sampling of a JPEG image, read from its frame header
    without decoding.

    source  a path, a bytes-like object or a binary file object
    baseline_only  refuse progressive images, as decode() does with it

    Returns Info(width, height, sampling), sampling being "grey", "4:2:0",
    "4:2:2" or "4:4:4". Raises as decode() does; an image whose bitmap would
    pass the memory limit raises LimitError here too.
    """
    return _info(_Source(source), baseline_only)


def _info(src: _Source, baseline_only=False) -> Info:
    flags = 0 if baseline_only else _core.FLAG_PROGRESSIVE
    try:
        if src.path is not None:
            width, height, mode = _core.info_file(src.path, flags)
        else:
            width, height, mode = _core.info_memory(src.data, flags)
    except _core.LibraryError as e:
        raise _failure(e, src, baseline_only=baseline_only) from None
    return Info(width, height, _SAMPLING.get(mode, "unknown"))


def _blocks(pixels: int, even: bool) -> int:
    blocks = (pixels + 7) // 8
    return (blocks + 1) & ~1 if even else blocks


def _margins_for_box(box, image: Info):
    """The margins of whole blocks around a region of pixels."""
    try:
        x, y, w, h = (int(v) for v in box)
    except (TypeError, ValueError):
        raise ValueError("box must be (x, y, width, height) in pixels") from None
    if w <= 0 or h <= 0 or x < 0 or y < 0 or x + w > image.width or y + h > image.height:
        raise ValueError(f"the region {w}x{h}+{x}+{y} is not inside the image of {image.width} x {image.height} pixels")
    # Counted from the right and the bottom as the library counts the
    # blocks: to the end of the MCUs where the chroma is subsampled.
    wide = _blocks(image.width, image.sampling in ("4:2:0", "4:2:2"))
    high = _blocks(image.height, image.sampling == "4:2:0")
    return (x // 8, y // 8, wide - 1 - (x + w - 1) // 8, high - 1 - (y + h - 1) // 8)


def crop(source, margins=None, box=None, out=None, progress=None):
    """Crops a JPEG image losslessly by whole 8x8 blocks.

    source    a path, a bytes-like object or a binary file object
    margins   (left, top, right, bottom): whole blocks to remove at each edge
              (0 to 65535). Where the chroma is subsampled the margins in
              that direction are rounded down to even, so whole MCUs stay.
    box       (x, y, width, height) in pixels instead: the whole blocks
              around that region are kept
    out       None to get the cropped file's bytes; a path to write it there
              (replaced only when the crop succeeds); or a binary file object
    progress  as for decode(), with the phase "crop"

    Returns the bytes of the cropped JPEG file, or None when out is given.
    Raises CropError when the margins leave no block, and as decode() does.
    """
    if (margins is None) == (box is None):
        raise TypeError("crop() takes margins or box, one of them")
    if progress is not None and not callable(progress):
        raise TypeError("progress must be callable")
    src = _Source(source)
    if box is not None:
        margins = _margins_for_box(box, _info(src))
    else:
        try:
            margins = tuple(int(m) for m in margins)
        except (TypeError, ValueError):
            raise ValueError("margins must be four whole numbers of blocks") from None
        if len(margins) != 4:
            raise ValueError("margins must be (left, top, right, bottom)")
        if any(m < 0 or m > 0xFFFF for m in margins):
            raise ValueError("a margin must be 0 to 65535 blocks")
    out_path = None
    if out is not None and isinstance(out, (str, os.PathLike)):
        out_path = os.fsencode(out)
        if b"\0" in out_path:
            raise ValueError("embedded null byte in the path")
    elif out is not None and not hasattr(out, "write"):
        raise TypeError("out must be a path or a binary file object")
    main = _on_main_thread()
    try:
        if src.path is not None:
            result = _core.crop_file(src.path, margins, out_path, progress, main)
        else:
            result = _core.crop_memory(src.data, margins, out_path, progress, main)
    except _core.LibraryError as e:
        error = _failure(e, src, out_path)
        if isinstance(error, CropError):
            error.hint = _empty_crop_hint(src, margins)
        raise error from None
    if out is not None and out_path is None:
        out.write(result)
        return None
    return result


def _empty_crop_hint(src: _Source, margins) -> str | None:
    try:
        image = _info(src)
    except Error:
        return None
    m = list(margins)
    if image.sampling in ("4:2:0", "4:2:2"):
        m[0] &= ~1
        m[2] &= ~1
    if image.sampling == "4:2:0":
        m[1] &= ~1
        m[3] &= ~1
    return (f"the margins {m[0]},{m[1]},{m[2]},{m[3]} remove all of the image's "
            f"{_blocks(image.width, False)} x {_blocks(image.height, False)} blocks")


# ---------------------------------------------------------------------------
# Limits

_limit_lock = threading.Lock()


def _read_limits() -> Limits:
    # Only at import, before any call can run: reading a limit sets it.
    memory = _core.set_limit(_core.LIMIT_MEMORY_MB, 0)
    _core.set_limit(_core.LIMIT_MEMORY_MB, memory)
    threads = _core.set_limit(_core.LIMIT_THREADS, 0)
    _core.set_limit(_core.LIMIT_THREADS, threads)
    return Limits(memory, threads)


# The package's copy of the library is its own, so nothing else changes its
# limits: this record of them stays true without reading them again.
_limits = _read_limits()


def limits() -> Limits:
    """The current process-wide limits."""
    return _limits


def set_limits(memory_mb=None, threads=None) -> Limits:
    """Sets the process-wide limits for the calls that start after it and
    returns the previous ones.

    memory_mb  memory one call may hold at once, in MB; 0 turns the limit
               off; None leaves it. A call past it raises LimitError.
    threads    the most threads one call may use, the calling one included;
               0 is one per processor; None leaves it.
    """
    global _limits
    for name, value in (("memory_mb", memory_mb), ("threads", threads)):
        if value is not None and (not isinstance(value, int) or isinstance(value, bool) or not 0 <= value <= 0xFFFFFFFF):
            raise ValueError(f"{name} must be a whole number from 0 to 4294967295 or None")
    with _limit_lock:
        previous = _limits
        if memory_mb is not None:
            _core.set_limit(_core.LIMIT_MEMORY_MB, memory_mb)
        if threads is not None:
            _core.set_limit(_core.LIMIT_THREADS, threads)
        _limits = Limits(previous.memory_mb if memory_mb is None else memory_mb,
                         previous.threads if threads is None else threads)
    return previous


def _default_memory_mb() -> int:
    try:
        total = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    except (ValueError, OSError, AttributeError):
        return 2048
    return max(1, min(total // 4 >> 20, 2048))


DEFAULT_MEMORY_MB = _default_memory_mb()


def _environment_limit() -> bool:
    text = os.environ.get("ZUROZUV_MEMORY_MB", "")
    return text.isdigit() and text.isascii()


# Like Pillow's guard against decompression bombs: a limit unless the
# environment gives one (ZUROZUV_MEMORY_MB, which the library reads itself).
if not _environment_limit():
    set_limits(memory_mb=DEFAULT_MEMORY_MB)
