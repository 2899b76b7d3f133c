"""The command lines: zodororov-eval (one replay, scored) and zodororov-sweep
(a space of them)."""

import argparse
import signal
import sys

from .choice import DEFAULT_RANK_BY, METRICS, MIN_CALLS
from .plots import plot_evaluation, plot_results
from .report import format_table, nothing_resolved_warnings
from .runner import CONNECT_TIMEOUT, scored_series
from .scoring import SAMPLE_COLUMNS, window_bound, window_rows, window_samples
from .settings import SETTINGS, SIGNALS, format_number
from .stamps import restamped
from .space import MAX_TASKS, load_space
from .sweep import sweep
from .table import refuse_aliases, write_csv


def add_setting_options(parser):
    """The replay tool's tuning and size options, plus the evaluation's."""
    for name, default in SETTINGS.items():
        flag = "--" + name.replace("_", "-")
        if isinstance(default, bool):
            parser.add_argument(flag, action="store_true", default=None,
                                help="learn from the running median (Update's flag)")
        elif name == "signal":
            parser.add_argument(flag, choices=sorted(SIGNALS), default=None,
                                help="the balance that is the score (default %s)" % default)
        else:
            metavar = "MIN" if name.endswith("_delay") else \
                "N" if isinstance(default, int) else "X"
            what = "score only the samples after this fraction of the series; " \
                if name == "learn_fraction" else ""
            parser.add_argument(flag, type=type(default), default=None, metavar=metavar,
                                help="%sdefault %s" % (what, format_number(default)))


def add_time_options(parser):
    """--restamp and --time-offset: the times the model learns from."""
    parser.add_argument("--restamp", type=int, default=0, metavar="SECONDS",
                        help="stamp sample i at i x SECONDS (for series stamped before 1970, "
                             "or by row)")
    parser.add_argument("--time-offset", type=int, default=0, metavar="SECONDS",
                        help="add SECONDS to every time stamp")


def given_settings(args):
    """The settings given on the command line, by name."""
    return {name: getattr(args, name) for name in SETTINGS if getattr(args, name) is not None}


def eval_main(argv=None):
    """zodororov-eval SERIES.csv [options]: prints the metrics per horizon."""
    from ..series import SeriesError, read_series

    parser = argparse.ArgumentParser(
        prog="zodororov-eval",
        description="Replays a series through one model instance and scores its signals "
                    "against the moves that followed (progressive evaluation).")
    parser.add_argument("series", help="series file, in the input format of zodororov-replay")
    parser.add_argument("--columns", metavar="T,V", help="time and value columns, by number or name")
    parser.add_argument("--score-from", metavar="F", help="score from this fraction of the "
                        "series or this time (default: --learn-fraction)")
    parser.add_argument("--score-to", metavar="G", help="score up to this fraction or time, "
                        "itself excluded (default: the end)")
    parser.add_argument("--out", metavar="FILE.csv", help="also write the metrics as CSV")
    parser.add_argument("--samples", metavar="FILE.csv", help="write every scored sample: "
                        "time, score, call, outcome, forward move, the baselines' calls")
    parser.add_argument("--plot", metavar="FILE.png", help="draw series, scores and hit rates")
    add_time_options(parser)
    add_setting_options(parser)
    args = parser.parse_args(argv)
    try:
        refuse_aliases([(flag, path) for flag, path in (("--out", args.out),
                                                        ("--samples", args.samples),
                                                        ("--plot", args.plot)) if path],
                       [("the series", args.series)])
        times, values = read_series(args.series, args.columns, increasing=True)
        times = restamped(times, args.restamp, args.time_offset)
        scored, settings = scored_series(times, values, given_settings(args))
        start = window_bound(times, args.score_from, int(len(times) * settings["learn_fraction"]))
        end = window_bound(times, args.score_to, len(times))
        rows = window_rows(scored, start, end)
    except (SeriesError, ValueError, OSError) as error:
        print("zodororov-eval: %s" % error, file=sys.stderr)
        return 1
    print(format_table(rows))
    for note in nothing_resolved_warnings(times, rows, settings):
        print("zodororov-eval: warning: %s" % note, file=sys.stderr)
    try:
        if args.out:
            write_csv(rows, args.out)
        if args.samples:
            write_csv(window_samples(scored, start, end), args.samples, SAMPLE_COLUMNS)
        if args.plot:
            plot_evaluation(args.plot, scored, start, end, values, rows, settings)
    except (OSError, ImportError) as error:
        print("zodororov-eval: %s" % error, file=sys.stderr)
        return 1
    return 0


def _stop_on_sigterm():
    """A SIGTERM stops the sweep as Ctrl-C does, so the workers are ended."""
    def stop(signum, frame):
        raise KeyboardInterrupt

    try:
        signal.signal(signal.SIGTERM, stop)
    except ValueError:  # not the main thread
        pass


def sweep_main(argv=None):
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
                        help="local worker threads (default: as many as the CPUs the sweep "
                             "may use)")
    engine.add_argument("--local-cluster", type=int, metavar="N",
                        help="run on a Dask LocalCluster of N worker processes")
    engine.add_argument("--scheduler", metavar="tcp://HOST:PORT",
                        help="run on the Dask cluster of this scheduler")
    parser.add_argument("--processes", action="store_true",
                        help="run the local workers as processes instead of threads")
    parser.add_argument("--connect-timeout", type=float, default=CONNECT_TIMEOUT, metavar="S",
                        help="seconds to reach the scheduler (default %g)" % CONNECT_TIMEOUT)
    parser.add_argument("--rank-by", default=DEFAULT_RANK_BY, choices=METRICS,
                        help="metric to rank by, highest first (default %s)" % DEFAULT_RANK_BY)
    parser.add_argument("--min-calls", type=int, metavar="N",
                        help="rows with fewer calls rank last (default %d; fewer for windows "
                             "of fewer than %d samples)" % (MIN_CALLS, 5 * MIN_CALLS))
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
    parser.add_argument("--samples", metavar="FILE.csv", help="write every out-of-sample "
                        "sample of the walk-forward as its fold's pick called it")
    parser.add_argument("--quiet", action="store_true", help="no progress bar or summary")
    args = parser.parse_args(argv)
    for value in (args.workers, args.local_cluster):
        if value is not None and value < 1:
            parser.error("the number of workers must be 1 or more")
    for name in ("min_calls", "null", "walk_forward", "max_tasks"):
        value = getattr(args, name)
        if value is not None and value < 0:
            parser.error("--%s must be 0 or more" % name.replace("_", "-"))
    if args.processes and (args.local_cluster is not None or args.scheduler is not None):
        parser.error("--processes is for local workers; a Dask cluster has its own")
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
                     also_writes=[("--plot", args.plot)] if args.plot else (),
                     samples=args.samples, processes=args.processes)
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
