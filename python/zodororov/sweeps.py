"""Parameter sweeps: every (series, parameter set) of a space is evaluated, on
local processes or on a Dask cluster, into one ranked results table.

A space is a small TOML or JSON file:

    series = ["dax.csv"]          # paths relative to the space file
    seed = 1                      # for the random draws
    random_count = 8              # draws when a setting is a range

    [settings]
    value_unit = 10                             # one value
    prob_threshold = [0.5, 0.6, 0.7]            # a list: a grid axis
    resolve_delay = {low = 0, high = 2880}      # a range: drawn at random
    level_step = {low = 0.5, high = 4, log = true}

The parameter sets are the grid of the lists, each combined with every one of
the random_count draws of the ranges (drawn once, seeded). Any setting of
zodororov.evaluation.SETTINGS may appear; the others keep their defaults.

    from zodororov import sweep
    rows = sweep("space.toml", out="results.csv")                 # all cores
    rows = sweep("space.toml", out="results.csv", local_cluster=4)  # Dask

The results table has one row per (series, parameter set, horizon): the
series as the space names it, every setting, then the evaluation columns. It
is ranked by the chosen metric, highest first, with undefined values last and
ties in the order of the space, so it does not depend on the engine or the
number of workers. Rows are appended as tasks finish; a rerun with the same
space and output skips the tasks already recorded, and the table is ranked
when the last task is in.
"""

import argparse
import csv
import itertools
import json
import math
import os
import random
import sys
import time
import tomllib

import numpy as np

from . import MAX_HORIZONS, evaluation
from .evaluation import COLUMNS, SETTINGS, format_number, normalise_settings

__all__ = ["SpaceError", "Space", "load_space", "sweep", "result_columns", "read_results",
           "plot_results", "main"]

METRICS = tuple(c for c in COLUMNS if c != "horizon")


class SpaceError(ValueError):
    """A space file that cannot be used: the message says what and where."""


def result_columns():
    return ("series",) + tuple(SETTINGS) + COLUMNS


class Space(object):
    """The tasks of a space: `series` (name, path) pairs, `sets` (settings
    dicts, all settings filled in) and `swept` (the names that vary)."""

    def __init__(self, series, sets, swept, columns=None):
        self.series, self.sets, self.swept, self.columns = series, sets, swept, columns

    def tasks(self):
        """(index, series name, series path, settings) in the space's order:
        series by series, so a worker's tasks in a row share their series."""
        pairs = itertools.product(range(len(self.series)), range(len(self.sets)))
        for index, (k, s) in enumerate(pairs):
            name, path = self.series[k]
            yield index, name, path, self.sets[s]


def _draw(rng, name, bounds, default):
    """One value of a range {low, high[, log]} for a setting."""
    unknown = set(bounds) - {"low", "high", "log"}
    if unknown or "low" not in bounds or "high" not in bounds:
        raise SpaceError("setting %s: a range is {low = ..., high = ...[, log = true]}" % name)
    low, high, log = bounds["low"], bounds["high"], bool(bounds.get("log", False))
    if isinstance(default, (bool, str)):
        raise SpaceError("setting %s takes a value or a list, not a range" % name)
    if not (isinstance(low, (int, float)) and isinstance(high, (int, float)) and low <= high):
        raise SpaceError("setting %s: a range needs numbers with low <= high" % name)
    if log and not low > 0:
        raise SpaceError("setting %s: a log range needs low > 0" % name)
    u = rng.random()
    x = math.exp(math.log(low) + u * (math.log(high) - math.log(low))) if log \
        else low + u * (high - low)
    if isinstance(default, int):
        return min(int(high), max(int(math.ceil(low)), int(math.floor(x + 0.5))))
    return float("%.6g" % x)  # six significant digits keep the table readable


def load_space(path):
    """Reads a space file (TOML, or JSON by its .json name)."""
    try:
        with open(path, "rb") as f:
            data = f.read()
        doc = json.loads(data) if str(path).endswith(".json") else tomllib.loads(data.decode())
    except (OSError, ValueError, UnicodeDecodeError) as error:
        raise SpaceError("%s: %s" % (path, error)) from None
    return space_from_dict(doc, os.path.dirname(os.path.abspath(path)), str(path))


