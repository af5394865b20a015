import os
from typing import Iterable, Literal, Optional, Tuple, Union

import dask.bag
import dask.dataframe

Path = Union[str, os.PathLike[str]]

def describe(error: BaseException) -> str: ...
def output_path(path: Path, out_dir: Path, suffix: str) -> str: ...
def thumbnails(
    paths: Iterable[Path],
    scale: Literal[1, 2, 4, 8, "auto"] = ...,
    out_dir: Path = ...,
    format: Literal["bmp", "png"] = ...,
    luma: bool = ...,
    npartitions: Optional[int] = ...,
) -> dask.bag.Bag: ...
def crops(
    paths: Iterable[Path],
    box: Optional[Tuple[int, int, int, int]] = ...,
    margins: Optional[Tuple[int, int, int, int]] = ...,
    out_dir: Path = ...,
    npartitions: Optional[int] = ...,
) -> dask.bag.Bag: ...
def infos(paths: Iterable[Path], npartitions: Optional[int] = ...) -> dask.dataframe.DataFrame: ...
