#!/usr/bin/env python3
"""The command against libjpeg-turbo's tools on the benchmark photographs.

`zurozuv decode` against `djpeg -colors 255 -bmp` (grey photographs:
`djpeg -grayscale -bmp`) at full, half, quarter and eighth size, and
`zurozuv crop --crop` against `jpegtran -crop` of the same region. The peer,
zurozuv on one thread and zurozuv on its default threads run alternately,
RUNS times each; the table shows the median wall times, the ratios against
the peer with their goals, and the median peak resident memory of each, which
must not exceed the peer's.

Each run is started from this process under /usr/bin/time (for the peak
memory) and timed here: no shell, timer or `env` process runs besides, so
both sides' times hold the same small start-up cost of /usr/bin/time and
otherwise only the tools' own (process start and exit included).

  bench/compare.py ZUROZUV [RUNS] [--shared DIR] [--region WxH+X+Y] [--output-dir DIR]
                   [--photos big420.jpg,...] [--jobs 1,1/2,1/4,1/8,crop] [--load]

--load measures a busy machine instead of the peer: every round runs zurozuv
on one thread and on its default threads quiet, then while the script keeps
N busy processes running, N = half the processors and then all of them; it
prints each load's medians and the ratio of the default threads to one
thread, which should stay at or below 1.
"""
import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

PHOTOS = ["big420.jpg", "big422.jpg", "big444.jpg", "biggrey.jpg", "big420rst.jpg"]
# The middle of a 4536 x 3024 photograph, 64 blocks in from the left and 48
# from the top and the bottom, ending on an MCU boundary in every layout, so
# that both tools keep exactly the same blocks.
REGION = "3504x2256+512+384"


def goals(photo, job):
    """The one-thread and default-thread goals of a job (None: no goal)."""
    if job == "decode 1":
        return (0.85, 0.70) if "grey" in photo else (0.50, 0.25)
    return {"decode 1/2": (0.60, 0.35), "decode 1/4": (0.80, None), "decode 1/8": (0.85, None),
            "crop": (0.40, 0.20 if "rst" in photo else None)}[job]


def measure(command, env, memory_file):
    """Wall milliseconds and peak kilobytes of one run, or None when it fails.

    The command runs under /usr/bin/time, which forks it from a small process:
    a child started straight from this one would count this interpreter's
    memory as its own peak, as the kernel carries the peak over an exec."""
    devnull = os.open(os.devnull, os.O_WRONLY)
    try:
        actions = [(os.POSIX_SPAWN_DUP2, devnull, 1), (os.POSIX_SPAWN_DUP2, devnull, 2)]
        timed = ["/usr/bin/time", "-f", "%M", "-o", memory_file, *command]
        start = time.perf_counter_ns()
        pid = os.posix_spawn(timed[0], timed, env, file_actions=actions)
        _, status, _ = os.wait4(pid, 0)
        elapsed = (time.perf_counter_ns() - start) / 1e6
    finally:
        os.close(devnull)
    if status != 0:
        return None
    with open(memory_file) as f:
        return elapsed, int(f.read().split()[-1])


def start_load(n):
    """n processes that spin on a processor each until stopped."""
    return [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(n)]


def stop_load(busy):
    for p in busy:
        p.send_signal(signal.SIGKILL)
    for p in busy:
        p.wait()


