"""A sweep: every task of a space not yet recorded in its table, run on an
engine, appended as it finishes, ranked, and the choice written beside it."""

import copy
import csv
import hashlib
import os
import sys
import time

from .choice import (DEFAULT_RANK_BY, METRICS, _across_series, _rank, _report, null_path,
                     _Selection, _statistic, _write_report, report_path)
from .report import _Progress, format_summary
from .runner import (CONNECT_TIMEOUT, _dask_client, _dask_results, _local_results, local_slots,
                     _SeriesLoader, run_task, scored_series)
from .scoring import SAMPLE_COLUMNS, window_samples
from .settings import SETTINGS, format_number
from .space import MAX_TASKS, Space, SpaceError, _settings_key, load_space
from .stamps import check_stamps
from .table import (_expected_horizons, _numbers, _row_checker, _row_texts, _TableLock,
                    _write_table, null_columns, read_results, refuse_aliases, result_columns,
                    typed_row, write_csv)
from .verdict import (auto_floor, auto_folds, judged, scored_part, verdict_path,
                      verdict_rows, write_verdicts)


class SweepResult(list):
    """The ranked table as a list of dicts (typed_row: numbers, settings in
    their types), with `choice`: the rows of
    the walk-forward (or in-sample) choice per series and horizon, and
    `nulls`: the chance test's figure of each surrogate, {(series, draw,
    horizon): value}, and `verdicts`: the verdict rows (with a chance test)."""

    choice = ()
    nulls = {}
    verdicts = ()


