"""Speed-up of a sweep on local worker threads (or processes) with 1, 2, 4 and
8 workers.

    python3 bench/sweep_speedup.py [--samples N] [--tasks T] [--workers 1,2,4,8] [--processes]

Writes a random-walk series, sweeps T parameter sets over it (each task a few
seconds at the default sizes) with each number of workers into a fresh table,
and prints the wall time, the speed-up over one worker and the speed-up per
worker. The tables must come out identical. Needs the zodororov package.
"""

import argparse
import os
import resource
import shutil
import sys
import tempfile
import time

from zodororov.sweeps import space_from_dict, sweep

from sweep_space import walk_space, write_walk


def cpu_time():
    """The CPU seconds of this process and of its joined children."""
    return sum(u.ru_utime + u.ru_stime for u in (resource.getrusage(resource.RUSAGE_SELF),
                                                 resource.getrusage(resource.RUSAGE_CHILDREN)))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--samples", type=int, default=400000)
    parser.add_argument("--tasks", type=int, default=16)
    parser.add_argument("--workers", default="1,2,4,8")
    parser.add_argument("--processes", action="store_true",
                        help="worker processes instead of threads")
    parser.add_argument("--repeat", type=int, default=2,
                        help="rounds, in alternating order; the fastest of each is kept")
    args = parser.parse_args(argv)
    counts = [int(w) for w in args.workers.split(",")]

    base = tempfile.mkdtemp(prefix="zodororov-speedup-")
    try:
        space = space_from_dict(walk_space(write_walk(base, args.samples), args.tasks), base)
        load_before = os.getloadavg()[0]
        times, cpu, tables = {}, {}, {}
        for rep in range(args.repeat):
            for workers in counts if rep % 2 == 0 else counts[::-1]:
                out = os.path.join(base, "w%d-%d.csv" % (workers, rep))
                before = cpu_time()
                started = time.perf_counter()
                sweep(space, out, workers=workers, progress=False, processes=args.processes)
                wall = time.perf_counter() - started
                after = cpu_time()  # the threads, or the pool joined
                if wall < times.get(workers, float("inf")):
                    times[workers] = wall
                    cpu[workers] = after - before
                with open(out) as f:
                    tables[(workers, rep)] = f.read()
        one = times[counts[0]] * counts[0]
        print("%d tasks of %d samples (H=2, N=16, L=10); best of %d; load average before: %.1f, "
              "after: %.1f"
              % (args.tasks, args.samples, args.repeat, load_before, os.getloadavg()[0]))
        # CPU s: the workers' CPU time; when it stays flat while the wall time
        # does not fall, the workers waited for cores, not for each other.
        print("| workers | wall s | speed-up | per worker | workers' CPU s |")
        print("|---|---|---|---|---|")
        for workers in counts:
            speedup = one / times[workers]
            print("| %d | %.2f | %.2f | %.2f | %.1f |" % (workers, times[workers], speedup,
                                                          speedup / workers, cpu[workers]))
        same = len(set(tables.values())) == 1
        print("tables identical: %s" % same)
        return 0 if same else 1
    finally:
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
