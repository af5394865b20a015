#!/usr/bin/env python3
"""Writes cli/hot-sections.txt, the order in which the linker lays out the
command's functions.

The kernel maps a program's code in 64 KB windows around each page it runs,
so a decode that runs 60 KB of code spread over the whole 400 KB of text has
all of it resident, a visible part of a small decode's peak memory. Laid out
so that the functions each job runs sit together, a job touches one to three
windows instead.

This script runs the benchmark jobs (every photograph at every scale, and the
crop, on one thread and on four) under callgrind, which names every function
that ran, groups the functions by the set of jobs that run them, and orders
the groups so that the jobs touch as few windows as it can find, the small
decodes counting most. Rerun it when the decoder's functions change much; a
function missing from the list is only placed among the rest.

  scripts/hot-sections.py [ZUROZUV] [--shared DIR]

ZUROZUV is the command to profile (default build-cli/zurozuv); the list it
writes names functions, so any build of the same sources will do, but one
linked with an earlier list tells the room each function really takes (the
padding, and code sharing its section), so run it, rebuild, and run it
again. Needs valgrind.
"""
import argparse
import concurrent.futures
import os
import random
import re
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PHOTOS = ["big420.jpg", "big422.jpg", "big444.jpg", "biggrey.jpg", "big420rst.jpg"]
REGION = "3504x2256+512+384"
WINDOW = 65536
# The room each function takes is known only to a few bytes (alignment,
# code that moves between sections), so a group counts as touching every
# window within this many bytes of it: no plan rests on a function ending
# just before a window's edge.
SLACK = 512
# Where .text starts in the command: the ELF headers and the dynamic linking
# tables come first.
TEXT_START = 0x4A00


def jobs(command, shared, out):
    """(name, argv, environment additions, weight) of every profiled run."""
    result = []
    for photo in PHOTOS:
        stem = photo[:-4]
        path = os.path.join(shared, "bench", photo)
        for scale in ("1", "1/2", "1/4", "1/8"):
            # Small decodes: the program's own pages are a visible part of
            # their peak, the closer to the peer's the more: the grey ones
            # most, then the colour eighth size; a full colour decode's peak
            # is mostly its bitmap.
            weight = 30 if "grey" in photo else 20 if scale == "1/8" else 5 if scale == "1/4" else 1
            for threads in ("1", "4"):
                name = f"{stem}-{scale.replace('/', '_')}-{threads}"
                result.append((name, [command, "decode", "--scale", scale, path, os.path.join(out, name + ".bmp")],
                               {"ZUROZUV_THREADS": threads}, weight))
        for threads in ("1", "4"):
            name = f"{stem}-crop-{threads}"
            result.append((name, [command, "crop", path, os.path.join(out, name + ".jpg"), "--crop", REGION],
                           {"ZUROZUV_THREADS": threads}, 1))
    return result


