"""The Dask helpers on a real cluster: a scheduler and two worker processes
on this machine, reached over TCP on 127.0.0.1 as remote workers would be.
Every result must equal the local call's, and a bad file must become a row
or record with its error."""
import os
import pickle

import pytest

import zurozuv
from conftest import CORPUS, CORPUS_FILES, SAMPLE

distributed = pytest.importorskip("distributed")
pytest.importorskip("dask.dataframe")
import pandas as pd  # noqa: E402

import zurozuv.dask as zd  # noqa: E402


@pytest.fixture(scope="module")
def client():
    cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=2, processes=True, host="127.0.0.1",
                                       dashboard_address=None, silence_logs=40)
    with distributed.Client(cluster) as c:
        yield c
    cluster.close()


def local_error(call):
    try:
        call()
    except (zurozuv.Error, OSError, ValueError) as e:
        return zd.describe(e)
    return None


def test_helpers_on_a_cluster(client, tmp_path):
    # The corpus where it is there; the sample and the two bad files always.
    paths = [str(SAMPLE)] + [str(CORPUS / n) for n in CORPUS_FILES] + [str(tmp_path / "missing.jpg"),
                                                                       str(tmp_path / "bad.jpg")]
    (tmp_path / "bad.jpg").write_bytes(b"\xff\xd8 not a JPEG")
    # The work really goes to the worker processes.
    workers = client.run(os.getpid)
    assert len(workers) == 2 and os.getpid() not in workers.values()

    table = zd.infos(paths, npartitions=4).compute().set_index("path")
    assert len(table) == len(paths)
    for p in paths:
        row = table.loc[p]
        error = local_error(lambda: zurozuv.info(p))
        assert row["error"] == error if error else row["error"] is None
        if error is None:
            assert (row["width"], row["height"], row["sampling"]) == tuple(zurozuv.info(p))
    assert table.loc[str(tmp_path / "bad.jpg"), "error"] == "TruncatedError: Unexpected EOF"
    assert table.loc[str(tmp_path / "missing.jpg"), "error"] == "FileNotFoundError: No such file or directory"
    assert table["width"].dtype == "Int64" and table.loc[str(tmp_path / "bad.jpg"), "width"] is pd.NA

    thumbs = {r["path"]: r for r in zd.thumbnails(paths, scale=8, out_dir=tmp_path / "thumbs").compute()}
    crops = {r["path"]: r for r in zd.crops(paths, box=(8, 8, 48, 48), out_dir=tmp_path / "crops").compute()}
    assert set(thumbs) == set(crops) == set(paths)
    for p in paths:
        error = local_error(lambda: zurozuv.decode(p, scale=8))
        assert thumbs[p]["error"] == error
        if error is None:
            image = zurozuv.decode(p, scale=8)
            assert open(thumbs[p]["output"], "rb").read() == image.bmp()
            assert (thumbs[p]["width"], thumbs[p]["height"]) == (image.width, image.height)
        error = local_error(lambda: zurozuv.crop(p, box=(8, 8, 48, 48)))
        assert crops[p]["error"] == error
        if error is None:
            assert open(crops[p]["output"], "rb").read() == zurozuv.crop(p, box=(8, 8, 48, 48))
    assert thumbs[str(tmp_path / "bad.jpg")]["output"] is None


def test_images_and_errors_travel_between_processes(client):
    image = client.submit(zurozuv.decode, str(SAMPLE), scale=2, pure=False).result()
    assert image.dib == zurozuv.decode(SAMPLE, scale=2).dib
    future = client.submit(zurozuv.decode, b"\xff\xd8\xff\xd9", pure=False)
    with pytest.raises(zurozuv.CorruptDataError) as caught:
        future.result()
    assert caught.value.code == 15 and pickle.loads(pickle.dumps(caught.value)).code == 15
