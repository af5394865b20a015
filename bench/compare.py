#!/usr/bin/env python3
"""The command against libjpeg-turbo's tools on the benchmark photographs.

`zurozuv decode` against `djpeg -colors 255 -bmp` (grey photographs:
`djpeg -grayscale -bmp`) at full, half, quarter and eighth size, and
`zurozuv crop --crop` against `jpegtran -crop` of the same region, and
(`progressive`) the decode at full size of the photograph made progressive
with `jpegtran -progressive`, against djpeg on that same file. The peer,
zurozuv on one thread and zurozuv on its default threads run alternately,
RUNS times each; the table shows the median times, the ratios against the
peer with their goals, and the median peak resident memory of each, which
must not exceed the peer's.

Each run is started from this process under /usr/bin/time (for the peak
memory) and timed here: no shell, timer or `env` process runs besides, so
both sides' times hold the same small start-up cost of /usr/bin/time and
otherwise only the tools' own (process start and exit included).

  bench/compare.py ZUROZUV [RUNS] [--against OTHER] [--cpu] [--load]
                   [--photos big420.jpg,...] [--jobs 1,1/2,1/4,1/8,crop]
                   [--shared DIR] [--region WxH+X+Y] [--output-dir DIR]

--jobs crop    only the crop against jpegtran.
--cpu          the times are CPU time (user + system, the tools' threads
               together) instead of wall time: what a batch on a full
               machine pays.
--against OTHER  another build of the command (an older commit, say) timed
               in the same rounds, with rows of its own (marked *), so
               that before and after come from one run.
--load         a busy machine instead of the peer: every round runs zurozuv
               on one thread and on its default threads quiet, then while
               the script keeps N busy processes running, N = half the
               processors and then all of them. It prints each load's
               medians and, at the end, a table of the ratios of the
               default threads to one thread per photograph and load
               (loaded ratios should stay at or below 1), with the
               runnable threads the rest of the machine had before the
               rounds: another user's load is in the numbers too.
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
            "crop": (0.40, 0.20 if "rst" in photo else None), "progressive": (0.50, None)}[job]


def measure(command, env, memory_file):
    """Wall ms, CPU ms (user + system) and peak kilobytes of one run, or None when it fails.

    The command runs under /usr/bin/time, which forks it from a small process:
    a child started straight from this one would count this interpreter's
    memory as its own peak, as the kernel carries the peak over an exec. The
    CPU time of the time process includes the command's, which it waits for."""
    devnull = os.open(os.devnull, os.O_WRONLY)
    try:
        actions = [(os.POSIX_SPAWN_DUP2, devnull, 1), (os.POSIX_SPAWN_DUP2, devnull, 2)]
        timed = ["/usr/bin/time", "-f", "%M", "-o", memory_file, *command]
        start = time.perf_counter_ns()
        pid = os.posix_spawn(timed[0], timed, env, file_actions=actions)
        _, status, usage = os.wait4(pid, 0)
        elapsed = (time.perf_counter_ns() - start) / 1e6
    finally:
        os.close(devnull)
    if status != 0:
        return None
    with open(memory_file) as f:
        return elapsed, (usage.ru_utime + usage.ru_stime) * 1000, int(f.read().split()[-1])


def runnable_elsewhere():
    """Threads the machine runs or could run now, this script's own reading one left out."""
    try:
        with open("/proc/loadavg") as f:
            return max(0, int(f.read().split()[3].split("/")[0]) - 1)
    except (OSError, ValueError, IndexError):
        return None


def start_load(n):
    """n processes that spin on a processor each until stopped."""
    return [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(n)]


def stop_load(busy):
    for p in busy:
        p.send_signal(signal.SIGKILL)
    for p in busy:
        p.wait()