def space_from_dict(doc, base=".", name="space"):
    """A Space from the parsed file; series paths are taken relative to base."""
    if not isinstance(doc, dict):
        raise SpaceError("%s: expected a table at the top" % name)
    unknown = set(doc) - {"series", "settings", "seed", "random_count", "columns"}
    if unknown:
        raise SpaceError("%s: unknown key%s %s" % (name, "s" if len(unknown) > 1 else "",
                                                   ", ".join(sorted(unknown))))
    series = doc.get("series")
    if isinstance(series, str):
        series = [series]
    if not series or not all(isinstance(s, str) and s for s in series):
        raise SpaceError("%s: series must be a file name or a list of them" % name)
    if len(set(series)) != len(series):
        raise SpaceError("%s: a series is listed twice" % name)
    settings = doc.get("settings", {})
    if not isinstance(settings, dict):
        raise SpaceError("%s: settings must be a table" % name)
    try:
        normalise_settings({k: (SETTINGS[k] if isinstance(v, (list, dict)) and k in SETTINGS
                                else v) for k, v in settings.items()})
    except ValueError as error:
        raise SpaceError("%s: %s" % (name, error)) from None
    grid, ranges = [], []
    for key in SETTINGS:
        value = settings.get(key)
        if isinstance(value, list):
            if not value:
                raise SpaceError("%s: setting %s has an empty list" % (name, key))
            grid.append((key, value))
        elif isinstance(value, dict):
            ranges.append((key, value))
    count = doc.get("random_count", 0 if not ranges else None)
    if ranges and (not isinstance(count, int) or count < 1):
        raise SpaceError("%s: ranges need random_count, the number of draws (1 or more)" % name)
    if not ranges:
        count = 1
    rng = random.Random(doc.get("seed", 0))
    draws = [{k: _draw(rng, k, bounds, SETTINGS[k]) for k, bounds in ranges} for _ in range(count)]
    fixed = {k: v for k, v in settings.items() if not isinstance(v, (list, dict))}
    sets, seen = [], set()
    for draw in draws:
        for point in itertools.product(*(values for _, values in grid)):
            given = dict(fixed, **draw, **{k: v for (k, _), v in zip(grid, point)})
            try:
                s = normalise_settings(given)
            except ValueError as error:
                raise SpaceError("%s: %s" % (name, error)) from None
            key = _settings_key(s)
            if key not in seen:  # a repeated draw or list entry is one task
                seen.add(key)
                sets.append(s)
    swept = [k for k, _ in grid] + [k for k, _ in ranges]
    pairs = [(s, os.path.join(base, s)) for s in series]
    columns = doc.get("columns")
    return Space(pairs, sets, [k for k in SETTINGS if k in swept], columns)


def _settings_key(settings):
    return tuple(format_number(settings[k]) for k in SETTINGS)


# Tasks ----------------------------------------------------------------------

# A worker process keeps the outcomes of its latest series: they depend on the
# unit, the move step, the delay and the horizon count only, so tasks on one
# series in a row compute them once for each of those.
_outcomes = {"series": None, "cache": {}}


def run_task(name, series, settings):
    """One task: the metric rows of the series `name`, given as (times,
    values), under one set of settings. Runs in a worker process, which
    builds its own model instance."""
    if _outcomes["series"] != name:
        _outcomes.update(series=name, cache={})
    times, values = series
    return evaluation.evaluate_series(times, values, settings, outcome_cache=_outcomes["cache"])


def _row_texts(name, settings, metrics):
    return [name] + [format_number(settings[k]) for k in SETTINGS] + \
        [format_number(metrics[c]) for c in COLUMNS]


def _expected_horizons(settings):
    return min(MAX_HORIZONS, max(1, settings["horizon_count"]))


# Engines ----------------------------------------------------------------------


class _SeriesLoader(object):
    """Reads the series of the tasks where the sweep runs, once each: the
    tasks come series by series, so only the latest is kept."""

    def __init__(self, columns):
        self.columns, self.path, self.series = columns, None, None

    def __call__(self, path):
        if path != self.path:
            from .series import read_series

            self.series = None  # let the previous one go before reading the next
            self.series, self.path = read_series(path, self.columns), path
        return self.series


