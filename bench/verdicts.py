"""Calibration of the evaluation's intervals and of the sweep's verdicts, on
series generated here and kept apart from the tests.

    python3 bench/verdicts.py [--walks 400] [--spaces 5] [--dir DIR]

with the package on PYTHONPATH (build/default/python/site). Prints:

- coverage: on random walks of 120, 300 and 2,000 samples, the share of 95%
  intervals of the balanced hit rate and the hit rate (truth 0.5) that lie
  wholly above 0.5 (a false sign of skill) and wholly below it;
- false claims: verdicts other than "no evidence" on i.i.d. noise and on
  random walks, one series a space and 30 walks in one space;
- the four synthetic checks (a 240-sample cycle with noise, i.i.d. noise, a
  random walk, the same cycle stamped from 1949, refused and then
  restamped), each as its verdict file, and how often 30 such cycles beat
  the baselines.
"""

import argparse
import collections
import io
import os
import shutil
import sys
import tempfile

import numpy as np

from zodororov import evaluation
from zodororov.sweeps import SpaceError, space_from_dict, sweep
from zodororov.tuning.choice import null_path
from zodororov.tuning.verdict import VERDICT_COLUMNS, verdict_path

DAY = 86400
EARLY = -662688000  # 1949-01-01
SETTINGS = {"value_unit": {"relative": 1}, "resolve_delay": {"samples": 1}, "horizon_count": 2,
            "prob_threshold": [0.5, 0.6, 0.7], "pattern_length": [3, 4]}
NULL = 19


def walk(rng, n):
    return 1000 + np.cumsum(rng.standard_normal(n))


def noise(rng, n):
    return 100 + rng.standard_normal(n)


def cycle(rng, n):
    return 100 + 10 * np.sin(2 * np.pi * np.arange(n) / 12) + 1.5 * rng.standard_normal(n)


def write(path, values, start=DAY):
    with open(path, "w") as f:
        f.write("time,value\n")
        f.writelines("%d,%r\n" % (start + DAY * i, float(v)) for i, v in enumerate(values))


def coverage(walks):
    print("Coverage of the 95%% intervals on %d random walks per length (truth 0.5):" % walks)
    print("samples  horizon  metric             above 0.5  below 0.5  covered")
    settings = {"value_unit_relative": 1.0, "resolve_delay_samples": 1, "horizon_count": 2}
    for n in (120, 300, 2000):
        rng = np.random.default_rng(n)
        counts = collections.Counter()
        times = DAY * np.arange(1, n + 1)
        for _ in range(walks):
            for row in evaluation.evaluate_series(times, walk(rng, n), settings):
                for metric in ("balanced_hit_rate", "hit_rate"):
                    low, high = row[metric + "_low"], row[metric + "_high"]
                    key = (row["horizon"], metric)
                    counts[key + ("defined",)] += low is not None
                    counts[key + ("above",)] += low is not None and low > 0.5
                    counts[key + ("below",)] += high is not None and high < 0.5
        for h in (1, 2):
            for metric in ("balanced_hit_rate", "hit_rate"):
                d = counts[(h, metric, "defined")]
                a, b = counts[(h, metric, "above")], counts[(h, metric, "below")]
                print("%7d  %7d  %-17s  %4d %4.1f%%  %4d %4.1f%%  %5.1f%% of %d" % (
                    n, h, metric, a, 100.0 * a / d, b, 100.0 * b / d, 100.0 * (d - a - b) / d, d))


def run(directory, names, space_extra=None, out="out.csv"):
    doc = {"series": names, "settings": SETTINGS}
    doc.update(space_extra or {})
    path = os.path.join(directory, out)
    for stale in (path, verdict_path(path), null_path(path), path + ".lock"):
        if os.path.exists(stale):
            os.remove(stale)
    return sweep(space_from_dict(doc, directory), path, progress=False, null=NULL)


def claims(result):
    return [v for v in result.verdicts if v["verdict"] in ("beats the baselines",
                                                            "beats chance only")]


def power(directory, count=30):
    tally = collections.Counter()
    rng = np.random.default_rng(12)
    for k in range(count):
        name = "cycle-%d.csv" % k
        write(os.path.join(directory, name), cycle(rng, 240))
        for v in run(directory, [name]).verdicts:
            tally[(v["horizon"], v["verdict"])] += 1
    print("\n%d cycles of 240 samples, one a space: %s" % (count, ", ".join(
        "horizon %d %s %d" % (h, what, c) for (h, what), c in sorted(tally.items()))))


def false_claims(directory, spaces):
    print("\nFalse claims (--null %d, 6 parameter sets, 2 horizons, 2,000 samples):" % NULL)
    rng = np.random.default_rng(30)
    for kind, make, count in (("i.i.d. noise", noise, 30), ("random walk", walk, 30)):
        tally = collections.Counter()
        for k in range(count):
            name = "single-%d.csv" % k
            write(os.path.join(directory, name), make(rng, 2000))
            for v in run(directory, [name]).verdicts:
                tally[v["verdict"]] += 1
        print("  %s, one series a space, %d series x 2 horizons: %s" % (
            kind, count, ", ".join("%s %d" % kv for kv in sorted(tally.items()))))
    for s in range(spaces):
        names = []
        for k in range(30):
            names.append("walk-%d-%d.csv" % (s, k))
            write(os.path.join(directory, names[-1]), walk(rng, 2000))
        result = run(directory, names)
        claimed = {v["series"] for v in claims(result)}
        print("  30 random walks in one space (%d of %d): %d series claim anything (%d "
              "series-horizons)" % (s + 1, spaces, len(claimed), len(claims(result))))


def show(result):
    out = io.StringIO()
    out.write(",".join(VERDICT_COLUMNS) + "\n")
    for v in result.verdicts:
        out.write(",".join("" if v[c] is None else (("%.4g" % v[c]) if isinstance(v[c], float)
                                                    else str(v[c])) for c in VERDICT_COLUMNS)
                  + "\n")
    return out.getvalue()


def checks(directory):
    print("\nThe four synthetic checks (verdict files, figures to 4 digits):")
    rng = np.random.default_rng(240)
    values = cycle(rng, 240)
    for name, values in (("cycle-240.csv", values), ("noise.csv", noise(rng, 2000)),
                         ("walk.csv", walk(rng, 2000))):
        write(os.path.join(directory, name), values)
        print("%s:\n%s" % (name, show(run(directory, [name]))))
    # The same cycle stamped daily from 1949.
    write(os.path.join(directory, "early.csv"), cycle(np.random.default_rng(240), 240),
          start=EARLY)
    try:
        run(directory, ["early.csv"])
        print("early.csv: NOT refused")
    except SpaceError as error:
        print("early.csv (1949 on): refused: %s" % error)
    print("early.csv, restamp = 86400:\n%s" % show(run(directory, ["early.csv"],
                                                        {"restamp": DAY})))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--walks", type=int, default=400)
    parser.add_argument("--spaces", type=int, default=5)
    parser.add_argument("--dir")
    args = parser.parse_args()
    directory = args.dir or tempfile.mkdtemp(prefix="zodororov-verdicts-")
    os.makedirs(directory, exist_ok=True)
    try:
        coverage(args.walks)
        checks(directory)
        power(directory)
        false_claims(directory, args.spaces)
    finally:
        if not args.dir:
            shutil.rmtree(directory, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