def profile(job, out):
    name, argv, env, _ = job
    trace = os.path.join(out, name + ".callgrind")
    subprocess.run(["valgrind", "--tool=callgrind", "--demangle=no", f"--callgrind-out-file={trace}", *argv],
                   env={**os.environ, **env}, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return trace


def functions_run(trace, binary):
    """Names of the functions of binary that ran, from a callgrind file (its
    names are compressed: "(id) name" the first time, "(id)" after)."""
    objects, names, current, ran = {}, {}, None, set()
    pattern = re.compile(r"^(ob|cob|fn|cfn)=\((\d+)\)(?: (.*))?$")
    with open(trace) as f:
        for line in f:
            m = pattern.match(line.rstrip("\n"))
            if not m:
                continue
            kind, ident, name = m.groups()
            table = objects if kind in ("ob", "cob") else names
            if name is not None:
                table[ident] = name
            if kind == "ob":
                current = objects.get(ident)
            elif kind == "fn" and current is not None and os.path.realpath(current) == binary:
                ran.add(names[ident])
    return {n for n in ran if not n.startswith("0x") and n != "(below main)"}


def symbol_sizes(binary):
    """Each function's address and size, and its plain name (no namespace, no
    arguments)."""
    address, sizes, plain = {}, {}, {}
    listings = [subprocess.run(["nm", "-S", *flag, binary], check=True, capture_output=True, text=True).stdout
                for flag in ([], ["-C"])]
    for line, readable in zip(*(listing.splitlines() for listing in listings)):
        parts = line.split()
        if len(parts) == 4 and parts[2] in "tTwW":
            address[parts[3]] = int(parts[0], 16)
            sizes[parts[3]] = int(parts[1], 16)
            plain[parts[3]] = readable.split(None, 3)[3].split("(")[0].split("::")[-1]
    return address, sizes, plain


def laid_out_sizes(functions, address, sizes):
    """The room each function takes in the command being profiled, when that
    was linked with an earlier list: up to the next function that ran, which
    counts the padding and any code that shares its section. Elsewhere the
    symbol's own size."""
    result = {f: (sizes[f] + 15) // 16 * 16 for f in functions if f in sizes}
    placed = sorted((address[f], f) for f in result)
    for (a, f), (b, _) in zip(placed, placed[1:]):
        if result[f] <= b - a <= result[f] + 4096:
            result[f] = b - a
    return result


def windows_touched(order, sizes_of, uses):
    """Per job, the number of windows its groups fall in, laid out in order,
    besides the first, which every run has resident anyway (the ELF headers
    and the dynamic linking tables are read from it); and the bytes from its
    first group to its last."""
    touched = [set() for _ in range(uses[0])]
    first = [None] * uses[0]
    last = [0] * uses[0]
    position = TEXT_START
    for group in order:
        end = position + sizes_of[group]
        for job in uses[1][group]:
            touched[job].update(range(max(0, position - SLACK) // WINDOW, (end - 1 + SLACK) // WINDOW + 1))
            first[job] = position if first[job] is None else first[job]
            last[job] = end
        position = end
    return [len(t - {0}) for t in touched], [b - (a or 0) for a, b in zip(first, last)]


def arrange(groups, sizes, weights):
    """The order of the groups, by a seeded local search from the order of
    how many jobs run each."""
    group_size = [sum(sizes.get(f, 0) for f in fs) for _, fs in groups]
    uses = (len(weights), [sorted(jobset) for jobset, _ in groups])

    # Fewer windows first; among layouts with as many, the one whose jobs'
    # code lies closest together, which stays right when a function turns
    # out a little larger or smaller than measured.
    span_scale = 1.0 / (sum(weights) * 2**20)

    def cost(order):
        windows, spans = windows_touched(order, group_size, uses)
        return sum(w * (n + s * span_scale) for w, n, s in zip(weights, windows, spans))

    start = sorted(range(len(groups)), key=lambda g: (-len(groups[g][0]), sorted(groups[g][0])))
    # A climb can settle where no single move helps; several, each from its
    # own seed, and the best of them.
    best_order, best_cost = start, cost(start)
    for seed in range(1, 9):
        order, current = start, cost(start)
        rng = random.Random(seed)
        for _ in range(30000):
            a, b = rng.randrange(len(order)), rng.randrange(len(order))
            if a == b:
                continue
            trial = order[:]
            if rng.random() < 0.5:
                trial[a], trial[b] = trial[b], trial[a]
            else:
                trial.insert(b, trial.pop(a))
            c = cost(trial)
            if c <= current:
                order, current = trial, c
        if current < best_cost:
            best_order, best_cost = order, current
    return best_order, windows_touched(best_order, group_size, uses)[0]


def sections_of(name):
    """The input sections that hold a function: GCC names each after the
    function (-ffunction-sections), constructors and destructors after their
    base-object variant, main and static constructors in .text.startup, and a
    function's cold part in .text.unlikely."""
    base = re.sub(r"\.(constprop|isra|part|cold)(\.\d+)?.*$", "", name)
    if name == "main" or name.startswith("_GLOBAL__sub_I"):
        return [".text.startup." + name]
    if name.endswith(".cold"):
        return [".text.unlikely." + base]
    variants = [base]
    for complete, base_object in (("C1E", "C2E"), ("C1I", "C2I"), ("D1E", "D2E"), ("D0E", "D2E")):
        if complete in base:
            variants.append(base.replace(complete, base_object, 1))
    return [".text." + v for v in variants] + ([".text." + name] if name != base else [])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("zurozuv", nargs="?", default=os.path.join(ROOT, "build-cli", "zurozuv"))
    parser.add_argument("--shared", default=os.path.join(ROOT, "..", "shared"))
    args = parser.parse_args()
    binary = os.path.realpath(args.zurozuv)
    address, sizes, plain = symbol_sizes(binary)
    with tempfile.TemporaryDirectory() as out:
        runs = jobs(binary, args.shared, out)
        with concurrent.futures.ThreadPoolExecutor(os.cpu_count()) as pool:
            traces = list(pool.map(lambda job: profile(job, out), runs))
        ran = [functions_run(t, binary) for t in traces]
    # Under valgrind the processor has no AVX-512, so its transforms never
    # run there; they run where the AVX2 pairs would, and count as run there.
    quads = {plain[n].removesuffix("QuadAvx512"): n for n in sizes if plain[n].endswith("QuadAvx512")}
    for r in ran:
        r.update(quads[plain[f].removesuffix("PairAvx2")] for f in list(r)
                 if plain.get(f, "").endswith("PairAvx2") and plain[f].removesuffix("PairAvx2") in quads)
    # The grey run at half size with AVX-512 (raw coefficients, four blocks
    # to the bitmap at once) and its transform never run under valgrind
    # either; they run where these do there.
    stand_ins = [("greyRunILi1ELb1E", "greyRunILi1ELb0E"), ("idct4x4QuadAvx512Grey", "idct4x4PairAvx2")]
    for avx512, there in stand_ins:
        names = [n for n in sizes if avx512 in n]
        for r in ran:
            if any(there in f for f in r):
                r.update(names)
    weights = [job[3] for job in runs]
    by_jobs = {}
    for f in set().union(*ran):
        by_jobs.setdefault(frozenset(j for j, r in enumerate(ran) if f in r), []).append(f)
    groups = sorted(by_jobs.items(), key=lambda g: sorted(g[1]))
    order, touched = arrange(groups, laid_out_sizes(set().union(*ran), address, sizes), weights)

    lines, seen = [], set()
    for g in order:
        for f in sorted(groups[g][1], key=lambda f: (-sizes.get(f, 0), f)):
            for s in sections_of(f):
                if s not in seen:
                    seen.add(s)
                    lines.append(s)
    target = os.path.join(ROOT, "cli", "hot-sections.txt")
    with open(target, "w") as f:
        f.write("\n".join(lines + [".text.*", ".text"]) + "\n")
    print(f"wrote {target}: {len(lines)} sections; windows per job:")
    for job, n in zip(runs, touched):
        print(f"  {job[0]:20} {n}")


if __name__ == "__main__":
    sys.exit(main())
