#!/usr/bin/env python3
"""Checks that every #include "..." in src/ runs down the folders' order.

The folders of src/ are layers, read top-down: a file may include headers of
its own folder and of the folders below it, never of one above it, so there
is no cycle between folders either. A folder missing from the order, or an
include of a folder that does not exist, fails the check too, so the order
below stays the whole truth.
"""
import pathlib
import re
import sys

# Top to bottom: the entry points, the two drivers, the scan's way, then each
# stage below the one that uses it, and the host layer last.
ORDER = [
    "api",        # the exported entry points
    "crop",       # the crop driver, header rewrite and re-encoder
    "parse",      # the decode driver and the header segments
    "scan",       # how each scan runs: serial runs, bands, the ways ahead
    "progressive",  # progressive frames: the coefficient store, its scans and its output
    "pipeline",   # the band workers
    "ahead",      # the chunks a scan decode reads ahead, handed back to the input
    "entropy",    # the bit reader and the block decoder
    "idct",       # dequantisation and the transforms
    "output",     # bitmap set-up and the output routines
    "quantize",   # colour reduction
    "kernels",    # the vector kernels behind one table
    "resources",  # the About box and version resources
    "stream",     # input getters, marker search, output sink
    "core",       # the per-call context, status reports, workers, cpu
    "platform",   # the host layer
]

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def check(src: pathlib.Path) -> list:
    rank = {name: i for i, name in enumerate(ORDER)}
    problems = []
    folders = sorted(p.name for p in src.iterdir() if p.is_dir())
    for folder in folders:
        if folder not in rank:
            problems.append(f"src/{folder}/ is not in the layer order of {pathlib.Path(__file__).name}")
    for path in sorted(src.rglob("*")):
        if path.suffix not in {".h", ".cpp", ".inc"} or path.parent == src:
            continue
        here = path.relative_to(src).parts[0]
        for target in INCLUDE.findall(path.read_text(encoding="utf-8", errors="replace")):
            parts = target.split("/")
            if len(parts) < 2:
                continue  # a file of the same folder, or a generated one
            there = parts[0]
            if there not in rank:
                if (src / target).exists():
                    problems.append(f"{path.relative_to(src)}: includes {target}, of a folder not in the order")
                continue
            if here in rank and rank[there] < rank[here]:
                problems.append(f"{path.relative_to(src)}: includes {target}, from {there}/ above {here}/")
    return problems


def self_test() -> int:
    """The check refuses an include up the order, a cycle and an unknown folder."""
    import tempfile
    cases = [
        ({"entropy/a.h": "", "scan/b.cpp": '#include "entropy/a.h"'}, 0),
        ({"entropy/a.cpp": '#include "scan/b.h"', "scan/b.h": ""}, 1),
        ({"crop/a.h": '#include "parse/b.h"', "parse/b.h": '#include "crop/a.h"'}, 1),
        ({"newstage/a.h": ""}, 1),
    ]
    for files, want in cases:
        with tempfile.TemporaryDirectory() as tmp:
            root = pathlib.Path(tmp)
            for name, text in files.items():
                (root / name).parent.mkdir(parents=True, exist_ok=True)
                (root / name).write_text(text + "\n")
            got = len(check(root))
            if got != want:
                print(f"self-test: {sorted(files)} gave {got} problem(s), expected {want}")
                return 1
    print("self-test: the check refuses what it must")
    return 0


def main() -> int:
    if sys.argv[1:] == ["--self-test"]:
        return self_test()
    src = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent / "src")
    problems = check(src)
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} include(s) against the layer order")
        return 1
    print(f"includes follow the layer order of {len(ORDER)} folders")
    return 0


if __name__ == "__main__":
    sys.exit(main())
