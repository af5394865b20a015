#!/usr/bin/env python3
"""One-thread time of the decoder against djpeg on the bench photographs.

Runs each job's commands in turn, round after round (so that a change in the
machine's load hits all of them alike), and prints the medians of CPU time
(user + system) and of wall time, with the ratios to the peer.

  bench/one_thread_ratios.py BUILD/zurozuv [OTHER/zurozuv] [--rounds N] [--photos DIR]

A second binary (e.g. a build of an older commit) is timed in the same
rounds, so that before and after come from one run.
"""
import argparse
import os
import statistics
import subprocess
import tempfile
import time

JOBS = [
    # name, photo, our arguments, peer arguments
    ("grey full", "biggrey.jpg", [], ["-grayscale"]),
    ("colour full 4:2:0", "big420.jpg", [], ["-colors", "255"]),
    ("colour full 4:2:2", "big422.jpg", [], ["-colors", "255"]),
    ("colour full 4:4:4", "big444.jpg", [], ["-colors", "255"]),
    ("1/2 4:2:0", "big420.jpg", ["--scale", "1/2"], ["-scale", "4/8", "-colors", "255"]),
    ("1/4 4:2:0", "big420.jpg", ["--scale", "1/4"], ["-scale", "2/8", "-colors", "255"]),
    ("1/8 4:2:0", "big420.jpg", ["--scale", "1/8"], ["-scale", "1/8", "-colors", "255"]),
]


def run(command, env):
    start = time.perf_counter()
    child = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    _, status, usage = os.wait4(child.pid, 0)
    if status != 0:
        raise SystemExit(f"failed: {' '.join(command)}")
    return usage.ru_utime + usage.ru_stime, time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binaries", nargs="+")
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--photos", default=os.path.join(os.path.dirname(__file__), "../../shared/bench"))
    parser.add_argument("--only", help="run only the jobs whose name contains this")
    args = parser.parse_args()
    env = dict(os.environ, ZUROZUV_THREADS="1")
    out = tempfile.mkdtemp()
    header = "job".ljust(20) + "djpeg ms".rjust(10)
    for i, _ in enumerate(args.binaries):
        header += f"  bin{i} ms  ratio".rjust(17) + "  (wall)"
    print(header)
    for name, photo, ours, peer in JOBS:
        if args.only and args.only not in name:
            continue
        path = os.path.join(args.photos, photo)
        if not os.path.exists(path):
            continue
        commands = [["djpeg", *peer, "-bmp", "-outfile", os.path.join(out, "peer.bmp"), path]]
        commands += [[b, "decode", path, os.path.join(out, f"ours{i}.bmp"), *ours] for i, b in enumerate(args.binaries)]
        cpu = [[] for _ in commands]
        wall = [[] for _ in commands]
        for _ in range(args.rounds):
            for i, command in enumerate(commands):
                c, w = run(command, env)
                cpu[i].append(c)
                wall[i].append(w)
        med = [statistics.median(c) for c in cpu]
        medWall = [statistics.median(w) for w in wall]
        line = name.ljust(20) + f"{med[0] * 1000:10.1f}"
        for i in range(1, len(commands)):
            line += f"{med[i] * 1000:10.1f} {med[i] / med[0]:6.3f}  ({medWall[i] / medWall[0]:.3f})"
        print(line, flush=True)


if __name__ == "__main__":
    main()