def _plan(space, min_calls, null, load):
    """(folds, min_calls, lengths): what the series' lengths leave to choose,
    checked before anything runs. A sweep with a chance test whose space
    gives no folds cuts auto_folds of its shortest judged series; a calls
    floor not given follows the shortest window (auto_floor). Refused: a
    series stamped at or before the arming threshold (of the space's largest
    arm_delay), and windows too short to count any setting (a window needs
    min_calls samples, and one), except in series too short for a verdict."""
    arm_delay = max(s["arm_delay"] for s in space.sets)
    learn_fraction = space.sets[0]["learn_fraction"]
    lengths = {}
    for name, path in space.series:
        times, _ = load((path, 0))
        try:
            check_stamps(times, arm_delay, name)
        except ValueError as error:
            raise SpaceError(str(error)) from None
        lengths[name] = len(times)
    # With a chance test, a series too short for a verdict gets "too short"
    # and sets nothing; without one, every series counts.
    checked = [n for n in lengths.values() if not null or judged(n, learn_fraction)]
    shortest = min(checked or lengths.values())
    folds = space.folds
    if null and not space.folds_given:
        folds = auto_folds(scored_part(shortest, learn_fraction))
    windowed = Space([], [], [], folds=folds)
    window = min(b - a for a, b in windowed.windows(shortest, learn_fraction))
    if min_calls is None:
        min_calls = auto_floor(window)
    need = max(1, min_calls)
    for name, n in lengths.items():
        window = min(b - a for a, b in windowed.windows(n, learn_fraction))
        if folds and n in checked and window < need:
            scored = scored_part(n, learn_fraction)
            raise SpaceError("%s: %d folds cut its scored part of %d samples into windows of "
                             "%d, fewer than the %d calls a window needs to count a setting "
                             "(--min-calls): give at most %d folds"
                             % (name, folds, scored, window, need,
                                max(0, scored // need - 1)))
    return folds, min_calls, lengths


# The per-sample export of a walk-forward: the fold whose pick made the call,
# then what zodororov-eval --samples writes for each sample.
WALK_SAMPLE_COLUMNS = ("series", "fold") + SAMPLE_COLUMNS


def walk_forward_samples(space, selection, load, horizons):
    """Per series, horizon and fold k, every sample of window k+1 as the pick
    of window k called it (a replay of the pick; outcome 0 where it is not
    known by the window's end): dicts of WALK_SAMPLE_COLUMNS."""
    out = []
    for name, path in space.series:
        series = load((path, 0))
        learn_fraction = space.sets[0]["learn_fraction"]
        windows = space.windows(len(series[0]), learn_fraction)
        for h in horizons:
            for k in range(1, space.folds + 1):
                pick = selection.best.get((name, 0, h, k))
                if pick is None:
                    continue
                scored, _ = scored_series(series[0], series[1], pick[2])
                a, b = windows[k]
                out.extend(dict(r, series=name, fold=k) for r in window_samples(scored, a, b)
                           if r["horizon"] == h)
    return out


def series_record_path(journal):
    """Beside the table: the digest of each series' bytes its rows were made from."""
    return os.path.realpath(journal) + ".series"


def _series_digests(space):
    digests = {}
    for name, path in space.series:
        h = hashlib.sha256()
        with open(path, "rb") as f:
            for block in iter(lambda: f.read(1 << 20), b""):
                h.update(block)
        digests[name] = h.hexdigest()
    return digests


def _bind_series(record, digests, names, journal):
    """Refuses recorded rows of a series whose bytes changed since they were
    recorded (a rerun would give them as results of the series it reads
    now); then records the digests of this run's series. A table without a
    record (of an earlier version) is taken as it is."""
    try:
        with open(record, newline="") as f:
            bound = {row[0]: row[1] for row in csv.reader(f) if len(row) == 2}
    except FileNotFoundError:
        bound = None
    if bound is not None:
        for name in sorted(names):
            if bound.get(name) != digests.get(name):
                raise SpaceError("%s holds rows of the series %s made from other bytes than "
                                 "it has now (it changed since, see %s): give another --out, "
                                 "or remove the table to run it afresh" % (journal, name, record))
    temp = "%s.tmp.%d" % (record, os.getpid())
    with open(temp, "w", newline="") as f:
        csv.writer(f, lineterminator="\n").writerows(sorted(digests.items()))
        f.flush()
        os.fsync(f.fileno())
    os.replace(temp, record)


def sweep_files(space, out, samples=None):
    """(writes, reads): the files a sweep writes and reads, as (what, path)."""
    out = os.fspath(out)
    journal = out + ".csv" if out.endswith(".parquet") else out
    writes = [("--out", out)] + ([("the table", journal)] if journal != out else []) + \
        [("the choice file", report_path(out)), ("the verdict file", verdict_path(out)),
         ("the surrogates' table", null_path(out)),
         ("the lock", os.path.realpath(journal) + ".lock"),
         ("the series record", series_record_path(journal))] + \
        ([("--samples", samples)] if samples else [])
    reads = ([("the space", space.source)] if space.source is not None else []) + \
        [("the series", path) for _, path in space.series]
    return writes, reads


def sweep(space, out, workers=None, local_cluster=None, scheduler=None,
          rank_by=DEFAULT_RANK_BY, progress=None, log=None, min_calls=None,
          walk_forward=None, null=0, max_tasks=MAX_TASKS, connect_timeout=CONNECT_TIMEOUT,
          also_writes=(), samples=None, processes=False):
    """Runs every task of a space (a path or a Space) not yet recorded in `out`
    and returns the ranked table (a SweepResult).

    The engine: local worker threads (workers, default as many as the CPUs
    this process may use; processes=True makes them processes), a Dask
    LocalCluster of local_cluster worker processes on the loopback, or the Dask
    scheduler at the address `scheduler` (reached within connect_timeout
    seconds). walk_forward: folds (default: the space's). null: surrogate
    series per series for the chance test (run every time, not recorded).
    The choice is written beside the table (report_path(out)) when there are
    folds or a null. progress: a stream for the progress bar (default:
    standard error when it is a terminal; False for none). log: a stream for
    the summary (default none). also_writes: (what, path) of the caller's
    own outputs (a plot), refused with the sweep's when two are one file.
    samples: a CSV path for every out-of-sample sample of the walk-forward
    as its fold's pick called it (walk_forward_samples).
    """
    if rank_by not in METRICS:
        raise ValueError("rank_by must be one of %s" % ", ".join(METRICS))
    if sum(x is not None for x in (workers, local_cluster, scheduler)) > 1:
        raise ValueError("give at most one of workers, local_cluster and scheduler")
    for what, value, low in (("min_calls", min_calls if min_calls is not None else 0, 0),
                             ("null", null, 0),
                             ("walk_forward", walk_forward if walk_forward is not None else 0,
                              0)):
        if isinstance(value, bool) or not isinstance(value, int) or value < low:
            raise ValueError("%s must be a whole number of %d or more" % (what, low))
    if not isinstance(space, Space):
        space = load_space(space, max_tasks)
    space = copy.copy(space)  # the caller's space stays as it was
    if walk_forward is not None:
        space.folds, space.folds_given = walk_forward, True
    if (space.folds or null) and len({s["learn_fraction"] for s in space.sets}) > 1:
        raise SpaceError("a walk-forward cuts one learning part for every setting: give "
                         "learn_fraction one value")
    out = os.fspath(out)
    parquet = out.endswith(".parquet")
    journal = out + ".csv" if parquet else out
    writes, reads = sweep_files(space, out, samples)
    refuse_aliases(writes + [(flag, path) for flag, path in also_writes], reads)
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

    load = _SeriesLoader(space)
    space.folds, min_calls, lengths = _plan(space, min_calls, null, load)
    if samples and not space.folds:
        raise SpaceError("--samples writes the walk-forward's out-of-sample samples: give "
                         "folds (or --null, which chooses them)")
    with _TableLock(journal) as lock:
        result = _sweep_locked(space, tasks, lock, load, out, parquet, order, expected,
                               space.folds, key_width, workers, local_cluster, scheduler,
                               rank_by, progress, log, min_calls, null, connect_timeout,
                               lengths, samples, processes)
    return result


def _sweep_locked(space, tasks, lock, load, out, parquet, order, expected, folds, key_width,
                  workers, local_cluster, scheduler, rank_by, progress, log, min_calls, null,
                  connect_timeout, lengths, samples, processes=False):
    journal = lock.table
    nulls_path = os.path.realpath(null_path(out))
    seed = format_number(space.seed)
    check = _row_checker(order, expected, folds)

    windows = 1 + (folds + 1 if folds else 0)  # the whole part, then the folds' windows

    def complete(rows, at):
        """The rows (key at `at`) of the tasks recorded whole: every horizon of
        every window. (Counting one window too few had a walk-forward table
        resume nothing.)"""
        by_task = {}
        for row in rows:
            by_task.setdefault(tuple(row[:at + key_width]), []).append(row)
        kept = []
        for key, group in by_task.items():
            cells = {(r[at + key_width], r[at + key_width + 1]) for r in group}
            if len(group) == expected[key[at:]] * windows == len(cells):
                kept.extend(group)
        return kept

    # What an earlier run recorded: complete tasks only, the surrogates' of
    # this seed and of the draws asked for too.
    existed = os.path.exists(journal)
    kept = complete(read_results(journal, check), 0) if existed else []
    kept_nulls = []
    if null and os.path.exists(nulls_path):
        rows = read_results(nulls_path, lambda row, where: check(row[2:], where),
                            null_columns())
        kept_nulls = complete([r for r in rows if r[0] == seed and r[1].isdigit() and
                               1 <= int(r[1]) <= null], 2)
    _bind_series(series_record_path(journal), _series_digests(space),
                 {r[0] for r in kept} | {r[2] for r in kept_nulls}, journal)
    if existed:
        _write_table(journal, kept, lock)  # drops incomplete tasks and a cut last row
    if null:
        _write_table(nulls_path, kept_nulls, lock, null_columns())
    selection = _Selection(folds, rank_by, min_calls)
    columns = result_columns()
    settings_of = {(name,) + _settings_key(s): (name, index, s) for index, name, _, s in tasks}
    recorded = {}
    for draw, row in [(0, r) for r in kept] + [(int(r[1]), r[2:]) for r in kept_nulls]:
        recorded.setdefault((draw, tuple(row[:key_width])), []).append(
            _numbers(dict(zip(columns, row))))
    for (draw, key), rows in recorded.items():
        name, index, settings = settings_of[key]
        selection.add(name, draw, index, settings, rows, None)

    meta, todo = {}, []
    for draw in range(null + 1):
        for index, name, path, settings in tasks:
            if (draw, (name,) + _settings_key(settings)) in recorded:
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
    created = False
    results = None
    try:
        if todo:
            if scheduler is not None or local_cluster is not None:
                client, cluster = _dask_client(scheduler, local_cluster, connect_timeout)
                results = _dask_results(todo, client, load)
            else:
                results = _local_results(todo, workers or local_slots(), load, processes)
            f = g = None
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
                    else:
                        if g is None:
                            g = open(nulls_path, "a", newline="")
                            null_writer = csv.writer(g, lineterminator="\n")
                        null_writer.writerows([seed, str(draw)] + _row_texts(name, settings, m)
                                              for m in rows)
                        g.flush()
                    bar.done += 1
                    bar.step()
            finally:
                for opened in (f, g):
                    if opened is not None:
                        opened.close()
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

    # Picks recorded by an earlier run: their out-of-sample samples again,
    # one replay for each task.
    replayed = {}
    for slot, index, settings in sorted(selection.missing(), key=lambda m: (m[0][1], m[1])):
        name, draw = slot[0], slot[1]
        if (name, draw, index) not in replayed:
            series = load((dict(space.series)[name], draw))
            replayed[(name, draw, index)] = run_task((name, draw), series, settings, folds,
                                                     intervals=False)[1]
        selection.best[slot][5] = replayed[(name, draw, index)][(slot[3] + 1, slot[2])]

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
    result = SweepResult(typed_row(row) for row in ranked)
    horizons = list(range(1, max(expected.values()) + 1))
    choice = _report(space, selection, nulls, null, rank_by, horizons) + \
        _across_series(result, space, rank_by, min_calls)
    if folds or null or len(space.series) > 1:
        _write_report(report_path(out), choice)
    verdicts = verdict_rows(space, selection, nulls, null, rank_by, horizons, lengths,
                            min_calls) if null else []
    if null:
        write_verdicts(verdict_path(out), verdicts)
    if samples:
        write_csv(walk_forward_samples(space, selection, load, horizons), samples,
                  WALK_SAMPLE_COLUMNS)
    result.choice, result.nulls, result.verdicts = choice, nulls, verdicts
    if log is not None:
        log.write("%d tasks (%d recorded before) in %.1f s; %d rows ranked by %s in %s\n" % (
            total, total - len(todo), time.monotonic() - started, len(ranked), rank_by, out))
        log.write(format_summary(result, space, rank_by, min_calls))
    return result
