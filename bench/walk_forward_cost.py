"""What a walk-forward choice costs over a plain sweep of the same space.

    python3 bench/walk_forward_cost.py [--samples N] [--tasks T] [--folds K] [--workers W]

Writes a random-walk series, sweeps T parameter sets over it plainly and with
K walk-forward folds (each into a fresh table, in alternating rounds, the
fastest of each kept), and prints the wall times, the workers' CPU times and
their ratios. Each task replays the series once in both cases; the folds add
the scoring of K+1 windows and the choice. Needs the zodororov package.
"""

import argparse
import os
import shutil
import sys
import tempfile
import time

from zodororov.sweeps import space_from_dict, sweep
from zodororov.tuning.runner import local_slots

from sweep_space import walk_space, write_walk
from sweep_speedup import cpu_time


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--samples", type=int, default=200000)
    parser.add_argument("--tasks", type=int, default=8)
    parser.add_argument("--folds", type=int, default=4)
    parser.add_argument("--workers", type=int, default=min(4, local_slots()),
                        help="local worker threads (default: 4, or the CPUs allowed if fewer)")
    parser.add_argument("--repeat", type=int, default=3,
                        help="rounds, in alternating order; the fastest of each is kept")
    args = parser.parse_args(argv)

    base = tempfile.mkdtemp(prefix="zodororov-walk-forward-")
    try:
        doc = walk_space(write_walk(base, args.samples), args.tasks)
        wall, cpu = {}, {}
        for rep in range(args.repeat):
            for folds in (0, args.folds) if rep % 2 == 0 else (args.folds, 0):
                space = space_from_dict(doc, base)
                out = os.path.join(base, "f%d-%d.csv" % (folds, rep))
                before = cpu_time()
                started = time.perf_counter()
                sweep(space, out, workers=args.workers, progress=False, walk_forward=folds)
                took = time.perf_counter() - started
                after = cpu_time()
                if took < wall.get(folds, float("inf")):
                    wall[folds] = took
                    cpu[folds] = after - before
        print("%d tasks of %d samples (H=2, N=16, L=10), %d workers; best of %d; load %.1f"
              % (args.tasks, args.samples, args.workers, args.repeat, os.getloadavg()[0]))
        print("| sweep | wall s | workers' CPU s |")
        print("|---|---|---|")
        for folds in (0, args.folds):
            print("| %s | %.2f | %.1f |" % ("plain" if not folds else "%d folds" % folds,
                                            wall[folds], cpu[folds]))
        print("walk-forward / plain: wall %.2f, workers' CPU %.2f"
              % (wall[args.folds] / wall[0], cpu[args.folds] / cpu[0]))
        return 0
    finally:
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