def run_load(args, jobs, photo, one, default, memory_file):
    """Default threads against one thread, quiet and under the script's loads."""
    processors = os.cpu_count() or 1
    loads = [0, max(1, processors // 2), processors]
    for job, ours, _ in jobs:
        times = {(n, side): [] for n in loads for side in ("one", "default")}
        for r in range(args.runs):
            for n in loads:
                busy = start_load(n)
                try:
                    time.sleep(0.2 if n else 0)  # the busy processes reach their processors
                    sides = [("one", one), ("default", default)]
                    for side, env in sides[r % 2:] + sides[:r % 2]:
                        result = measure(ours, env, memory_file)
                        times[(n, side)].append(None if result is None else result[0])
                finally:
                    stop_load(busy)
        for n in loads:
            results = {side: times[(n, side)] for side in ("one", "default")}
            if any(t is None for ts in results.values() for t in ts):
                print(f"{photo:<14} {job:<10} {n:>5}  failed")
                continue
            m_one = statistics.median(results["one"])
            m_default = statistics.median(results["default"])
            ratio = m_default / m_one
            print(f"{photo:<14} {job:<10} {n:>5} {m_one:8.0f} {m_default:8.0f} {ratio:8.2f}"
                  f"{'' if ratio <= 1.0 else '  SLOWER'}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("zurozuv")
    parser.add_argument("runs", nargs="?", type=int, default=5)
    parser.add_argument("--shared", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "shared"))
    parser.add_argument("--region", default=REGION)
    parser.add_argument("--output-dir", default=None)
    parser.add_argument("--photos", default=None, help="comma-separated names from " + ",".join(PHOTOS))
    parser.add_argument("--jobs", default=None, help="comma-separated jobs: 1, 1/2, 1/4, 1/8, crop")
    parser.add_argument("--load", action="store_true", help="default threads against one, quiet and under load")
    args = parser.parse_args()
    for tool in ("djpeg", "jpegtran"):
        if shutil.which(tool) is None:
            sys.exit(f"{tool} not found: apt-get install -y libjpeg-turbo-progs")
    if not os.access("/usr/bin/time", os.X_OK):
        sys.exit("/usr/bin/time not found: apt-get install -y time")

    # The outputs go to a RAM-backed folder where there is one, so that the
    # disk's swings stay out of the ratios; both tools write to the same place.
    root = args.output_dir
    if root is None and os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK):
        root = "/dev/shm"
    tmp = tempfile.mkdtemp(prefix="zurozuv-compare.", dir=root)
    memory_file = os.path.join(tmp, "memory")
    one = dict(os.environ, ZUROZUV_THREADS="1")
    default = {k: v for k, v in os.environ.items() if k != "ZUROZUV_THREADS"}
    if args.load:
        print(f"{args.runs} rounds, each quiet and with each load in turn, medians; busy = processes the script keeps busy")
        print("ratio = default threads' time / one thread's time (ZUROZUV_THREADS=1)")
        print(f"{'photo':<14} {'job':<10} {'busy':>5} {'1t ms':>8} {'dflt ms':>8} {'ratio':>8}")
    else:
        print(f"peer: djpeg for decode, jpegtran for crop; {args.runs} alternating runs each, medians")
        print("ratio = zurozuv time / peer time, with one thread (ZUROZUV_THREADS=1) and with the default threads")
        print(f"{'photo':<14} {'job':<10} {'peer ms':>8} {'1t ms':>8} {'1t':>6} {'goal':>6} {'dflt ms':>8} {'dflt':>8} "
              f"{'goal':>7} {'peer MB':>7} {'1t MB':>7} {'dflt MB':>7}")
    missed = 0
    try:
        photos = PHOTOS if args.photos is None else args.photos.split(",")
        wanted = None if args.jobs is None else {j if j == "crop" else f"decode {j}" for j in args.jobs.split(",")}
        for photo in photos:
            path = os.path.join(args.shared, "bench", photo)
            if not os.path.isfile(path):
                print(f"{photo:<14} missing: {path}")
                continue
            colours = ["-grayscale"] if "grey" in photo else ["-colors", "255"]
            jobs = []
            for scale in ("1", "1/2", "1/4", "1/8"):
                ours = [args.zurozuv, "decode", path, os.path.join(tmp, "ours.bmp"), "--scale", scale]
                peer = ["djpeg", *colours, "-scale", "1/1" if scale == "1" else scale, "-bmp",
                        "-outfile", os.path.join(tmp, "theirs.bmp"), path]
                jobs.append((f"decode {scale}", ours, peer))
            jobs.append(("crop", [args.zurozuv, "crop", path, os.path.join(tmp, "ours.jpg"), "--crop", args.region],
                         ["jpegtran", "-crop", args.region, "-outfile", os.path.join(tmp, "theirs.jpg"), path]))
            jobs = [j for j in jobs if wanted is None or j[0] in wanted]
            if args.load:
                run_load(args, jobs, photo, one, default, memory_file)
                continue
            for job, ours, peer in jobs:
                runs = {"peer": [], "one": [], "default": []}
                sides = [("peer", peer, dict(os.environ)), ("one", ours, one), ("default", ours, default)]
                for r in range(args.runs):
                    # The order turns every round, so that each side follows
                    # each other side equally often: a run leaves the machine
                    # changed for the next (freed memory, caches, threads
                    # winding down), and a fixed order would charge that to
                    # the same side every time.
                    for side, command, env in sides[r % 3:] + sides[:r % 3]:
                        runs[side].append(measure(command, env, memory_file))
                med = {}
                for side, results in runs.items():
                    if any(r is None for r in results):
                        med[side] = None
                    else:
                        med[side] = (statistics.median(r[0] for r in results), statistics.median(r[1] for r in results))
                missed += report(photo, job, med)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    if not args.load:
        print(f"goals missed: {missed}")


def report(photo, job, med):
    goal_one, goal_default = goals(photo, job)
    peer, one, default = med["peer"], med["one"], med["default"]

    def ratio(side):
        return side[0] / peer[0] if side is not None and peer is not None and peer[0] > 0 else None

    def verdict(r, goal):
        if goal is None:
            return "-"
        if r is None:
            return f"{goal:.2f}"
        return "ok" if r <= goal else "MISS"

    def number(value, form):
        return "-" if value is None else format(value, form)

    r_one, r_default = ratio(one), ratio(default)
    v_one, v_default = verdict(r_one, goal_one), verdict(r_default, goal_default)
    missed = int(v_one == "MISS" or v_default == "MISS")
    memory = ""
    if peer is not None and one is not None and default is not None and (one[1] > peer[1] or default[1] > peer[1]):
        memory = " memory MISS"
        missed += 1
    mb = lambda side: None if side is None else side[1] / 1024
    ms = lambda side: None if side is None else side[0]
    print(f"{photo:<14} {job:<10} {number(ms(peer), '8.0f')} {number(ms(one), '8.0f')} {number(r_one, '6.2f')} "
          f"{v_one:>6} {number(ms(default), '8.0f')} {number(r_default, '8.2f')} {v_default:>7} "
          f"{number(mb(peer), '7.1f')} {number(mb(one), '7.1f')} {number(mb(default), '7.1f')}{memory}")
    return missed


if __name__ == "__main__":
    main()
