"""Replays and their engines: one series through one model instance and its
scoring, the sweep's task, the surrogate series of the chance test, and the
local worker threads (or processes) or the Dask cluster that run the tasks."""

import collections
import os
import threading
import zlib

import numpy as np

from .. import Model, _native
from .scoring import Records, Scored, outcomes, scored_windows, scorer, window_bound, \
    window_rows
from .settings import PARAMS, normalise_settings, resolve_series
from .stamps import check_stamps, restamped
from .space import Space


# How long a connection to a Dask scheduler may take, in seconds (--connect-timeout).
CONNECT_TIMEOUT = 10.0


def run_model(times, values, settings):
    """Replays the series through a fresh instance: the outputs (n, H, 8)."""
    s = settings
    with Model(s["value_unit"], horizon_count=s["horizon_count"], level_count=s["level_count"],
               pattern_length=s["pattern_length"], filter_window=s["filter_window"]) as model:
        model.set_params(**{name: s[name] for name in PARAMS})
        # The compiled loop itself: time stamps that repeat or go back are
        # named when a series is read (read_series' SeriesWarning), and the
        # many replays over it say no more (without touching the process-wide
        # warning filters, which the sweep's threads would race on).
        _, outputs = model._live().update_many(np.asarray(times, dtype=np.int64),
                                               np.asarray(values, dtype=np.float64),
                                               bool(s["filter"]), False, None, None)
    return outputs


def scored_series(times, values, settings=None, outcome_cache=None):
    """Replays a series with the given settings (see SETTINGS): (Scored, the
    settings with their defaults filled in), for scoring any window of it.

    outcome_cache: a dict that keeps the outcomes between calls on the same
    series, since they depend only on the unit, the move step, the delay and
    the horizon count.
    """
    s = resolve_series(times, values, normalise_settings(settings))
    check_stamps(times, s["arm_delay"], "the series")
    outputs = run_model(times, values, s)
    known = None
    if outcome_cache is not None:
        key = (s["value_unit"], s["move_step"], s["resolve_delay"], outputs.shape[1])
        if key not in outcome_cache:
            outcome_cache[key] = outcomes(times, values, key[3], *key[:3])
        known = outcome_cache[key]
    return Scored(times, values, outputs, s["value_unit"], s["move_step"], s["resolve_delay"],
                  s["signal"], known), s


def evaluate_series(times, values, settings=None, outcome_cache=None, score_from=None,
                    score_to=None, **overrides):
    """Replays a series with the given settings (see SETTINGS) and evaluates
    it on the window score_from..score_to (see evaluate); outcome_cache: see
    scored_series."""
    scored, s = scored_series(times, values, dict(settings or {}, **overrides), outcome_cache)
    start = window_bound(scored.times, score_from, int(scored.n * s["learn_fraction"]))
    end = window_bound(scored.times, score_to, scored.n)
    return window_rows(scored, start, end)


class _Plans(object):
    """What a worker keeps of the series it scores: for the latest few, the
    plan of each set of windows under each (unit, move step, delay, horizon
    count), since the outcomes depend on nothing else. Tasks come series by
    series, so few are kept; a worker's threads share them (one builds a
    plan while the others wait for it). A series is known by its name and
    by its arrays themselves (the entry holds them, so that they stay the
    same objects while it is kept): a later sweep's series of the same name,
    read anew, is planned anew."""

    KEPT = 2

    def __init__(self):
        self.lock = threading.Lock()
        self.series = collections.OrderedDict()

    def plan(self, name, times, values, key, windows):
        with self.lock:
            entry = self.series.pop(name, None)
            if entry is None or entry[0] is not times or entry[1] is not values:
                entry = (times, values, {})
            self.series[name] = entry
            while len(self.series) > self.KEPT:
                self.series.popitem(last=False)
            plans = entry[2]
            if (key, windows) not in plans:
                unit, move_step, delay, horizons = key
                plans[(key, windows)] = _native.series_plan(
                    times, values, horizons, unit, max(1, int(move_step)), float(delay),
                    list(windows))
            return plans[(key, windows)]


_plans = _Plans()


