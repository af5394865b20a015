#!/usr/bin/python3
"""Thumbnails of many JPEG files with Dask, on this machine or a cluster.

    /usr/bin/python3 examples/dask_thumbnails.py PHOTOS... [-o thumbs] [--scale 8]
    /usr/bin/python3 examples/dask_thumbnails.py PHOTOS... --scheduler tcp://host:8786

PHOTOS are files or folders (their *.jpg and *.jpeg files). Without
--scheduler a distributed.LocalCluster of worker processes runs here; with
it, the workers of that scheduler do the work, and the files and the output
folder must be reachable under the same names from every worker (a shared
file system). The progress bar is Dask's; a table of the sizes found and the
files that failed follows.
"""
import argparse
import glob
import os
import sys

import distributed

import zurozuv.dask as zd


def inputs(names):
    paths = []
    for name in names:
        if os.path.isdir(name):
            for pattern in ("*.jpg", "*.jpeg", "*.JPG", "*.JPEG"):
                paths.extend(glob.glob(os.path.join(name, pattern)))
        else:
            paths.append(name)
    return sorted(set(os.path.abspath(p) for p in paths))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("photos", nargs="+", help="JPEG files or folders of them")
    parser.add_argument("-o", "--out-dir", default="thumbs", help="where the thumbnails go (default: thumbs)")
    parser.add_argument("--scale", default="8", choices=["1", "2", "4", "8", "auto"], help="1/SCALE size")
    parser.add_argument("--format", default="bmp", choices=["bmp", "png"])
    parser.add_argument("--scheduler", help="address of a running scheduler, e.g. tcp://host:8786")
    parser.add_argument("--workers", type=int, default=2, help="worker processes of the local cluster")
    args = parser.parse_args()
    paths = inputs(args.photos)
    if not paths:
        sys.exit("dask_thumbnails: no JPEG files given")
    scale = args.scale if args.scale == "auto" else int(args.scale)

    if args.scheduler:
        client = distributed.Client(args.scheduler)
        cluster = None
    else:
        cluster = distributed.LocalCluster(n_workers=args.workers, threads_per_worker=2, dashboard_address=None)
        client = distributed.Client(cluster)
    try:
        print(f"{len(paths)} files on {client}", file=sys.stderr)
        records = zd.thumbnails(paths, scale=scale, out_dir=os.path.abspath(args.out_dir), format=args.format)
        records = records.persist()
        distributed.progress(records)
        print(file=sys.stderr)
        results = records.compute()
    finally:
        client.close()
        if cluster is not None:
            cluster.close()

    failed = [r for r in results if r["error"]]
    for r in results:
        if not r["error"]:
            print(f"{r['output']}: {r['width']} x {r['height']}")
    for r in failed:
        print(f"{r['path']}: {r['error']}", file=sys.stderr)
    print(f"{len(results) - len(failed)} thumbnails in {args.out_dir}, {len(failed)} failed", file=sys.stderr)
    return 1 if failed and len(failed) == len(results) else 0


if __name__ == "__main__":
    sys.exit(main())
