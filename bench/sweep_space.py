"""The series and the space that the sweep benches share: a seeded random
walk of one sample a minute, and T parameter sets at the medium sizes that
differ only in their probability threshold."""

import os

import numpy as np


def write_walk(directory, samples):
    """Writes walk.csv (time,value) into directory; returns its name."""
    rng = np.random.default_rng(3)
    values = 1000 + np.cumsum(rng.normal(0, 1, samples))
    with open(os.path.join(directory, "walk.csv"), "w") as f:
        f.write("time,value\n")
        f.writelines("%d,%.4f\n" % (60 * i, v) for i, v in enumerate(values))
    return "walk.csv"


def walk_space(series, tasks):
    """A space of the series with tasks parameter sets."""
    thresholds = [round(0.5 + 0.4 * k / max(1, tasks - 1), 6) for k in range(tasks)]
    return {"series": [series], "settings": {
        "horizon_count": 2, "level_count": 16, "pattern_length": 10,
        "prob_threshold": thresholds}}
