"""Parameter sweeps: every (series, parameter set) of a space is evaluated, on
local processes or on a Dask cluster, into one ranked results table, and the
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

import argparse
import csv
import itertools
import json
import math
import os
import random
import signal
import sys
import time
import tomllib
import zlib

import numpy as np

from . import MAX_HORIZONS, evaluation
from .evaluation import (COLUMNS, MIN_CALLS, SETTINGS, format_number, normalise_settings,
                         record_metrics, window_rows)

__all__ = ["SpaceError", "Space", "load_space", "sweep", "result_columns", "read_results",
           "report_columns", "plot_results", "main", "MAX_TASKS"]

METRICS = tuple(c for c in COLUMNS if c != "horizon")
DEFAULT_RANK_BY = "balanced_hit_rate"

# A space that expands to more tasks than this is refused before it is
# expanded (the max_tasks argument, --max-tasks, raises it).
MAX_TASKS = 100000
# How long a connection to a Dask scheduler may take, in seconds (--connect-timeout).
CONNECT_TIMEOUT = 10.0


class SpaceError(ValueError):
    """A space file that cannot be used: the message says what and where."""


def result_columns():
    return ("series",) + tuple(SETTINGS) + ("window",) + COLUMNS


class Space(object):
    """The tasks of a space: `series` (name, path) pairs, `sets` (settings
    dicts, all settings filled in), `swept` (the names that vary) and `folds`
    (walk-forward folds, 0 for none); `source` is the space file, if any."""

    def __init__(self, series, sets, swept, columns=None, folds=0, seed=0, source=None):
        self.series, self.sets, self.swept, self.columns = series, sets, swept, columns
        self.folds, self.seed, self.source = folds, seed, source

    def tasks(self):
        """(index, series name, series path, settings) in the space's order:
        series by series, so a worker's tasks in a row share their series."""
        pairs = itertools.product(range(len(self.series)), range(len(self.sets)))
        for index, (k, s) in enumerate(pairs):
            name, path = self.series[k]
            yield index, name, path, self.sets[s]

    def windows(self, n, learn_fraction):
        """The walk-forward windows of a series of n samples: K+1 (start, end)
        pairs of equal length after floor(n x learn_fraction)."""
        start = int(n * learn_fraction)
        parts = self.folds + 1
        bounds = [start + (n - start) * j // parts for j in range(parts + 1)]
        return list(zip(bounds[:-1], bounds[1:]))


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


def load_space(path, max_tasks=MAX_TASKS):
    """Reads a space file (TOML, or JSON by its .json name)."""
    try:
        with open(path, "rb") as f:
            data = f.read()
        doc = json.loads(data) if str(path).endswith(".json") else tomllib.loads(data.decode())
    except (OSError, ValueError, UnicodeDecodeError) as error:
        raise SpaceError("%s: %s" % (path, error)) from None
    space = space_from_dict(doc, os.path.dirname(os.path.abspath(path)), str(path), max_tasks)
    space.source = path
    return space


def _whole(doc, key, name, low, default):
    value = doc.get(key, default)
    if isinstance(value, bool) or not isinstance(value, int) or value < low:
        raise SpaceError("%s: %s must be a whole number of %d or more, got %r"
                         % (name, key, low, value))
    return value


def _relative_unit(settings, name):
    """value_unit = {relative = X} (or a list of them) as value_unit_relative."""
    unit = settings.get("value_unit")

    def relative(item):
        return isinstance(item, dict) and set(item) == {"relative"}

    if relative(unit):
        given = unit["relative"]
    elif isinstance(unit, list) and unit and any(relative(u) for u in unit):
        if not all(relative(u) for u in unit):
            raise SpaceError("%s: value_unit lists either values or {relative = X} tables, "
                             "not both" % name)
        given = [u["relative"] for u in unit]
    else:
        return settings
    if "value_unit_relative" in settings:
        raise SpaceError("%s: give value_unit = {relative = X} or value_unit_relative, not "
                         "both" % name)
    for x in given if isinstance(given, list) else [given]:
        # value_unit_relative 0 means "off", which {relative = 0} cannot mean.
        if isinstance(x, bool) or not isinstance(x, (int, float)) or not 0 < x < math.inf:
            raise SpaceError("%s: value_unit = {relative = X} needs a number X above 0 (the "
                             "unit is X times the series' median move), got %r" % (name, x))
    out = {k: v for k, v in settings.items() if k != "value_unit"}
    out["value_unit_relative"] = given
    return out


def space_from_dict(doc, base=".", name="space", max_tasks=MAX_TASKS):
    """A Space from the parsed file; series paths are taken relative to base.
    The tasks are counted before the sets are built: more than max_tasks is
    refused."""
    if not isinstance(doc, dict):
        raise SpaceError("%s: expected a table at the top" % name)
    unknown = set(doc) - {"series", "settings", "seed", "random_count", "columns",
                          "walk_forward"}
    if unknown:
        raise SpaceError("%s: unknown key%s %s" % (name, "s" if len(unknown) > 1 else "",
                                                   ", ".join(sorted(unknown))))
    series = doc.get("series")
    if isinstance(series, str):
        series = [series]
    if not series or not isinstance(series, list) or \
            not all(isinstance(s, str) and s for s in series):
        raise SpaceError("%s: series must be a file name or a list of them" % name)
    if len(set(series)) != len(series):
        raise SpaceError("%s: a series is listed twice" % name)
    settings = doc.get("settings", {})
    if not isinstance(settings, dict):
        raise SpaceError("%s: settings must be a table" % name)
    settings = _relative_unit(settings, name)
    seed = doc.get("seed", 0)
    if isinstance(seed, bool) or not isinstance(seed, (int, str)):
        raise SpaceError("%s: seed must be a whole number or a text, got %r" % (name, seed))
    columns = doc.get("columns")
    if columns is not None and not isinstance(columns, str):
        raise SpaceError("%s: columns must be a text \"T,V\" (numbers or names), got %r"
                         % (name, columns))
    walk = doc.get("walk_forward", {})
    if not isinstance(walk, dict) or set(walk) - {"folds"}:
        raise SpaceError("%s: walk_forward is a table {folds = K}" % name)
    folds = _whole(walk, "folds", name + ": walk_forward", 0, 0)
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
    count = 1
    if ranges:
        if "random_count" not in doc:
            raise SpaceError("%s: ranges need random_count, the number of draws (1 or more)"
                             % name)
        count = _whole(doc, "random_count", name, 1, None)
    total = len(series) * count * math.prod(len(values) for _, values in grid)
    if total > max_tasks:
        raise SpaceError("%s: %d tasks (%d series x %d parameter sets) is more than the limit "
                         "of %d: make the space smaller or raise the limit (--max-tasks)"
                         % (name, total, len(series), total // len(series), max_tasks))
    if folds and "learn_fraction" in dict(grid + ranges):
        raise SpaceError("%s: a walk-forward cuts one learning part for every setting: give "
                         "learn_fraction one value" % name)
    rng = random.Random(seed)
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
    return Space(pairs, sets, [k for k in SETTINGS if k in swept], columns, folds, seed)


def _settings_key(settings):
    return tuple(format_number(settings[k]) for k in SETTINGS)


# Tasks ----------------------------------------------------------------------

# A worker process keeps the outcomes of its latest series: they depend on the
# unit, the move step, the delay and the horizon count only, so tasks on one
# series in a row compute them once for each of those.
_outcomes = {"series": None, "cache": {}}


def run_task(name, series, settings, folds=0, intervals=True):
    """One task: the model replays the series `name` (a key that names it
    for the worker's outcome cache), given as (times, values), once under one
    set of settings, and every window is scored from that run. Returns (rows, records): the metric rows, each with its
    "window", and for each walk-forward window after the first the counted
    samples of each horizon, {(window, horizon): Records}. Runs in a worker
    process, which builds its own model instance."""
    if _outcomes["series"] != name:
        _outcomes.update(series=name, cache={})
    times, values = series
    scored, s = evaluation.scored_series(times, values, settings, _outcomes["cache"])
    start = int(scored.n * s["learn_fraction"])
    rows = [dict(r, window=0) for r in window_rows(scored, start, scored.n, intervals)]
    records = {}
    if folds:
        space = Space([], [], [], folds=folds)
        for w, (a, b) in enumerate(space.windows(scored.n, s["learn_fraction"]), 1):
            rows.extend(dict(r, window=w) for r in window_rows(scored, a, b, intervals=False))
            if w > 1:
                for h in range(scored.horizon_count):
                    records[(w, h + 1)] = scored.records(h, a, b)
    return rows, records


def surrogate(values, seed, series_index, draw):
    """The series rebuilt from its own moves in a random order (seeded by the
    space's seed, the series and the draw): the same first value, the same
    moves, none of their order."""
    values = np.asarray(values, dtype=np.float64)
    base = seed if isinstance(seed, int) else zlib.crc32(str(seed).encode())
    rng = np.random.default_rng([abs(base), series_index, draw])
    moves = rng.permutation(np.diff(values))
    return np.concatenate([values[:1], values[0] + np.cumsum(moves)])


def _row_texts(name, settings, metrics):
    return [name] + [format_number(settings[k]) for k in SETTINGS] + \
        [format_number(metrics["window"])] + [format_number(metrics[c]) for c in COLUMNS]


def _expected_horizons(settings):
    return min(MAX_HORIZONS, max(1, settings["horizon_count"]))


# Engines ----------------------------------------------------------------------


class _SeriesLoader(object):
    """Reads the series of the tasks where the sweep runs, once each: the
    tasks come series by series, so only the latest is kept. A source is
    (path, draw): draw 0 is the series itself, draw r > 0 its r-th surrogate."""

    def __init__(self, space):
        self.columns, self.seed = space.columns, space.seed
        self.index = {path: k for k, (_, path) in enumerate(space.series)}
        self.source, self.series, self.path, self.raw = None, None, None, None

    def __call__(self, source):
        if source != self.source:
            from .series import read_series

            path, draw = source
            self.series = None  # let the previous one go before reading the next
            if path != self.path:
                self.raw = None
                self.raw, self.path = read_series(path, self.columns, increasing=True), path
            times, values = self.raw
            if draw:
                values = surrogate(values, self.seed, self.index[path], draw)
            self.series, self.source = (times, values), source
        return self.series


def _in_flight(slots):
    """How many tasks to keep submitted: enough that no worker waits."""
    return 2 * max(1, slots)


def _local_results(todo, workers, load):
    """Yields (index, result) as tasks finish on a pool of local processes,
    which end with the sweep. The series travel with each task as arrays."""
    from concurrent.futures import FIRST_COMPLETED, ProcessPoolExecutor, wait

    from ._lifeline import tie_to_parent

    tasks = iter(todo)
    pool = ProcessPoolExecutor(max_workers=workers, initializer=tie_to_parent)
    pending = {}

    def submit():
        for task in tasks:
            index, name, source, settings, folds, intervals = task
            pending[pool.submit(run_task, name, load(source), settings, folds,
                                intervals)] = index
            return

    finished = False
    try:
        for _ in range(_in_flight(workers)):
            submit()
        while pending:
            done, _ = wait(pending, return_when=FIRST_COMPLETED)
            for future in done:
                index = pending.pop(future)
                submit()
                yield index, future.result()
        finished = True
    finally:
        if finished:
            pool.shutdown(wait=True)
        else:  # stopped or failed: the running tasks are not waited for
            processes = list(getattr(pool, "_processes", {}).values())
            queue = getattr(pool, "_call_queue", None)
            if queue is not None:  # a series half sent to a dead worker is not waited for
                queue.cancel_join_thread()
            pool.shutdown(wait=False, cancel_futures=True)
            for process in processes:
                if process.is_alive():
                    process.terminate()


def _worker_failure(error):
    """A task's failure on a Dask worker, as the reason it failed there."""
    if isinstance(error, ImportError):
        return RuntimeError("the Dask workers cannot import what the sweep needs (%s): "
                            "install the zodororov package where the workers run" % error)
    return error


def _dask_results(todo, client, load):
    """Yields (index, result) as tasks finish on a Dask cluster. Each series is
    read here and sent to the cluster once, so workers need no access to the
    files."""
    from distributed import as_completed

    tasks = iter(todo)
    pending = {}
    sent = {"source": None, "future": None}
    running = as_completed()

    def submit():
        for task in tasks:
            index, name, source, settings, folds, intervals = task
            if sent["source"] != source:
                future = client.scatter([load(source)], broadcast=True)[0]
                sent.update(source=source, future=future)
            future = client.submit(run_task, name, sent["future"], settings, folds, intervals,
                                   pure=False)
            pending[future] = index
            running.add(future)
            return

    for _ in range(_in_flight(sum(client.nthreads().values()))):
        submit()
    for future in running:
        index = pending.pop(future)
        submit()
        try:
            result = future.result()
        except Exception as error:  # raised on a worker, re-raised here
            raise _worker_failure(error) from None
        yield index, result


def _probe_scheduler(address, timeout):
    """Why a scheduler address cannot be used, before Dask waits on it: a
    refused or unreachable port, or a listener that says nothing (a Dask
    scheduler greets first)."""
    import socket
    import select

    text = address.split("://", 1)[-1]
    host, _, port = text.rpartition(":")
    if address.split("://", 1)[0] not in ("tcp", address) or not port.isdigit():
        return None  # another protocol: left to Dask
    try:
        with socket.create_connection((host.strip("[]") or "127.0.0.1", int(port)),
                                      timeout=timeout) as conn:
            ready, _, _ = select.select([conn], [], [], timeout)
            if not ready:
                return "%s accepted the connection but sent nothing in %g s: not a Dask " \
                       "scheduler?" % (address, timeout)
    except socket.timeout:
        return "no answer from %s in %g s (--connect-timeout)" % (address, timeout)
    except OSError as error:
        return "cannot connect to %s: %s" % (address, error.strerror or error)
    return None


def _dask_client(scheduler, local_cluster, connect_timeout):
    """(client, cluster) for a scheduler address or a LocalCluster of our own,
    whose processes end with the sweep."""
    from distributed import Client, LocalCluster

    if scheduler is not None:
        why = _probe_scheduler(scheduler, connect_timeout)
        if why:
            raise ConnectionError(why)
        try:
            return Client(scheduler, timeout=connect_timeout), None
        except (OSError, TimeoutError) as error:
            raise ConnectionError("%s answered, but not as a Dask scheduler: %s"
                                  % (scheduler, error or type(error).__name__)) from None
    preload = ["zodororov._lifeline"]
    cluster = LocalCluster(n_workers=local_cluster, threads_per_worker=1, processes=True,
                           host="127.0.0.1", dashboard_address=None, preload=preload,
                           preload_nanny=preload)
    return Client(cluster), cluster


# Results file -----------------------------------------------------------------


def _is_number(text):
    try:
        return math.isfinite(float(text))
    except ValueError:
        return False


def read_results(path, check=None):
    """The rows of a results CSV as lists of texts (the header checked). check:
    a function(row, where) that raises SpaceError for a row the space cannot
    have; where names the file and line."""
    with open(path, "rb") as f:
        data = f.read()
    try:
        if b"\x00" in data:
            raise UnicodeDecodeError("utf-8", data, 0, 1, "NUL byte")
        text = data.decode("utf-8")
    except UnicodeDecodeError:
        raise SpaceError("%s is not a results table (it is not text): give another --out"
                         % path) from None
    if text and not text.endswith("\n"):
        text = text[:text.rfind("\n") + 1]  # a row cut short by a kill
    rows = list(csv.reader(text.splitlines()))
    if not rows:
        return []
    if tuple(rows[0]) != result_columns():
        raise SpaceError("%s is not a results table of this version (its columns differ); "
                         "give another --out" % path)
    width = len(result_columns())
    for number, row in enumerate(rows[1:], 2):
        where = "%s: line %d" % (path, number)
        if len(row) != width:
            raise SpaceError("%s: %d fields, a results row has %d; give another --out or "
                             "mend the line" % (where, len(row), width))
        if check is not None:
            check(row, where)
    return rows[1:]


def _row_checker(order, expected, folds):
    """Checks a recorded row against the space: a task of the space, a window
    and a horizon it has, a number (or nothing) in every metric column."""
    key_width = 1 + len(SETTINGS)
    window_at = key_width
    horizon_at = key_width + 1
    metric_names = result_columns()[key_width + 2:]

    def check(row, where):
        key = tuple(row[:key_width])
        if key not in order:
            raise SpaceError("%s holds results of another space (series %s with other "
                             "settings); give another --out" % (where, row[0]))
        window, horizon = row[window_at], row[horizon_at]
        last = folds + 1 if folds else 0  # 0: the whole scored part; 1..K+1: the folds'
        if not (window.isdigit() and int(window) <= last):
            raise SpaceError("%s: window %r: the space has windows 0 to %d; give another "
                             "--out" % (where, window, last))
        if not (horizon.isdigit() and 1 <= int(horizon) <= expected[key]):
            raise SpaceError("%s: horizon %r: the space has horizons 1 to %d; give another "
                             "--out" % (where, horizon, expected[key]))
        for name, text in zip(metric_names, row[key_width + 2:]):
            if text and not _is_number(text):
                raise SpaceError("%s: column %s: %r is not a number; give another --out"
                                 % (where, name, text))

    return check


def _write_table(path, rows, lock):
    """Writes header and rows to path through a temporary file and a rename;
    the new file is held by the sweep's lock before it takes the table's place."""
    temp = "%s.tmp.%d" % (path, os.getpid())
    with open(temp, "w", newline="") as f:
        writer = csv.writer(f, lineterminator="\n")
        writer.writerow(result_columns())
        writer.writerows(rows)
        f.flush()
        os.fsync(f.fileno())
        lock.hold(f.fileno())
    os.replace(temp, path)


class _TableLock(object):
    """An exclusive lock on a results table for one sweep. A lock file beside
    the table's real path (kept, so that a second sweep on the same table, or
    on a symbolic link to it, refuses at once), and a lock on every file that
    has been the table during the run, so that a sweep on a hard link to it
    refuses too. `table` is the real path, which the sweep writes, so a
    symbolic link stays one."""

    def __init__(self, path):
        self.table = os.path.realpath(path)
        self.path = self.table + ".lock"
        self.file = None
        self.held = []

    def __enter__(self):
        self.file = open(self.path, "a+")
        try:
            try:
                import fcntl

                # A POSIX record lock belongs to this process: the worker
                # processes it forks do not hold it after it ends.
                fcntl.lockf(self.file.fileno(), fcntl.LOCK_EX | fcntl.LOCK_NB)
            except ImportError:
                import msvcrt

                msvcrt.locking(self.file.fileno(), msvcrt.LK_NBLCK, 1)
        except OSError:
            self.__exit__()
            raise self.busy() from None
        try:
            table = open(self.table, "rb") if os.path.exists(self.table) else None
        except OSError:
            self.__exit__()
            raise
        if table is not None:
            with table:
                try:
                    self.hold(table.fileno())
                except OSError:
                    self.__exit__()
                    raise self.busy() from None
        return self

    def busy(self):
        return SpaceError("another sweep is writing %s (it holds %s, or the table under "
                          "another name): wait for it to end, or give another --out"
                          % (self.table, self.path))

    def hold(self, fd):
        """Locks the file open at fd until the sweep ends. A record lock would
        go with any other descriptor of the file this process closes (each
        read of the table), so this is a lock of the open file, on a
        duplicate of fd; where there is none (Windows), the lock file alone
        guards the table."""
        try:
            import fcntl
        except ImportError:
            return
        held = os.dup(fd)
        try:
            fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            os.close(held)
            raise
        self.held.append(held)

    def __exit__(self, *_):
        for fd in self.held:
            os.close(fd)
        self.held = []
        if self.file is not None:
            self.file.close()  # closing releases the lock


# Ranking ----------------------------------------------------------------------


def _float(text):
    return float(text) if text not in ("", None) else None


def standing(value, calls, balanced, up_share, min_calls=MIN_CALLS):
    """A row's place in a ranking, smaller first: rows with at least
    min_calls calls, outcomes both ways and calls both ways, by value
    (highest first); then the other rows by value; then rows without one."""
    if value is None:
        return (2, 0.0)
    counts = calls is not None and calls >= min_calls and balanced is not None and \
        up_share is not None and 0.0 < up_share < 1.0
    return (0 if counts else 1, -value)


def _rank(rows, order, rank_by, min_calls=MIN_CALLS):
    """Rows (texts) sorted by window, then by their standing under rank_by,
    then in the space's order of tasks, then by horizon."""
    columns = result_columns()
    at = {c: columns.index(c) for c in (rank_by, "calls", "balanced_hit_rate",
                                          "up_call_share", "window", "horizon")}
    key_width = 1 + len(SETTINGS)

    def key(row):
        mark = standing(_float(row[at[rank_by]]), _float(row[at["calls"]]),
                        _float(row[at["balanced_hit_rate"]]), _float(row[at["up_call_share"]]),
                        min_calls)
        return (int(row[at["window"]]), mark, order[tuple(row[:key_width])],
                int(row[at["horizon"]]))

    return sorted(rows, key=key)


# Walk-forward choice and the chance test ----------------------------------------


def report_columns():
    return ("series", "horizon", "fold", "draws", "metric") + tuple(SETTINGS) + (
        "in_sample", "in_sample_calls", "out_of_sample", "out_of_sample_low",
        "out_of_sample_high", "out_of_sample_calls", "out_of_sample_hit_rate",
        "out_of_sample_majority_hit_rate", "selection_gap", "null_p")


class _Selection(object):
    """The best setting of each (series, draw, horizon, fold) by rank_by, kept
    as tasks finish. Fold k (1..K) chooses on window k and is scored on window
    k+1; without folds, fold 0 is the choice on the whole scored part."""

    def __init__(self, folds, rank_by, min_calls):
        self.folds, self.rank_by, self.min_calls = folds, rank_by, min_calls
        self.best = {}

    def add(self, series, draw, index, settings, rows, records):
        by = {(int(r["window"]), int(r["horizon"])): r for r in rows}
        for (w, h), row in by.items():
            if self.folds and not 1 <= w <= self.folds or not self.folds and w != 0:
                continue
            mark = (standing(row.get(self.rank_by), row["calls"], row["balanced_hit_rate"],
                             row["up_call_share"], self.min_calls), index)
            slot = (series, draw, h, w)
            if mark[0][0] == 0 and (slot not in self.best or mark < self.best[slot][0]):
                out = by.get((w + 1, h))
                rec = records.get((w + 1, h)) if records is not None else None
                self.best[slot] = [mark, index, settings, row, out, rec]

    def missing(self):
        """The picks whose out-of-sample samples are not here (recorded by an
        earlier run): (slot, index, settings)."""
        return [(slot, b[1], b[2]) for slot, b in self.best.items()
                if self.folds and b[5] is None]

    def pooled(self, series, draw, h, intervals):
        """The folds' picks (fold, pick) and the pooled out-of-sample metrics."""
        picks = [(k, self.best.get((series, draw, h, k if self.folds else 0)))
                 for k in (range(1, self.folds + 1) if self.folds else [0])]
        picks = [(k, b) for k, b in picks if b is not None]
        if not self.folds:
            return picks, (dict(picks[0][1][3]) if picks else None)
        if not picks:
            return picks, None
        return picks, record_metrics([b[5] for _, b in picks], intervals)


def _pooled_metric(pooled, rank_by):
    """The metric of the pooled result and the chance test: rank_by where the
    pooled samples give it (the rates), else the balanced hit rate."""
    return rank_by if pooled is not None and rank_by in pooled else "balanced_hit_rate"


def _statistic(pooled, rank_by):
    """The figure the chance test compares."""
    return None if pooled is None else pooled.get(_pooled_metric(pooled, rank_by))


def _report(space, selection, nulls, null_count, rank_by):
    """The rows of the walk-forward (or in-sample) choice per series and horizon."""
    rows = []
    horizons = sorted({slot[2] for slot in selection.best}) or [1]
    for name, _ in space.series:
        for h in horizons:
            picks, pooled = selection.pooled(name, 0, h, True)
            metric = _statistic(pooled, rank_by)
            for k, b in picks:
                _, _, settings, in_row, out_row, _ = b
                row = {"series": name, "horizon": h, "fold": k, "draws": "", "metric": rank_by}
                row.update(settings)
                row.update(in_sample=in_row.get(rank_by), in_sample_calls=in_row["calls"])
                if space.folds and out_row is not None:
                    row.update(out_of_sample=out_row.get(rank_by),
                               out_of_sample_calls=out_row["calls"],
                               out_of_sample_hit_rate=out_row["hit_rate"],
                               out_of_sample_majority_hit_rate=out_row["majority_hit_rate"])
                rows.append(row)
            name_of = _pooled_metric(pooled, rank_by)
            ins = [b[3].get(name_of) for _, b in picks]
            summary = {"series": name, "horizon": h, "fold": "pooled" if space.folds else "best",
                       "draws": null_count or "", "metric": name_of}
            if pooled is not None:
                summary.update(out_of_sample=metric,
                               out_of_sample_low=pooled.get(name_of + "_low"),
                               out_of_sample_high=pooled.get(name_of + "_high"),
                               out_of_sample_calls=pooled["calls"],
                               out_of_sample_hit_rate=pooled["hit_rate"],
                               out_of_sample_majority_hit_rate=pooled["majority_hit_rate"])
                if ins and all(v is not None for v in ins) and metric is not None:
                    summary["in_sample"] = float(np.mean(ins))
                    summary["selection_gap"] = summary["in_sample"] - metric
            if null_count and metric is not None:
                chance = [nulls.get((name, r, h)) for r in range(1, null_count + 1)]
                beaten = sum(1 for c in chance if c is not None and c >= metric)
                summary["null_p"] = (1 + beaten) / (1 + null_count)
            rows.append(summary)
    return [{c: r.get(c) for c in report_columns()} for r in rows]


def _across_series(ranked, space, rank_by, min_calls):
    """With several series: per horizon, the setting with the best mean of
    rank_by over all series (counted in each), and leave-one-series-out: the
    best mean over the other series, scored on the one left out."""
    if len(space.series) < 2:
        return []
    names = [name for name, _ in space.series]
    key_width = 1 + len(SETTINGS)
    found = {}
    for row in ranked:
        if row["window"] != "0":
            continue
        values = tuple(row[c] for c in result_columns()[1:key_width])
        mark = standing(_float(row[rank_by]), _float(row["calls"]),
                        _float(row["balanced_hit_rate"]), _float(row["up_call_share"]),
                        min_calls)
        found.setdefault((int(row["horizon"]), values), {})[row["series"]] = (mark, row)
    order = {tuple(format_number(s[k]) for k in SETTINGS): k for k, s in enumerate(space.sets)}
    out = []
    for h in sorted({h for h, _ in found}):
        def best(among):
            picks = []
            for (hh, values), by in found.items():
                if hh == h and all(n in by and by[n][0][0] == 0 for n in among):
                    mean = float(np.mean([-by[n][0][1] for n in among]))
                    picks.append((-mean, order.get(values, 0), values, mean, by))
            return min(picks) if picks else None

        top = best(names)
        if top is not None:
            row = {"series": "(all %d)" % len(names), "horizon": h, "fold": "mean", "draws": "",
                   "metric": rank_by}
            row.update(space.sets[top[1]])
            row["in_sample"] = top[3]
            out.append(row)
        for left in names:
            pick = best([n for n in names if n != left])
            if pick is None or left not in pick[4]:
                continue
            on = pick[4][left][1]
            row = {"series": left, "horizon": h, "fold": "left-out", "draws": "",
                   "metric": rank_by}
            row.update(space.sets[pick[1]])
            row.update(in_sample=pick[3], out_of_sample=_float(on[rank_by]),
                       out_of_sample_calls=int(on["calls"]),
                       out_of_sample_hit_rate=_float(on["hit_rate"]),
                       out_of_sample_majority_hit_rate=_float(on["majority_hit_rate"]))
            row["selection_gap"] = (row["in_sample"] - row["out_of_sample"]
                                    if row["out_of_sample"] is not None else None)
            out.append(row)
    return [{c: r.get(c) for c in report_columns()} for r in out]


def _check_folds(space, folds, min_calls):
    """Refuses folds whose windows are too short to count any setting: a
    window needs at least min_calls samples (and one) for a pick."""
    learn_fraction = space.sets[0]["learn_fraction"]
    need = max(1, min_calls)
    for name, path in space.series:
        from .series import read_series

        n = len(read_series(path, space.columns, increasing=True)[0])
        shortest = min(b - a for a, b in space.windows(n, learn_fraction))
        if shortest < need:
            scored = n - int(n * learn_fraction)
            raise SpaceError("%s: %d folds cut its scored part of %d samples into windows of "
                             "%d, fewer than the %d calls a window needs to count a setting "
                             "(--min-calls): give at most %d folds"
                             % (name, folds, scored, shortest, need,
                                max(0, scored // need - 1)))


def sweep_files(space, out):
    """(writes, reads): the files a sweep writes and reads, as (what, path)."""
    out = os.fspath(out)
    journal = out + ".csv" if out.endswith(".parquet") else out
    writes = [("--out", out)] + ([("the table", journal)] if journal != out else []) + \
        [("the choice file", report_path(out)),
         ("the lock", os.path.realpath(journal) + ".lock")]
    reads = ([("the space", space.source)] if space.source is not None else []) + \
        [("the series", path) for _, path in space.series]
    return writes, reads


def report_path(out):
    base = out[:-len(".parquet")] if out.endswith(".parquet") else out
    base = base[:-len(".csv")] if base.endswith(".csv") else base
    return base + "-choice.csv"


class SweepResult(list):
    """The ranked table as a list of dicts (texts), with `choice`: the rows of
    the walk-forward (or in-sample) choice per series and horizon, and
    `nulls`: the chance test's figure of each surrogate, {(series, draw,
    horizon): value}."""

    choice = ()
    nulls = {}


def _numbers(row):
    """A recorded row (texts by column) with its metrics as numbers."""
    out = {c: _float(row[c]) for c in COLUMNS}
    out["window"] = int(row["window"])
    return out


def sweep(space, out, workers=None, local_cluster=None, scheduler=None,
          rank_by=DEFAULT_RANK_BY, progress=None, log=None, min_calls=MIN_CALLS,
          walk_forward=None, null=0, max_tasks=MAX_TASKS, connect_timeout=CONNECT_TIMEOUT,
          also_writes=()):
    """Runs every task of a space (a path or a Space) not yet recorded in `out`
    and returns the ranked table (a SweepResult).

    The engine: local processes (workers, default all cores), a Dask
    LocalCluster of local_cluster worker processes on the loopback, or the Dask
    scheduler at the address `scheduler` (reached within connect_timeout
    seconds). walk_forward: folds (default: the space's). null: surrogate
    series per series for the chance test (run every time, not recorded).
    The choice is written beside the table (report_path(out)) when there are
    folds or a null. progress: a stream for the progress bar (default:
    standard error when it is a terminal; False for none). log: a stream for
    the summary (default none). also_writes: (what, path) of the caller's
    own outputs (a plot), refused with the sweep's when two are one file.
    """
    if rank_by not in METRICS:
        raise ValueError("rank_by must be one of %s" % ", ".join(METRICS))
    if sum(x is not None for x in (workers, local_cluster, scheduler)) > 1:
        raise ValueError("give at most one of workers, local_cluster and scheduler")
    for what, value, low in (("min_calls", min_calls, 0), ("null", null, 0),
                             ("walk_forward", walk_forward if walk_forward is not None else 0,
                              0)):
        if isinstance(value, bool) or not isinstance(value, int) or value < low:
            raise ValueError("%s must be a whole number of %d or more" % (what, low))
    if not isinstance(space, Space):
        space = load_space(space, max_tasks)
    if walk_forward is not None:  # the caller's space stays as it was
        space = Space(space.series, space.sets, space.swept, space.columns, walk_forward,
                      space.seed, space.source)
    if space.folds and len({s["learn_fraction"] for s in space.sets}) > 1:
        raise SpaceError("a walk-forward cuts one learning part for every setting: give "
                         "learn_fraction one value")
    folds = space.folds
    out = os.fspath(out)
    parquet = out.endswith(".parquet")
    journal = out + ".csv" if parquet else out
    writes, reads = sweep_files(space, out)
    evaluation.refuse_aliases(writes + [(flag, path) for flag, path in also_writes], reads)
    if parquet:
        try:
            import pyarrow  # noqa: F401
        except ImportError:
            raise ValueError("Parquet output needs pyarrow; write a .csv instead") from None
    tasks = list(space.tasks())
    if len(tasks) * (1 + null) > max_tasks:
        raise SpaceError("%d tasks with the surrogates is more than the limit of %d: raise it "
                         "(--max-tasks) or run fewer surrogates" % (len(tasks) * (1 + null),
                                                                    max_tasks))
    key_width = 1 + len(SETTINGS)
    order, expected = {}, {}
    for index, name, _, settings in tasks:
        key = (name,) + _settings_key(settings)
        order[key] = index
        expected[key] = _expected_horizons(settings)

    if folds:
        _check_folds(space, folds, min_calls)
    with _TableLock(journal) as lock:
        return _sweep_locked(space, tasks, lock, out, parquet, order, expected, folds,
                             key_width, workers, local_cluster, scheduler, rank_by, progress,
                             log, min_calls, null, connect_timeout)


def _sweep_locked(space, tasks, lock, out, parquet, order, expected, folds, key_width,
                  workers, local_cluster, scheduler, rank_by, progress, log, min_calls, null,
                  connect_timeout):
    journal = lock.table
    # What an earlier run recorded: complete tasks only.
    existed = os.path.exists(journal)
    kept = []
    if existed:
        by_task = {}
        for row in read_results(journal, _row_checker(order, expected, folds)):
            by_task.setdefault(tuple(row[:key_width]), []).append(row)
        for key, group in by_task.items():
            cells = {(r[key_width], r[key_width + 1]) for r in group}
            if len(group) == expected[key] * (folds + 1) == len(cells):
                kept.extend(group)
        _write_table(journal, kept, lock)  # drops incomplete tasks and a cut last row
    recorded = {tuple(r[:key_width]) for r in kept}
    selection = _Selection(folds, rank_by, min_calls)
    columns = result_columns()
    by_recorded = {}
    for row in kept:
        by_recorded.setdefault(tuple(row[:key_width]), []).append(
            _numbers(dict(zip(columns, row))))
    settings_of = {(name,) + _settings_key(s): (name, index, s) for index, name, _, s in tasks}
    for key, rows in by_recorded.items():
        name, index, settings = settings_of[key]
        selection.add(name, 0, index, settings, rows, None)

    meta, todo = {}, []
    for draw in range(null + 1):
        for index, name, path, settings in tasks:
            if draw == 0 and (name,) + _settings_key(settings) in recorded:
                continue
            task_id = len(meta)
            meta[task_id] = (name, draw, index, settings)
            # The name keys the workers' outcome cache: each surrogate is a series of its own.
            todo.append((task_id, (name, draw), (path, draw), settings, folds, draw == 0))

    if progress is None and sys.stderr.isatty():
        progress = sys.stderr
    elif progress is False:
        progress = None
    total = len(tasks) * (null + 1)
    bar = _Progress(total, total - len(todo), progress)
    started = time.monotonic()
    client = cluster = None
    load = _SeriesLoader(space)
    created = False
    results = None
    try:
        if todo:
            if scheduler is not None or local_cluster is not None:
                client, cluster = _dask_client(scheduler, local_cluster, connect_timeout)
                results = _dask_results(todo, client, load)
            else:
                results = _local_results(todo, workers or os.cpu_count() or 1, load)
            f = None
            try:
                for task_id, (rows, records) in results:
                    name, draw, index, settings = meta[task_id]
                    selection.add(name, draw, index, settings, rows, records)
                    if draw == 0:
                        if f is None:
                            if not existed:
                                _write_table(journal, [], lock)
                                created = True
                            f = open(journal, "a", newline="")
                            writer = csv.writer(f, lineterminator="\n")
                        writer.writerows(_row_texts(name, settings, m) for m in rows)
                        f.flush()
                    bar.done += 1
                    bar.step()
            finally:
                if f is not None:
                    f.close()
                results.close()
    except BaseException:
        if created and not read_results(journal):
            os.remove(journal)  # no header-only table from a sweep that failed at once
        raise
    finally:
        bar.end()
        if client is not None:
            client.close()
        if cluster is not None:
            cluster.close()

    # Picks recorded by an earlier run: their out-of-sample samples again.
    for slot, index, settings in selection.missing():
        name = slot[0]
        path = dict(space.series)[name]
        _, records = run_task(name, load((path, 0)), settings, folds, intervals=False)
        selection.best[slot][5] = records[(slot[3] + 1, slot[2])]

    ranked = _rank(read_results(journal), order, rank_by, min_calls)
    _write_table(journal, ranked, lock)
    if parquet:
        import pandas

        pandas.read_csv(journal, keep_default_na=True).to_parquet(out, index=False)
    nulls = {}
    for (name, draw, h, _) in selection.best:
        if draw and (name, draw, h) not in nulls:
            nulls[(name, draw, h)] = _statistic(selection.pooled(name, draw, h, False)[1],
                                                rank_by)
    result = SweepResult(dict(zip(result_columns(), row)) for row in ranked)
    choice = _report(space, selection, nulls, null, rank_by) + \
        _across_series(result, space, rank_by, min_calls)
    if folds or null or len(space.series) > 1:
        _write_report(report_path(out), choice)
    result.choice, result.nulls = choice, nulls
    if log is not None:
        log.write("%d tasks (%d recorded before) in %.1f s; %d rows ranked by %s in %s\n" % (
            total, total - len(todo), time.monotonic() - started, len(ranked), rank_by, out))
        log.write(format_summary(result, space, rank_by, min_calls))
    return result


def _write_report(path, rows):
    with open(path, "w", newline="") as f:
        writer = csv.writer(f, lineterminator="\n")
        writer.writerow(report_columns())
        for row in rows:
            writer.writerow([format_number(row[c]) if row[c] is not None else ""
                             for c in report_columns()])


def _verdict(row, rank_by):
    """What the chance test says, in words."""
    p = row.get("null_p")
    if p is None:
        return ""
    draws = int(row["draws"])
    beaten = int(round(p * (draws + 1))) - 1
    words = "evidence of skill" if p <= 0.05 else "no evidence of skill: chance does as well"
    return "chance test p = %.3g (%d of %d surrogates as good): %s" % (p, beaten, draws, words)


def format_summary(result, space, rank_by, min_calls=MIN_CALLS, top=8):
    """The top rows of the whole scored part and the choice, for a terminal."""
    from .evaluation import format_table, percent as rate

    def percent(value, metric=rank_by):
        if value is None or not metric.startswith(("mean_move", "rank_corr")):
            return rate(value)
        return "%.3f" % value

    lines = []
    whole = [r for r in result if r["window"] == "0"]
    if whole:
        swept = space.swept
        heads = [("series", "series")] if len(space.series) > 1 else []
        heads += [(k, k) for k in swept] + [("horizon", "h"), ("calls", "calls"),
                                             ("up_call_share", "up calls"),
                                             (rank_by, rank_by.replace("_", " ") + " [95%]"),
                                             ("majority_hit_rate", "majority"),
                                             ("last_move_hit_rate", "last move")]
        if rank_by != "hit_rate":
            heads.insert(-2, ("hit_rate", "hit rate [95%]"))
        rows = [dict(r, **{c: _float(r[c]) for c in COLUMNS
                           if c not in ("horizon", "calls", "samples", "resolved")})
                for r in whole[:top]]
        lines.append("Top rows by %s on the whole scored part (at least %d calls, both "
                     "directions):" % (rank_by, min_calls))
        lines.append(format_table(rows, tuple(heads)))
    for row in result.choice:
        if row["fold"] == "mean":
            lines.append("All series, horizon %s: best mean %s %s with %s" % (
                row["horizon"], rank_by, percent(row["in_sample"]),
                ", ".join("%s %s" % (k, format_number(row[k])) for k in space.swept)))
            continue
        if row["fold"] == "left-out":
            lines.append("%s horizon %s, left out: the best mean of the other series (%s) "
                         "scores %s here, %s calls (%s)" % (
                             row["series"], row["horizon"], percent(row["in_sample"]),
                             percent(row["out_of_sample"]), row["out_of_sample_calls"],
                             ", ".join("%s %s" % (k, format_number(row[k]))
                                       for k in space.swept)))
            continue
        if row["fold"] not in ("pooled", "best"):
            continue
        name, h = row["series"], row["horizon"]
        what = "walk-forward, %d folds, pooled out of sample" % space.folds if space.folds \
            else "the best setting, in sample"
        if row["out_of_sample"] is None:
            lines.append("%s horizon %s: no setting had %d calls both ways in a window" % (
                name, h, min_calls))
            continue
        metric = row["metric"]
        text = "%s horizon %s (%s): %s %s" % (name, h, what, metric,
                                              percent(row["out_of_sample"], metric))
        if row["out_of_sample_low"] is not None:
            text += " [%s, %s]" % (percent(row["out_of_sample_low"], metric),
                                   percent(row["out_of_sample_high"], metric))
        text += ", %d calls" % row["out_of_sample_calls"]
        if row["selection_gap"] is not None and space.folds:
            text += "; in sample %s (selection gap %s)" % (
                percent(row["in_sample"], metric),
                "%+.1f points" % (100 * row["selection_gap"])
                if percent(1.0, metric).endswith("%") else "%+.3f" % row["selection_gap"])
        verdict = _verdict(row, rank_by)
        if verdict:
            text += "; " + verdict
        lines.append(text)
    return "\n".join(lines) + "\n" if lines else ""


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


# Plot ---------------------------------------------------------------------------


def plot_results(rows, swept, metric, path, folds=0):
    """Per series (one row of panels each) the metric on the whole scored part
    against each swept setting, one colour per horizon, with the mean at each
    value and the majority baseline's mean as a dashed line for hit rates;
    with folds, a last panel of each setting's figure on window k against
    window k+1."""
    from ._plotting import pyplot

    plt = pyplot()
    if not swept:
        raise ValueError("the space sweeps no setting: nothing to plot")
    names = list(dict.fromkeys(r["series"] for r in rows))
    cols = len(swept) + (1 if folds else 0)
    fig, axes = plt.subplots(len(names), cols, figsize=(4 * cols, 3 * len(names)),
                             squeeze=False)
    colours = ("#1f5fa8", "#e08a00", "#2a9d4b", "#c0392b")
    for line, series in zip(axes, names):
        mine = [r for r in rows if r["series"] == series]
        whole = [r for r in mine if str(r.get("window", "0")) == "0"]
        horizons = sorted({int(r["horizon"]) for r in whole})
        for ax, name in zip(line, swept):
            _plot_setting(ax, whole, horizons, name, metric, colours)
            ax.set_title(series, fontsize=9, loc="left")
        if folds:
            _plot_folds(line[-1], mine, metric, folds)
        line[0].legend(fontsize=8, frameon=False)
    fig.suptitle("%s against each swept setting (lines: mean at each value; dashed: majority)"
                 % metric, fontsize=11)
    fig.tight_layout()
    fig.savefig(path, dpi=90)
    plt.close(fig)


def _plot_setting(ax, whole, horizons, name, metric, colours):
    numeric = not isinstance(SETTINGS[name], (bool, str))
    labels = sorted({r[name] for r in whole}, key=(float if numeric else str))
    for h in horizons:
        pts = [(r[name], float(r[metric]), _float(r["majority_hit_rate"])) for r in whole
               if int(r["horizon"]) == h and r[metric] != ""]
        if not pts:
            continue
        xs = [float(x) if numeric else labels.index(x) for x, _, _ in pts]
        colour = colours[(h - 1) % len(colours)]
        ax.scatter(xs, [y for _, y, _ in pts], s=10, alpha=0.5, color=colour,
                   label="horizon %d" % h)
        means, majority = {}, {}
        for x, (_, y, m) in zip(xs, pts):
            means.setdefault(x, []).append(y)
            if m is not None:
                majority.setdefault(x, []).append(m)
        at = sorted(means)
        ax.plot(at, [np.mean(means[x]) for x in at], color=colour, linewidth=1)
        if majority and metric in ("hit_rate", "hit_rate_low", "hit_rate_high"):
            at = sorted(majority)
            ax.plot(at, [np.mean(majority[x]) for x in at], color=colour, linewidth=1,
                    linestyle="--")
    if metric.startswith("balanced_hit_rate"):
        ax.axhline(0.5, color="#444444", linewidth=0.6, linestyle=":")
    if not numeric:
        ax.set_xticks(range(len(labels)), labels)
    elif isinstance(SETTINGS[name], int):
        from matplotlib.ticker import MaxNLocator

        ax.xaxis.set_major_locator(MaxNLocator(integer=True))
    ax.set_xlabel(name)
    ax.set_ylabel(metric)
    ax.grid(alpha=0.3)


def _plot_folds(ax, rows, metric, folds):
    pairs = {}
    for r in rows:
        w = int(r.get("window", 0))
        if w and r[metric] != "":
            key = tuple(r[k] for k in result_columns()[:1 + len(SETTINGS)]) + (r["horizon"],)
            pairs.setdefault(key, {})[w] = float(r[metric])
    xs, ys = [], []
    for by_window in pairs.values():
        for w in range(1, folds + 1):
            if w in by_window and w + 1 in by_window:
                xs.append(by_window[w])
                ys.append(by_window[w + 1])
    ax.scatter(xs, ys, s=8, alpha=0.5, color="#1f5fa8")
    if xs:
        low, high = min(xs + ys), max(xs + ys)
        ax.plot([low, high], [low, high], color="#444444", linewidth=0.6)
    ax.set_xlabel("%s on window k (in sample)" % metric)
    ax.set_ylabel("on window k+1 (out of sample)")
    ax.grid(alpha=0.3)


def _stop_on_sigterm():
    """A SIGTERM stops the sweep as Ctrl-C does, so the workers are ended."""
    def stop(signum, frame):
        raise KeyboardInterrupt

    try:
        signal.signal(signal.SIGTERM, stop)
    except ValueError:  # not the main thread
        pass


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
    parser.add_argument("--connect-timeout", type=float, default=CONNECT_TIMEOUT, metavar="S",
                        help="seconds to reach the scheduler (default %g)" % CONNECT_TIMEOUT)
    parser.add_argument("--rank-by", default=DEFAULT_RANK_BY, choices=METRICS,
                        help="metric to rank by, highest first (default %s)" % DEFAULT_RANK_BY)
    parser.add_argument("--min-calls", type=int, default=MIN_CALLS, metavar="N",
                        help="rows with fewer calls rank last (default %d)" % MIN_CALLS)
    parser.add_argument("--walk-forward", type=int, metavar="K",
                        help="choose on window k, score on window k+1, for K folds "
                             "(default: the space's [walk_forward] folds, else none)")
    parser.add_argument("--null", type=int, default=0, metavar="N",
                        help="repeat the choice on N surrogate series (the moves shuffled) "
                             "for a chance test")
    parser.add_argument("--max-tasks", type=int, default=MAX_TASKS, metavar="N",
                        help="refuse a space of more tasks (default %d)" % MAX_TASKS)
    parser.add_argument("--plot", metavar="FILE.png", help="draw the metric against each "
                        "swept setting")
    parser.add_argument("--quiet", action="store_true", help="no progress bar or summary")
    args = parser.parse_args(argv)
    for value in (args.workers, args.local_cluster):
        if value is not None and value < 1:
            parser.error("the number of workers must be 1 or more")
    for name in ("min_calls", "null", "walk_forward", "max_tasks"):
        value = getattr(args, name)
        if value is not None and value < 0:
            parser.error("--%s must be 0 or more" % name.replace("_", "-"))
    if not args.connect_timeout > 0:
        parser.error("--connect-timeout must be more than 0")
    _stop_on_sigterm()
    try:
        space = load_space(args.space, args.max_tasks)
        rows = sweep(space, args.out, workers=args.workers, local_cluster=args.local_cluster,
                     scheduler=args.scheduler, rank_by=args.rank_by,
                     progress=False if args.quiet else None,
                     log=None if args.quiet else sys.stderr, min_calls=args.min_calls,
                     walk_forward=args.walk_forward, null=args.null, max_tasks=args.max_tasks,
                     connect_timeout=args.connect_timeout,
                     also_writes=[("--plot", args.plot)] if args.plot else ())
        if args.plot:
            plot_results(rows, space.swept, args.rank_by, args.plot,
                         space.folds if args.walk_forward is None else args.walk_forward)
    except (ValueError, OSError, ImportError, RuntimeError) as error:
        print("zodororov-sweep: %s" % error, file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("\nzodororov-sweep: stopped; rerun the same command to resume", file=sys.stderr)
        return 130
    return 0


if __name__ == "__main__":
    sys.exit(main())