def run_task(name, series, settings, folds=0, intervals=True):
    """One task: the model replays the series `name` (a key that names it
    for the worker's plans), given as (times, values), once under one set of
    settings, and every window is scored in the same pass. Returns (rows,
    records): the metric rows, each with its "window", and for each
    walk-forward window after the first the counted samples of each horizon,
    {(window, horizon): Records}. Builds its own model instance; runs on a
    worker thread or process (the replay and the scoring release the GIL)."""
    times, values = series
    times = np.asarray(times, dtype=np.int64)
    values = np.asarray(values, dtype=np.float64)
    s = resolve_series(times, values, normalise_settings(settings))
    check_stamps(times, s["arm_delay"], "the series")
    n = len(values)
    start = int(n * s["learn_fraction"])
    windows = [(start, n)]
    if folds:
        windows += Space([], [], [], folds=folds).windows(n, s["learn_fraction"])
    with Model(s["value_unit"], horizon_count=s["horizon_count"], level_count=s["level_count"],
               pattern_length=s["pattern_length"], filter_window=s["filter_window"]) as model:
        horizons = model.horizon_count
        key = (s["value_unit"], s["move_step"], s["resolve_delay"], horizons)
        plan = _plans.plan(name, times, values, key, tuple(windows))
        found = scorer(plan, s, [intervals] + [False] * folds)
        model.set_params(**{k: s[k] for k in PARAMS})
        # The compiled loop itself: the series was checked when it was read,
        # and its warnings were given then (nothing here touches the
        # process-wide warning filters, which threads would race on).
        model._live().update_many(times, values, bool(s["filter"]), False, [], found)
    rows = [dict(r, window=w)
            for w, rows in enumerate(scored_windows(found, range(len(windows)))) for r in rows]
    records = {(w, h + 1): Records(*found.records(w, h))
               for w in range(2, len(windows)) for h in range(horizons)}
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


class _SeriesLoader(object):
    """Reads the series of the tasks where the sweep runs, once each: the
    tasks come series by series, so only the latest is kept. A source is
    (path, draw): draw 0 is the series itself, draw r > 0 its r-th surrogate."""

    def __init__(self, space):
        self.columns, self.seed, self.stamps = space.columns, space.seed, space.stamps
        self.index = {path: k for k, (_, path) in enumerate(space.series)}
        self.source, self.series, self.path, self.raw = None, None, None, None

    def __call__(self, source):
        if source != self.source:
            from ..series import read_series

            path, draw = source
            self.series = None  # let the previous one go before reading the next
            if path != self.path:
                self.raw = None
                times, values = read_series(path, self.columns, increasing=True)
                self.raw, self.path = (restamped(times, *self.stamps), values), path
            times, values = self.raw
            if draw:
                values = surrogate(values, self.seed, self.index[path], draw)
            self.series, self.source = (times, values), source
        return self.series


def _in_flight(slots):
    """How many tasks to keep submitted: enough that no worker waits."""
    return 2 * max(1, slots)


def local_slots():
    """How many CPUs this process may run on (its affinity where the system
    says, else the machine's count): the default number of local workers."""
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except AttributeError:  # no affinity on this system
        return os.cpu_count() or 1


def _pool_results(pool, todo, workers, load):
    """Yields (index, result) as the tasks finish on a local pool, keeping
    enough of them submitted that no worker waits; the caller shuts the pool
    down."""
    from concurrent.futures import FIRST_COMPLETED, wait

    tasks = iter(todo)
    pending = {}

    def submit():
        for task in tasks:
            index, name, source, settings, folds, intervals = task
            pending[pool.submit(run_task, name, load(source), settings, folds,
                                intervals)] = index
            return

    for _ in range(_in_flight(workers)):
        submit()
    while pending:
        done, _ = wait(pending, return_when=FIRST_COMPLETED)
        for future in done:
            index = pending.pop(future)
            submit()
            yield index, future.result()


def _local_results(todo, workers, load, processes=False):
    """Yields (index, result) as tasks finish on local workers, which end
    with the sweep: threads, since the replay and its scoring run without
    the GIL and the threads share the series and their plans; or, with
    `processes`, worker processes, to which the series travel with each task
    as arrays."""
    if processes:
        yield from _process_results(todo, workers, load)
        return
    from concurrent.futures import ThreadPoolExecutor

    pool = ThreadPoolExecutor(max_workers=workers, thread_name_prefix="zodororov-sweep")
    try:
        yield from _pool_results(pool, todo, workers, load)
    finally:
        # Stopped or failed: what is queued is dropped, and a running task
        # (no thread can be ended) is waited for, a single replay each.
        pool.shutdown(wait=True, cancel_futures=True)


def _process_results(todo, workers, load):
    """Yields (index, result) as tasks finish on a pool of local processes,
    which end with the sweep. The series travel with each task as arrays."""
    from concurrent.futures import ProcessPoolExecutor

    from .._lifeline import tie_to_parent

    pool = ProcessPoolExecutor(max_workers=workers, initializer=tie_to_parent)
    finished = False
    try:
        yield from _pool_results(pool, todo, workers, load)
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
    # The cluster's own processes say what they do at INFO (8 lines a run);
    # only warnings go to the terminal, here and in the workers.
    import logging

    logging.getLogger("distributed").setLevel(logging.WARNING)
    os.environ.setdefault("DASK_LOGGING__DISTRIBUTED", "warning")
    cluster = LocalCluster(n_workers=local_cluster, threads_per_worker=1, processes=True,
                           host="127.0.0.1", dashboard_address=None, preload=preload,
                           preload_nanny=preload)
    return Client(cluster), cluster
