#!/usr/bin/python3
"""zurozuv's Python package against Pillow on the benchmark photographs.

Jobs, each zurozuv's call against Pillow's way of getting the same thing:
  decode  zurozuv.decode(path).to_pil()
          against Image.open(path).convert("P", palette=Image.ADAPTIVE, colors=255)
  1/8     zurozuv.decode(path, scale=8).to_pil()
          against Image.open(path); draft("RGB", (w/8, h/8)); the same conversion
  info    zurozuv.info(path)
          against Image.open(path).size
The two sides run alternately, RUNS times each (the order turns every round),
and the table gives the median wall times and Pillow's time over zurozuv's.

Then threads: eight photographs decoded by one Python thread after another,
and by eight Python threads at once, with the library's default threads per
call and with one thread per call (where only the Python threads give the
parallel work).

    /usr/bin/python3 bench/python_compare.py [RUNS] [--photos a.jpg,b.jpg] [--jobs decode,1/8,info,threads]

zurozuv comes from the environment, or else from build/python (the CMake
build). The photographs are read from $ZUROZUV_SHARED/bench (default
../shared/bench beside the source tree).
"""
import argparse
import os
import pathlib
import statistics
import sys
import threading
import time

root = pathlib.Path(__file__).resolve().parents[1]
try:
    import zurozuv
except ImportError:
    sys.path.insert(0, str(root / "build" / "python"))
    import zurozuv
from PIL import Image

PHOTOS = ["big420.jpg", "big422.jpg", "big444.jpg", "biggrey.jpg", "big420rst.jpg"]


def pillow_decode(path):
    with Image.open(path) as im:
        return im.convert("P", palette=Image.ADAPTIVE, colors=255)


def pillow_eighth(path):
    with Image.open(path) as im:
        im.draft("RGB", (im.width // 8, im.height // 8))
        return im.convert("P", palette=Image.ADAPTIVE, colors=255)


def pillow_info(path):
    with Image.open(path) as im:
        return im.size


JOBS = {
    "decode": (lambda p: zurozuv.decode(p).to_pil(), pillow_decode),
    "1/8": (lambda p: zurozuv.decode(p, scale=8).to_pil(), pillow_eighth),
    "info": (zurozuv.info, pillow_info),
}


def timed(fn, arg, repeat):
    start = time.perf_counter()
    for _ in range(repeat):
        fn(arg)
    return (time.perf_counter() - start) / repeat


def compare(path, job, runs):
    ours, theirs = JOBS[job]
    # Short jobs are timed over several calls each run.
    repeat = 200 if job == "info" else 1
    ours(path), theirs(path)  # warm the page cache and the imports
    times = {"zurozuv": [], "Pillow": []}
    for r in range(runs):
        order = [("zurozuv", ours), ("Pillow", theirs)]
        if r % 2:
            order.reverse()
        for name, fn in order:
            times[name].append(timed(fn, path, repeat))
    return statistics.median(times["zurozuv"]), statistics.median(times["Pillow"])


def decode_all(paths, python_threads):
    """Wall time of decoding every path, by one thread or one thread each."""
    start = time.perf_counter()
    if python_threads == 1:
        for p in paths:
            zurozuv.decode(p)
    else:
        threads = [threading.Thread(target=zurozuv.decode, args=(p,)) for p in paths]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    return time.perf_counter() - start


def thread_speedup(paths, runs, library_threads):
    previous = zurozuv.set_limits(threads=library_threads)
    try:
        times = {1: [], 8: []}
        for r in range(runs):
            for n in ((1, 8) if r % 2 == 0 else (8, 1)):
                times[n].append(decode_all(paths, n))
    finally:
        zurozuv.set_limits(threads=previous.threads)
    one, eight = statistics.median(times[1]), statistics.median(times[8])
    return one, eight


def ms(seconds):
    return f"{seconds * 1000:9.2f}"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("runs", nargs="?", type=int, default=5)
    parser.add_argument("--photos", default=",".join(PHOTOS))
    parser.add_argument("--jobs", default="decode,1/8,info,threads")
    args = parser.parse_args()
    folder = pathlib.Path(os.environ.get("ZUROZUV_SHARED", root.parent / "shared")) / "bench"
    photos = [folder / n for n in args.photos.split(",") if (folder / n).exists()]
    if not photos:
        sys.exit(f"python_compare: no photographs in {folder}")
    jobs = args.jobs.split(",")
    print(f"zurozuv {zurozuv.VERSION} (Python package), Pillow {Image.__version__}, {args.runs} alternating runs, "
          f"medians; ratio = Pillow / zurozuv")
    print(f"{'photo':<15} {'job':<7} {'zurozuv ms':>10} {'Pillow ms':>10} {'ratio':>7}")
    for photo in photos:
        for job in jobs:
            if job not in JOBS:
                continue
            ours, theirs = compare(str(photo), job, args.runs)
            print(f"{photo.name:<15} {job:<7} {ms(ours):>10} {ms(theirs):>10} {theirs / ours:7.2f}")
    if "threads" in jobs:
        eight = [str(photos[i % len(photos)]) for i in range(8)]
        print()
        print(f"8 photographs, by 1 Python thread and by 8 at once ({os.cpu_count()} processors):")
        print(f"{'threads per call':<18} {'1 thread ms':>12} {'8 threads ms':>13} {'speed-up':>9}")
        for label, library_threads in (("default", 0), ("1", 1)):
            one, many = thread_speedup(eight, args.runs, library_threads)
            print(f"{label:<18} {ms(one):>12} {ms(many):>13} {one / many:9.2f}")


if __name__ == "__main__":
    main()
