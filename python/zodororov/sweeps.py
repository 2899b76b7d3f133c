"""Parameter sweeps: every (series, parameter set) of a space is evaluated, on
local threads (or processes) or on a Dask cluster, into one ranked results table, and the
choice of settings is judged on data it never saw.

A space is a small TOML or JSON file:

    series = ["dax.csv"]          # paths relative to the space file
    seed = 1                      # for the random draws
    random_count = 8              # draws when a setting is a range

    [settings]
    value_unit = 10                             # one value
    prob_threshold = [0.5, 0.6, 0.7]            # a list: a grid axis
    resolve_delay = {low = 0, high = 2880}      # a range: drawn at random
    level_step = {low = 0.5, high = 4, log = true}

    [walk_forward]
    folds = 4                     # optional: choose on window k, score on k+1

The parameter sets are the grid of the lists, each combined with every one of
the random_count draws of the ranges (drawn once, seeded). Any setting of
zodororov.evaluation.SETTINGS may appear; the others keep their defaults.

    from zodororov import sweep
    rows = sweep("space.toml", out="results.csv")                 # all cores
    rows = sweep("space.toml", out="results.csv", local_cluster=4)  # Dask

The results table has one row per (series, parameter set, window, horizon):
the series as the space names it, every setting, the window (0: the whole
scored part; 1..K+1: the walk-forward windows), then the evaluation columns.
Each window's rows are ranked by the chosen metric (balanced_hit_rate by
default), highest first; a row with fewer than min_calls calls, or whose calls
or outcomes go one way only, ranks after the others and an empty value last;
ties keep the order of the space, so the table does not depend on the engine
or the number of workers. Rows are appended as tasks finish; a rerun with the
same space and output skips the tasks already recorded.

Every task replays its series once over the whole length and scores every
window from that one run. With K folds the part after the learning part is cut
into K+1 windows of equal length; for each horizon the best setting of window
k is scored on window k+1, and the picks' out-of-sample samples are pooled
into one result with a block-bootstrap interval. null=N runs the same choice
on N surrogate series (each series' own moves in a seeded random order) and
reports how often chance does at least as well.
"""

import sys as _sys

from .tuning.choice import report_columns, report_path, standing
from .tuning.cli import sweep_main as main
from .tuning.plots import plot_results
from .tuning.runner import surrogate
from .tuning.space import MAX_TASKS, Space, SpaceError, load_space, space_from_dict
from .tuning.sweep import sweep
from .tuning.table import read_results, result_columns

__all__ = ["SpaceError", "Space", "load_space", "space_from_dict", "sweep", "result_columns",
           "read_results", "report_columns", "report_path", "standing", "surrogate",
           "plot_results", "main", "MAX_TASKS"]

if __name__ == "__main__":
    _sys.exit(main())