def _in_flight(slots):
    """How many tasks to keep submitted: enough that no worker waits."""
    return 2 * max(1, slots)


def _local_results(todo, workers, load):
    """Yields (index, rows) as tasks finish on a pool of local processes. The
    series travel with each task as arrays."""
    from concurrent.futures import FIRST_COMPLETED, ProcessPoolExecutor, wait

    tasks = iter(todo)
    with ProcessPoolExecutor(max_workers=workers) as pool:
        pending = {}

        def submit():
            for index, name, path, settings in tasks:
                pending[pool.submit(run_task, name, load(path), settings)] = index
                return

        try:
            for _ in range(_in_flight(workers)):
                submit()
            while pending:
                done, _ = wait(pending, return_when=FIRST_COMPLETED)
                for future in done:
                    index = pending.pop(future)
                    submit()
                    yield index, future.result()
        except BaseException:
            for future in pending:
                future.cancel()
            raise


def _dask_results(todo, client, load):
    """Yields (index, rows) as tasks finish on a Dask cluster. Each series is
    read here and sent to the cluster once, so workers need no access to the
    files."""
    from distributed import as_completed

    tasks = iter(todo)
    pending = {}
    sent = {"path": None, "future": None}
    running = as_completed()

    def submit():
        for index, name, path, settings in tasks:
            if sent["path"] != path:
                future = client.scatter([load(path)], broadcast=True)[0]
                sent.update(path=path, future=future)
            future = client.submit(run_task, name, sent["future"], settings, pure=False)
            pending[future] = index
            running.add(future)
            return

    for _ in range(_in_flight(sum(client.nthreads().values()))):
        submit()
    for future in running:
        index = pending.pop(future)
        submit()
        yield index, future.result()


# Results file -----------------------------------------------------------------


def read_results(path):
    """The rows of a results CSV as lists of texts (the header checked)."""
    with open(path, newline="") as f:
        text = f.read()
    if text and not text.endswith("\n"):
        text = text[:text.rfind("\n") + 1]  # a row cut short by a kill
    rows = list(csv.reader(text.splitlines()))
    if not rows:
        return []
    if tuple(rows[0]) != result_columns():
        raise SpaceError("%s is not a results table of this version (its columns differ); "
                         "give another --out" % path)
    width = len(result_columns())
    return [r for r in rows[1:] if len(r) == width]


def _write_table(path, rows):
    """Writes header and rows to path through a temporary file and a rename."""
    temp = "%s.tmp.%d" % (path, os.getpid())
    with open(temp, "w", newline="") as f:
        writer = csv.writer(f, lineterminator="\n")
        writer.writerow(result_columns())
        writer.writerows(rows)
        f.flush()
        os.fsync(f.fileno())
    os.replace(temp, path)


def _rank(rows, order, rank_by):
    """Rows sorted by rank_by, highest first; empty values last; ties in the
    space's order of tasks, then by horizon."""
    at = result_columns().index(rank_by)
    horizon_at = result_columns().index("horizon")
    key_width = 1 + len(SETTINGS)

    def key(row):
        text = row[at]
        value = -float(text) if text else math.inf
        return (value, order[tuple(row[:key_width])], int(row[horizon_at]))

    return sorted(rows, key=key)


class _Progress(object):
    """Tasks done, rate and time left on one line of a terminal."""

    def __init__(self, total, done, stream):
        self.total, self.done, self.start_done = total, done, done
        self.stream, self.started, self.shown = stream, time.monotonic(), 0.0

    def step(self, force=False):
        now = time.monotonic()
        if self.stream is None or (not force and now - self.shown < 0.2):
            return
        self.shown = now
        elapsed = now - self.started
        rate = (self.done - self.start_done) / elapsed if elapsed > 0 else 0.0
        left = (self.total - self.done) / rate if rate > 0 else None
        filled = int(30 * self.done / self.total) if self.total else 30
        self.stream.write("\r[%s%s] %d/%d tasks  %.1f/s  %s left " % (
            "#" * filled, "." * (30 - filled), self.done, self.total, rate,
            _clock(left) if left is not None else "--:--"))
        self.stream.flush()

    def end(self):
        if self.stream is not None:
            self.step(force=True)
            self.stream.write("\n")


