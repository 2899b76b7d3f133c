"""What a sweep costs beyond its models: sweep time over the bare update_many
loop of the same parameter sets, the split of one task's time, and what a
worker holds beyond one model and its series.

    python3 bench/sweep_cost.py [--samples N] [--tasks T] [--sizes medium|default]
                                [--folds K] [--repeat R] [--cpu C]

Writes a random-walk series, and in alternating rounds (the fastest of each
kept, pinned to one CPU) times (a) the bare loop: a fresh model per set and
update_many with all its outputs, as a caller would replay the sets by hand,
and (b) sweep() of the same sets on one worker into a fresh table. Then one
task split: the model alone (no outputs kept), the model with the scorer in
the same pass, and the task as the sweep runs it. The memory check runs one
task in a child process and compares the peak resident memory it adds with
the bytes of one model and its series. Needs the zodororov package.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

from zodororov import Model
from zodororov.series import read_series
from zodororov.sweeps import space_from_dict, sweep
from zodororov.tuning import runner
from zodororov.tuning.settings import PARAMS

from sweep_space import write_walk

SIZES = {"medium": (16, 10), "default": (8, 5)}


def space_doc(series, tasks, sizes, folds):
    levels, length = SIZES[sizes]
    thresholds = [round(0.5 + 0.4 * k / max(1, tasks - 1), 6) for k in range(tasks)]
    return {"series": [series], "walk_forward": {"folds": folds}, "settings": {
        "horizon_count": 2, "level_count": levels, "pattern_length": length,
        "prob_threshold": thresholds}}


def bare_loop(times, values, sets):
    for s in sets:
        with Model(s["value_unit"], horizon_count=s["horizon_count"],
                   level_count=s["level_count"], pattern_length=s["pattern_length"]) as model:
            model.set_params(**{k: s[k] for k in PARAMS})
            model.update_many(times, values)


def best(f, repeat):
    out = float("inf")
    for _ in range(repeat):
        started = time.perf_counter()
        f()
        out = min(out, time.perf_counter() - started)
    return out


def task_split(times, values, s, folds, repeat):
    """(model alone, model with the scorer, the whole task) in seconds."""
    def model(score=None):
        with Model(s["value_unit"], horizon_count=s["horizon_count"],
                   level_count=s["level_count"], pattern_length=s["pattern_length"]) as m:
            m.set_params(**{k: s[k] for k in PARAMS})
            m.update_many(times, values, outputs=[], score=score)

    runner.run_task("bench", (times, values), s, folds)  # the plan, made once a series
    n = len(values)
    start = int(n * s["learn_fraction"])
    windows = [(start, n)] + (runner.Space([], [], [], folds=folds).windows(
        n, s["learn_fraction"]) if folds else [])
    plan = runner._plans.plan("bench", times, values, (s["value_unit"], s["move_step"],
                                                       s["resolve_delay"], 2), tuple(windows))
    alone = best(model, repeat)
    scored = best(lambda: model(runner.scorer(plan, s, [True] + [False] * folds)), repeat)
    whole = best(lambda: runner.run_task("bench", (times, values), s, folds), repeat)
    return alone, scored, whole


MEMORY_CHILD = r"""
import sys
import numpy as np
from zodororov import Model
from zodororov.series import read_series
from zodororov.sweeps import space_from_dict
from zodororov.tuning import runner

def rss(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field):
                return int(line.split()[1]) * 1024

path, folds, levels, length = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
times, values = read_series(path, None, increasing=True)
space = space_from_dict({"series": [path], "settings": {"horizon_count": 2,
                         "level_count": levels, "pattern_length": length}})
s = space.sets[0]
with Model(s["value_unit"], horizon_count=2, level_count=levels, pattern_length=length) as m:
    model = sum(a.nbytes for a in m._live().state().values() if hasattr(a, "nbytes"))
before = rss("VmRSS")
for _ in range(3):
    runner.run_task("child", (times, values), s, folds)
print(rss("VmHWM") - before, model, times.nbytes + values.nbytes)
"""


def memory(path, folds, sizes):
    levels, length = SIZES[sizes]
    out = subprocess.run([sys.executable, "-c", MEMORY_CHILD, path, str(folds), str(levels),
                          str(length)], capture_output=True, text=True, check=True)
    return [int(x) for x in out.stdout.split()]


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--samples", type=int, default=100000)
    parser.add_argument("--tasks", type=int, default=48)
    parser.add_argument("--sizes", choices=sorted(SIZES), default="medium")
    parser.add_argument("--folds", type=int, default=0)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--cpu", type=int, help="pin to this CPU (default: the last one allowed)")
    args = parser.parse_args(argv)
    if hasattr(os, "sched_setaffinity"):
        cpu = args.cpu if args.cpu is not None else max(os.sched_getaffinity(0))
        os.sched_setaffinity(0, {cpu})

    base = tempfile.mkdtemp(prefix="zodororov-sweep-cost-")
    try:
        name = write_walk(base, args.samples)
        space = space_from_dict(space_doc(name, args.tasks, args.sizes, args.folds), base)
        times, values = read_series(os.path.join(base, name), None, increasing=True)
        bare = swept = float("inf")
        for rep in range(args.repeat):
            for what in ("bare", "sweep") if rep % 2 == 0 else ("sweep", "bare"):
                started = time.perf_counter()
                if what == "bare":
                    bare_loop(times, values, space.sets)
                else:
                    sweep(space, os.path.join(base, "out-%d.csv" % rep), workers=1,
                          progress=False)
                took = time.perf_counter() - started
                if what == "bare":
                    bare = min(bare, took)
                else:
                    swept = min(swept, took)
        print("%d sets x %d samples, %s sizes, %d folds, one worker (best of %d):"
              % (args.tasks, args.samples, args.sizes, args.folds, args.repeat))
        print("  bare update_many loop %.3f s, sweep %.3f s: sweep / loop = %.2f"
              % (bare, swept, swept / bare))
        alone, scored, whole = task_split(times, values, space.sets[0], args.folds, args.repeat)
        print("  one task: model %.2f ms, scoring in the pass %.2f ms, the rest (rows, "
              "Python) %.2f ms; task / model = %.2f" % (
                  1e3 * alone, 1e3 * (scored - alone), 1e3 * (whole - scored), whole / alone))
        added, model, series = memory(os.path.join(base, name), args.folds, args.sizes)
        print("  a worker's task adds %.1f MB at its peak; one model %.2f MB and its series "
              "%.2f MB: %.2fx" % (added / 1e6, model / 1e6, series / 1e6,
                                  added / (model + series)))
    finally:
        shutil.rmtree(base, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
