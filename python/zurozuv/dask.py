"""Many images at once with Dask: the same code on one machine or a cluster.

    >>> import zurozuv.dask as zd
    >>> table = zd.infos(paths).compute()          # a pandas DataFrame
    >>> done = zd.thumbnails(paths, out_dir="thumbs").compute()

thumbnails() and crops() give Dask bags of one record (a dict) per input;
infos() gives a Dask dataframe of one row per input. Nothing runs until the
result is computed, on the scheduler in use: Dask's local threads by
default, or a distributed.Client's cluster once one is made. A file that
fails becomes a record or row with its error, not a failure of the whole
computation.

Every record has "path" and "error": None, or the failure as
"ClassName: message". Records of thumbnails() add "output", "width" and
"height" (the thumbnail's); those of crops() "output" and "bytes".
"""

from __future__ import annotations

import os

import dask.bag as db

import zurozuv

__all__ = ["thumbnails", "crops", "infos", "output_path", "describe"]


def describe(error: BaseException) -> str:
    """An error as the helpers' records give it: "ClassName: message", the
    message without the file's name (the record has it)."""
    if isinstance(error, zurozuv.Error):
        text = error.message + (f" ({error.hint})" if error.hint else "")
    elif isinstance(error, OSError) and error.strerror:
        text = error.strerror
    else:
        text = str(error)
    return f"{type(error).__name__}: {text}"


def output_path(path, out_dir, suffix: str) -> str:
    """Where a helper writes the result for path: out_dir/STEM + suffix."""
    stem = os.path.splitext(os.path.basename(os.fspath(path)))[0]
    return os.path.join(os.fspath(out_dir), stem + suffix)


def _crop_output(path, out_dir) -> str:
    return output_path(path, out_dir, os.path.splitext(path)[1] or ".jpg")


def _check_names(paths, name):
    seen = {}
    for p in paths:
        out = name(p)
        if out in seen:
            raise ValueError(f"{seen[out]} and {p} would both be written to {out}")
        seen[out] = p


def _bag(paths, npartitions):
    paths = [os.fspath(p) for p in paths]
    if npartitions is None:
        # Enough pieces to keep every worker busy, few enough that a
        # thousand small files are not a thousand tasks.
        npartitions = max(1, min(len(paths), 256, (len(paths) + 7) // 8))
    return paths, db.from_sequence(paths, npartitions=npartitions)


def _thumbnail(path, scale, out_dir, fmt, luma):
    record = {"path": path, "output": None, "width": None, "height": None, "error": None}
    try:
        image = zurozuv.decode(path, scale=scale, luma=luma)
        out = output_path(path, out_dir, "." + fmt)
        if fmt == "bmp":
            image.save_bmp(out)
        else:
            image.to_pil().save(out)
        record.update(output=out, width=image.width, height=image.height)
    except (zurozuv.Error, OSError) as e:
        record["error"] = describe(e)
    return record


def thumbnails(paths, scale=8, out_dir=".", format="bmp", luma=False, npartitions=None) -> db.Bag:
    """Decodes every file at 1/scale size and writes the result to
    out_dir/STEM.bmp (the library's bitmap, byte for byte) or, with
    format="png", out_dir/STEM.png (through Pillow).

    Returns a bag of records {"path", "output", "width", "height", "error"}.
    out_dir must be reachable under that name from every worker."""
    if format not in ("bmp", "png"):
        raise ValueError("format must be 'bmp' or 'png'")
    if scale not in (1, 2, 4, 8, "auto"):
        raise ValueError(f"scale must be 1, 2, 4, 8 or 'auto', not {scale!r}")
    paths, bag = _bag(paths, npartitions)
    _check_names(paths, lambda p: output_path(p, out_dir, "." + format))
    os.makedirs(out_dir, exist_ok=True)
    out_dir = os.fspath(out_dir)
    return bag.map(_thumbnail, scale, out_dir, format, luma)


def _crop(path, margins, box, out_dir):
    record = {"path": path, "output": None, "bytes": None, "error": None}
    try:
        out = _crop_output(path, out_dir)
        zurozuv.crop(path, margins=margins, box=box, out=out)
        record.update(output=out, bytes=os.path.getsize(out))
    except (zurozuv.Error, OSError, ValueError) as e:
        record["error"] = describe(e)
    return record


def crops(paths, box=None, margins=None, out_dir=".", npartitions=None) -> db.Bag:
    """Crops every file losslessly, by a region of pixels (box=(x, y, width,
    height): the whole blocks around it) or by margins in blocks
    (margins=(left, top, right, bottom)), into out_dir under its own name.

    Returns a bag of records {"path", "output", "bytes", "error"}."""
    if (box is None) == (margins is None):
        raise TypeError("crops() takes box or margins, one of them")
    paths, bag = _bag(paths, npartitions)
    _check_names(paths, lambda p: _crop_output(p, out_dir))
    os.makedirs(out_dir, exist_ok=True)
    box = tuple(box) if box is not None else None
    margins = tuple(margins) if margins is not None else None
    return bag.map(_crop, margins, box, os.fspath(out_dir))


def _info(path):
    try:
        width, height, sampling = zurozuv.info(path)
        return {"path": path, "width": width, "height": height, "sampling": sampling, "error": None}
    except (zurozuv.Error, OSError) as e:
        return {"path": path, "width": None, "height": None, "sampling": None, "error": describe(e)}


def _meta():
    import pandas as pd
    return pd.DataFrame({
        "path": pd.Series([], dtype=object),
        "width": pd.Series([], dtype="Int64"),
        "height": pd.Series([], dtype="Int64"),
        "sampling": pd.Series([], dtype=object),
        "error": pd.Series([], dtype=object),
    })


def _frame(records):
    import pandas as pd
    meta = _meta()
    frame = pd.DataFrame.from_records(list(records), columns=list(meta.columns))
    return frame.astype(meta.dtypes.to_dict())


def infos(paths, npartitions=None):
    """A Dask dataframe of every file's size and layout: columns path,
    width, height (nullable integers), sampling ("grey", "4:2:0", "4:2:2",
    "4:4:4") and error (None, or "ClassName: message" for a file that could
    not be read, whose other columns are then missing)."""
    import dask.dataframe as dd
    _, bag = _bag(paths, npartitions)
    parts = bag.map(_info).map_partitions(_frame)
    return dd.from_delayed(parts.to_delayed(), meta=_meta(), verify_meta=False)