def run_load(args, jobs, photo, builds, memory_file, summary):
    """Default threads against one thread, quiet and under the script's loads."""
    processors = os.cpu_count() or 1
    loads = [0, max(1, processors // 2), processors]
    pick = 1 if args.cpu else 0
    for job, commands, _ in jobs:
        sides = [(b, t) for b in range(len(builds)) for t in ("one", "default")]
        times = {(n, side): [] for n in loads for side in sides}
        elsewhere = []
        for r in range(args.runs):
            for n in loads:
                if n == 0:
                    elsewhere.append(runnable_elsewhere())
                busy = start_load(n)
                try:
                    time.sleep(0.2 if n else 0)  # the busy processes reach their processors
                    for b, t in sides[r % len(sides):] + sides[:r % len(sides)]:
                        result = measure(commands[b], builds[b][t], memory_file)
                        times[(n, (b, t))].append(None if result is None else result[pick])
                finally:
                    stop_load(busy)
        known = [e for e in elsewhere if e is not None]
        others = statistics.median(known) if known else None
        for b in range(len(builds)):
            name = photo + ("*" if b else "")
            ratios = []
            for n in loads:
                results = [times[(n, (b, t))] for t in ("one", "default")]
                if any(t is None for ts in results for t in ts):
                    print(f"{name:<14} {job:<10} {n:>5}  failed")
                    ratios.append(None)
                    continue
                m_one, m_default = (statistics.median(ts) for ts in results)
                ratio = m_default / m_one
                ratios.append(ratio)
                print(f"{name:<14} {job:<10} {n:>5} {m_one:8.0f} {m_default:8.0f} {ratio:8.2f}"
                      f"{'' if ratio <= 1.0 else '  SLOWER'}", flush=True)
            summary.append((name, job, others, ratios, spread([times[(n, (b, "one"))] for n in loads[1:]])))


def spread(series):
    """The widest interquartile range of one thread's times under load, over its median: how far
    the loaded ratios move from round to round on this machine."""
    widest = None
    for ts in series:
        if len(ts) < 4 or any(t is None for t in ts):
            continue
        q = statistics.quantiles(ts, n=4)
        widest = max(widest or 0.0, (q[2] - q[0]) / statistics.median(ts))
    return widest


def print_summary(summary, processors):
    """The ratios of default to one thread, one row per photograph and job, one column per load."""
    half = max(1, processors // 2)
    print()
    print(f"ratio default / one thread; busy 0, {half} and {processors} = processes the script keeps busy;")
    print("others = runnable threads the rest of the machine had before the rounds (median);")
    print("noise = one thread's interquartile range under load over its median (4 rounds or more)")
    print(f"{'photo':<14} {'job':<10} {'others':>6} {'busy 0':>7} {'busy ' + str(half):>7} "
          f"{'busy ' + str(processors):>7} {'noise':>6}  loaded")
    slower = 0
    for name, job, others, ratios, noise in summary:
        cells = " ".join("   fail" if r is None else f"{r:7.2f}" for r in ratios)
        loaded = [r for r in ratios[1:] if r is not None]
        verdict = "ok" if len(loaded) == len(ratios) - 1 and all(r <= 1.0 for r in loaded) else "SLOWER"
        slower += verdict != "ok"
        print(f"{name:<14} {job:<10} {'-' if others is None else format(others, '6.0f'):>6} {cells} "
              f"{'-' if noise is None else format(noise * 100, '5.0f') + '%':>6}  {verdict}")
    print(f"loaded rows slower than one thread: {slower}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("zurozuv")
    parser.add_argument("runs", nargs="?", type=int, default=5)
    parser.add_argument("--shared", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "shared"))
    parser.add_argument("--region", default=REGION)
    parser.add_argument("--output-dir", default=None)
    parser.add_argument("--photos", default=None, help="comma-separated names from " + ",".join(PHOTOS))
    parser.add_argument("--jobs", default=None, help="comma-separated jobs: 1, 1/2, 1/4, 1/8, crop, progressive")
    parser.add_argument("--load", action="store_true", help="default threads against one, quiet and under load")
    parser.add_argument("--cpu", action="store_true", help="CPU time (user + system) instead of wall time")
    parser.add_argument("--against", default=None, help="another build of the command, timed in the same rounds")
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
    binaries = [args.zurozuv] + ([args.against] if args.against else [])
    builds = [{"one": one, "default": default} for _ in binaries]
    kind = "CPU time (user + system)" if args.cpu else "wall time"
    print(f"machine: {os.cpu_count()} processors, load average {load_average()} at the start")
    if args.against:
        print(f"rows marked * are {args.against}, the others {args.zurozuv}")
    if args.load:
        print(f"{args.runs} rounds, each quiet and with each load in turn, medians of {kind}; "
              "busy = processes the script keeps busy")
        print("ratio = default threads' time / one thread's time (ZUROZUV_THREADS=1)")
        print(f"{'photo':<14} {'job':<10} {'busy':>5} {'1t ms':>8} {'dflt ms':>8} {'ratio':>8}")
    else:
        print(f"peer: djpeg for decode, jpegtran for crop; {args.runs} alternating runs each, medians of {kind}")
        print("ratio = zurozuv time / peer time, with one thread (ZUROZUV_THREADS=1) and with the default threads")
        print(f"{'photo':<14} {'job':<10} {'peer ms':>8} {'1t ms':>8} {'1t':>6} {'goal':>6} {'dflt ms':>8} {'dflt':>8} "
              f"{'goal':>7} {'peer MB':>7} {'1t MB':>7} {'dflt MB':>7}")
    missed = 0
    summary = []
    pick = 1 if args.cpu else 0
    try:
        photos = PHOTOS if args.photos is None else args.photos.split(",")
        wanted = None if args.jobs is None else {j if j in ("crop", "progressive") else f"decode {j}"
                                                 for j in args.jobs.split(",")}
        for photo in photos:
            path = os.path.join(args.shared, "bench", photo)
            if not os.path.isfile(path):
                print(f"{photo:<14} missing: {path}")
                continue
            colours = ["-grayscale"] if "grey" in photo else ["-colors", "255"]
            jobs = []
            for scale in ("1", "1/2", "1/4", "1/8"):
                ours = [[b, "decode", path, os.path.join(tmp, "ours.bmp"), "--scale", scale] for b in binaries]
                peer = ["djpeg", *colours, "-scale", "1/1" if scale == "1" else scale, "-bmp",
                        "-outfile", os.path.join(tmp, "theirs.bmp"), path]
                jobs.append((f"decode {scale}", ours, peer))
            jobs.append(("crop", [[b, "crop", path, os.path.join(tmp, "ours.jpg"), "--crop", args.region] for b in binaries],
                         ["jpegtran", "-crop", args.region, "-outfile", os.path.join(tmp, "theirs.jpg"), path]))
            if wanted is None or "progressive" in wanted:
                progressive = os.path.join(tmp, "progressive-" + photo)
                subprocess.run(["jpegtran", "-progressive", "-copy", "none", "-outfile", progressive, path], check=True)
                jobs.append(("progressive", [[b, "decode", progressive, os.path.join(tmp, "ours.bmp")] for b in binaries],
                             ["djpeg", *colours, "-bmp", "-outfile", os.path.join(tmp, "theirs.bmp"), progressive]))
            jobs = [j for j in jobs if wanted is None or j[0] in wanted]
            if args.load:
                run_load(args, jobs, photo, builds, memory_file, summary)
                continue
            for job, ours, peer in jobs:
                sides = [("peer", peer, dict(os.environ))]
                sides += [((b, t), ours[b], builds[b][t]) for b in range(len(binaries)) for t in ("one", "default")]
                runs = {side: [] for side, _, _ in sides}
                for r in range(args.runs):
                    # The order turns every round, so that each side follows
                    # each other side equally often: a run leaves the machine
                    # changed for the next (freed memory, caches, threads
                    # winding down), and a fixed order would charge that to
                    # the same side every time.
                    for side, command, env in sides[r % len(sides):] + sides[:r % len(sides)]:
                        runs[side].append(measure(command, env, memory_file))
                med = {}
                for side, results in runs.items():
                    if any(r is None for r in results):
                        med[side] = None
                    else:
                        med[side] = (statistics.median(r[pick] for r in results), statistics.median(r[2] for r in results))
                for b in range(len(binaries)):
                    missed += report(photo + ("*" if b else ""), job,
                                     {"peer": med["peer"], "one": med[(b, "one")], "default": med[(b, "default")]},
                                     not args.cpu)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    if args.load:
        print_summary(summary, os.cpu_count() or 1)
    else:
        print(f"goals missed: {missed}")
    print(f"load average {load_average()} at the end")


def load_average():
    try:
        with open("/proc/loadavg") as f:
            return " ".join(f.read().split()[:3])
    except OSError:
        return "unknown"


def report(photo, job, med, judged):
    """One row; the goals are for wall time, so CPU times are shown without them."""
    goal_one, goal_default = goals(photo, job) if judged else (None, None)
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