def _clock(seconds):
    seconds = int(round(seconds))
    return "%d:%02d:%02d" % (seconds // 3600, seconds // 60 % 60, seconds % 60)


def sweep(space, out, workers=None, local_cluster=None, scheduler=None, rank_by="hit_rate",
          progress=None, log=None):
    """Runs every task of a space (a path or a Space) not yet recorded in `out`
    and returns the ranked table as a list of dicts.

    The engine: local processes (workers, default all cores), a Dask
    LocalCluster of local_cluster worker processes on the loopback, or the Dask
    scheduler at the address `scheduler`. progress: a stream for the progress
    bar (default: standard error when it is a terminal; False for none). log: a stream for the
    summary line (default none).
    """
    if rank_by not in METRICS:
        raise ValueError("rank_by must be one of %s" % ", ".join(METRICS))
    if sum(x is not None for x in (workers, local_cluster, scheduler)) > 1:
        raise ValueError("give at most one of workers, local_cluster and scheduler")
    if not isinstance(space, Space):
        space = load_space(space)
    out = os.fspath(out)
    parquet = out.endswith(".parquet")
    journal = out + ".csv" if parquet else out
    if parquet:
        try:
            import pyarrow  # noqa: F401
        except ImportError:
            raise ValueError("Parquet output needs pyarrow; write a .csv instead") from None
    tasks = list(space.tasks())
    key_width = 1 + len(SETTINGS)
    order = {}
    expected = {}
    for index, name, _, settings in tasks:
        key = (name,) + _settings_key(settings)
        order[key] = index
        expected[key] = _expected_horizons(settings)

    # What an earlier run recorded: complete tasks only.
    kept = []
    if os.path.exists(journal):
        rows = read_results(journal)
        by_task = {}
        for row in rows:
            key = tuple(row[:key_width])
            if key not in order:
                raise SpaceError("%s holds results of another space (series %s with other "
                                 "settings); give another --out" % (journal, row[0]))
            by_task.setdefault(key, []).append(row)
        for key, group in by_task.items():
            if len(group) == expected[key] and len({r[key_width] for r in group}) == len(group):
                kept.extend(group)
    recorded = {tuple(r[:key_width]) for r in kept}
    _write_table(journal, kept)  # drops incomplete tasks and a cut last row
    todo = [t for t in tasks if (t[1],) + _settings_key(t[3]) not in recorded]

    if progress is None and sys.stderr.isatty():
        progress = sys.stderr
    elif progress is False:
        progress = None
    bar = _Progress(len(tasks), len(tasks) - len(todo), progress)
    started = time.monotonic()
    client = cluster = None
    try:
        if todo:
            if scheduler is not None or local_cluster is not None:
                from distributed import Client, LocalCluster

                if scheduler is not None:
                    client = Client(scheduler)
                else:
                    cluster = LocalCluster(n_workers=local_cluster, threads_per_worker=1,
                                           processes=True, host="127.0.0.1",
                                           dashboard_address=None)
                    client = Client(cluster)
                results = _dask_results(todo, client, _SeriesLoader(space.columns))
            else:
                results = _local_results(todo, workers or os.cpu_count() or 1,
                                         _SeriesLoader(space.columns))
            names = {index: (name, settings) for index, name, _, settings in todo}
            with open(journal, "a", newline="") as f:
                writer = csv.writer(f, lineterminator="\n")
                for index, metrics in results:
                    name, settings = names[index]
                    writer.writerows(_row_texts(name, settings, m) for m in metrics)
                    f.flush()
                    bar.done += 1
                    bar.step()
    finally:
        bar.end()
        if client is not None:
            client.close()
        if cluster is not None:
            cluster.close()

    ranked = _rank(read_results(journal), order, rank_by)
    _write_table(journal, ranked)
    if parquet:
        import pandas

        pandas.read_csv(journal, keep_default_na=True).to_parquet(out, index=False)
    if log is not None:
        log.write("%d tasks (%d recorded before) in %.1f s; %d rows ranked by %s in %s\n" % (
            len(tasks), len(tasks) - len(todo), time.monotonic() - started, len(ranked),
            rank_by, out))
    return [dict(zip(result_columns(), row)) for row in ranked]


# Plot ---------------------------------------------------------------------------


def plot_results(rows, swept, metric, path):
    """The metric against each swept setting, one panel each, one colour per
    horizon, with the mean at each value."""
    from ._plotting import pyplot

    plt = pyplot()
    if not swept:
        raise ValueError("the space sweeps no setting: nothing to plot")
    cols = min(3, len(swept))
    lines = -(-len(swept) // cols)
    fig, axes = plt.subplots(lines, cols, figsize=(4 * cols, 3 * lines), squeeze=False)
    horizons = sorted({int(r["horizon"]) for r in rows})
    colours = ("#1f5fa8", "#e08a00", "#2a9d4b", "#c0392b")
    for ax, name in zip(axes.flat, swept):
        numeric = not isinstance(SETTINGS[name], (bool, str))
        labels = sorted({r[name] for r in rows}, key=(float if numeric else str))
        for h in horizons:
            pts = [(r[name], float(r[metric])) for r in rows
                   if int(r["horizon"]) == h and r[metric] != ""]
            if not pts:
                continue
            xs = [float(x) if numeric else labels.index(x) for x, _ in pts]
            colour = colours[(h - 1) % len(colours)]
            ax.scatter(xs, [y for _, y in pts], s=10, alpha=0.5, color=colour,
                       label="horizon %d" % h)
            means = {}
            for x, (_, y) in zip(xs, pts):
                means.setdefault(x, []).append(y)
            at = sorted(means)
            ax.plot(at, [np.mean(means[x]) for x in at], color=colour, linewidth=1)
        if not numeric:
            ax.set_xticks(range(len(labels)), labels)
        ax.set_xlabel(name)
        ax.set_ylabel(metric)
        ax.grid(alpha=0.3)
    for ax in list(axes.flat)[len(swept):]:
        ax.set_visible(False)
    axes.flat[0].legend(fontsize=8, frameon=False)
    fig.suptitle("%s against each swept setting (lines: mean at each value)" % metric,
                 fontsize=11)
    fig.tight_layout()
    fig.savefig(path, dpi=90)
    plt.close(fig)


def main(argv=None):
    """zodororov-sweep SPACE --out RESULTS.csv [engine]"""
    parser = argparse.ArgumentParser(
        prog="zodororov-sweep",
        description="Evaluates every (series, parameter set) of a space file and writes the "
                    "ranked metrics; a rerun with the same space and output resumes.")
    parser.add_argument("space", help="space file (.toml or .json)")
    parser.add_argument("--out", required=True, metavar="RESULTS.csv",
                        help="results table (.csv, or .parquet with pyarrow)")
    engine = parser.add_mutually_exclusive_group()
    engine.add_argument("--workers", type=int, metavar="N",
                        help="local worker processes (default: all cores)")
    engine.add_argument("--local-cluster", type=int, metavar="N",
                        help="run on a Dask LocalCluster of N worker processes")
    engine.add_argument("--scheduler", metavar="tcp://HOST:PORT",
                        help="run on the Dask cluster of this scheduler")
    parser.add_argument("--rank-by", default="hit_rate", choices=METRICS,
                        help="metric to rank by, highest first (default hit_rate)")
    parser.add_argument("--plot", metavar="FILE.png", help="draw the metric against each "
                        "swept setting")
    parser.add_argument("--quiet", action="store_true", help="no progress bar or summary")
    args = parser.parse_args(argv)
    for value in (args.workers, args.local_cluster):
        if value is not None and value < 1:
            parser.error("the number of workers must be 1 or more")
    try:
        space = load_space(args.space)
        rows = sweep(space, args.out, workers=args.workers, local_cluster=args.local_cluster,
                     scheduler=args.scheduler, rank_by=args.rank_by,
                     progress=False if args.quiet else None,
                     log=None if args.quiet else sys.stderr)
        if args.plot:
            plot_results(rows, space.swept, args.rank_by, args.plot)
    except (ValueError, OSError, ImportError) as error:
        print("zodororov-sweep: %s" % error, file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("\nzodororov-sweep: stopped; rerun the same command to resume", file=sys.stderr)
        return 130
    return 0


if __name__ == "__main__":
    sys.exit(main())
