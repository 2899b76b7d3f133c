"""Progressive evaluation: how well a model's signals call the moves of the
series it learns from.

The model learns over the whole series, one sample at a time; the score of
sample i uses only the outputs after the update with sample i. The outcome of
sample i at horizon h follows the model's own resolution rule: once more than
(h+1) x ResolveDelay minutes have passed since t_i, the first later sample j
with v_j - v_i > m is "up" and with v_i - v_j > m is "down", where
m = (h+1) x MoveStep x ValueUnit. A sample with no such j is unresolved and
not scored. Outcomes are judged on the raw series values.

    from zodororov.evaluation import evaluate_series
    rows = evaluate_series(times, values, value_unit=10, horizon_count=3,
                           resolve_delay=1440)
    print(format_table(rows))

Run `python3 -m zodororov.evaluation --help` (or `zodororov-eval`) for the
command line.
"""

import argparse
import csv
import inspect
import math
import sys

import numpy as np

from . import ARMED_DOWN_SUM, ARMED_UP_SUM, EPSILON, IDLE_DOWN_SUM, IDLE_UP_SUM, Model

__all__ = [
    "COLUMNS",
    "SETTINGS",
    "SIZES",
    "PARAMS",
    "EVALUATION",
    "outcomes",
    "scores",
    "evaluate",
    "evaluate_series",
    "run_model",
    "normalise_settings",
    "format_table",
    "format_number",
    "write_csv",
    "main",
]

# The evaluation columns, one row per horizon; scripts may rely on them.
COLUMNS = (
    "horizon",
    "samples",
    "resolved",
    "calls",
    "coverage",
    "hit_rate",
    "mean_move",
    "rank_corr",
    "last_move_hit_rate",
    "majority_hit_rate",
)

# The settings of a run, named as the replay tool's options (without the
# dashes, "_" for "-"), with the tool's defaults, in its order: the sizes of
# Model, the tuning parameters of set_params, then the evaluation's own.
_init = inspect.signature(Model.__init__).parameters
SIZES = {name: _init[name].default for name in
         ("value_unit", "horizon_count", "level_count", "pattern_length", "filter_window")}
PARAMS = {name: p.default for name, p in inspect.signature(Model.set_params).parameters.items()
          if name != "self"}
EVALUATION = {
    "filter": False,  # the Update flag: learn from the running median
    "learn_fraction": 0.5,  # only samples after this fraction of the series are scored
    "signal": "armed",  # which balance is the score: "armed" or "idle"
}
SETTINGS = {**SIZES, **PARAMS, **EVALUATION}

# The output types of the up and down sums of each signal.
SIGNALS = {"armed": (ARMED_UP_SUM, ARMED_DOWN_SUM), "idle": (IDLE_UP_SUM, IDLE_DOWN_SUM)}


def normalise_settings(settings=None, **overrides):
    """All settings with their defaults filled in and each value in its type;
    raises ValueError for an unknown name or a value that does not fit."""
    given = dict(settings or {}, **overrides)
    unknown = sorted(set(given) - set(SETTINGS))
    if unknown:
        raise ValueError("unknown setting%s: %s (known: %s)" % (
            "s" if len(unknown) > 1 else "", ", ".join(unknown), ", ".join(SETTINGS)))
    out = {}
    for name, default in SETTINGS.items():
        value = given.get(name, default)
        try:
            if isinstance(default, bool):
                if isinstance(value, str):
                    value = {"true": True, "false": False, "1": True, "0": False}[value.lower()]
                value = bool(value)
            elif isinstance(default, int):
                if isinstance(value, float) and not value.is_integer():
                    raise ValueError
                value = int(value)
                if not -(2**31) <= value < 2**31:
                    raise ValueError
            elif isinstance(default, float):
                value = float(value)
            else:
                value = str(value)
        except (ValueError, TypeError, KeyError):
            raise ValueError("setting %s: %r is not a valid %s" % (
                name, value, type(default).__name__)) from None
        out[name] = value
    if not out["value_unit"] > EPSILON:  # the smallest unit that builds a model
        raise ValueError("setting value_unit must exceed %g, got %r"
                         % (EPSILON, out["value_unit"]))
    if not 0.0 <= out["learn_fraction"] < 1.0:
        raise ValueError("setting learn_fraction must be in 0..1 (1 excluded), got %r"
                         % out["learn_fraction"])
    if out["signal"] not in SIGNALS:
        raise ValueError("setting signal must be armed or idle, got %r" % out["signal"])
    return out


def _levels(values, reduce):
    """levels[p][x] = reduce over values[x : x + 2**p], for every p with 2**p <= n."""
    levels = [values]
    width = 1
    while 2 * width <= len(values):
        prev = levels[-1]
        levels.append(reduce(prev[:-width], prev[width:]))
        width *= 2
    return levels


def _first_passing(levels, start, passes):
    """For each query q, the first index j >= start[q] whose value passes, or n.

    passes(block_values, q_indices) must hold for a block exactly when it
    holds for one of its elements, which the max (min) levels give for a
    test that grows (falls) with the value. The search skips, from the widest
    block down, every block in which nothing passes.
    """
    n = len(levels[0])
    pos = start.copy()
    for p in reversed(range(len(levels))):
        width = 1 << p
        q = np.flatnonzero(pos + width <= n)
        skip = ~passes(levels[p][pos[q]], q)
        pos[q[skip]] += width
    return pos


def outcomes(times, values, horizon_count, value_unit, move_step=1, resolve_delay=0.0):
    """The outcome of every sample at every horizon.

    Returns (outcome, forward, resolved_at): outcome int8 (n, H), +1 up, -1
    down, 0 unresolved; forward float64 (n, H), the move v_k - v_i to the
    first sample k past the wait, NaN when there is none; resolved_at int64
    (n, H), the index of the sample that resolves it, n when none does.
    Times must not decrease.
    """
    times = np.asarray(times, dtype=np.int64)
    values = np.asarray(values, dtype=np.float64)
    n = len(values)
    if times.shape != (n,) or values.ndim != 1:
        raise ValueError("times and values must be 1-d arrays of one length")
    if n and np.any(np.diff(times) < 0):
        raise ValueError("time stamps must not decrease")
    # The model's clamps, so the rule matches what it resolves.
    move_step = max(1, int(move_step))
    resolve_delay = float(resolve_delay) if resolve_delay >= 0 else 0.0
    outcome = np.zeros((n, horizon_count), dtype=np.int8)
    forward = np.full((n, horizon_count), np.nan)
    resolved_at = np.full((n, horizon_count), n, dtype=np.int64)
    if n == 0:
        return outcome, forward, resolved_at
    highs = _levels(values, np.maximum)
    lows = _levels(values, np.minimum)
    never = np.full(n, n)
    for h in range(horizon_count):
        wait = float(h + 1) * resolve_delay * 60.0
        m = value_unit * float((h + 1) * move_step)
        # Elapsed whole seconds e pass the wait when e > wait, i.e. e >= floor(wait) + 1.
        if wait < 2.0**40:
            first = np.searchsorted(times, times + (int(math.floor(wait)) + 1), side="left")
        else:
            first = never.copy()
        up_at = _first_passing(highs, first, lambda block, q: block - values[q] > m)
        down_at = _first_passing(lows, first, lambda block, q: values[q] - block > m)
        resolved_at[:, h] = np.minimum(up_at, down_at)
        resolved = resolved_at[:, h] < n
        outcome[resolved, h] = np.where(up_at < down_at, 1, -1)[resolved]
        has_next = first < n
        forward[has_next, h] = values[first[has_next]] - values[has_next]
    return outcome, forward, resolved_at


def scores(outputs, signal="armed"):
    """The score of every sample at every horizon, (n, H): up sum - down sum of
    the armed (or idle) outputs after that sample's update; 0 is no call."""
    up, down = SIGNALS[signal]
    outputs = np.asarray(outputs, dtype=np.float64)
    return outputs[:, :, up] - outputs[:, :, down]


def _ranks(x):
    """Ranks from 0, ties sharing their mean rank."""
    order = np.argsort(x, kind="mergesort")
    ordered = x[order]
    new = np.r_[True, ordered[1:] != ordered[:-1]]
    starts = np.flatnonzero(new)
    ends = np.r_[starts[1:], len(x)]
    ranks = np.empty(len(x))
    ranks[order] = ((starts + ends - 1) / 2.0)[np.cumsum(new) - 1]
    return ranks


def _rank_corr(x, y):
    if len(x) < 2:
        return None
    rx, ry = _ranks(x), _ranks(y)
    rx -= rx.mean()
    ry -= ry.mean()
    denom = math.sqrt(float(np.dot(rx, rx)) * float(np.dot(ry, ry)))
    return float(np.dot(rx, ry)) / denom if denom > 0 else None


def _rate(hits, count):
    return hits / count if count else None


def evaluate(times, values, outputs, value_unit, move_step=1, resolve_delay=0.0,
             learn_fraction=0.5, signal="armed", known_outcomes=None):
    """Metrics per horizon of one replay: a list of dicts keyed by COLUMNS
    (None where a metric is undefined).

    Only samples from int(n x learn_fraction) on are scored. The baselines are
    scored on the model's calls: the sign of the last move (a zero move makes
    no call) and the majority direction of the outcomes resolved within the
    learning part (up on a tie). known_outcomes: what outcomes() gives for
    these arguments, when the caller has it already.
    """
    values = np.asarray(values, dtype=np.float64)
    outputs = np.asarray(outputs, dtype=np.float64)
    n = len(values)
    if outputs.ndim != 3 or outputs.shape[0] != n or outputs.shape[2] != 8:
        raise ValueError("outputs must have the shape (n, H, 8) for n samples")
    if not 0.0 <= learn_fraction < 1.0:
        raise ValueError("learn_fraction must be in 0..1 (1 excluded)")
    horizon_count = outputs.shape[1]
    if known_outcomes is None:
        known_outcomes = outcomes(times, values, horizon_count, value_unit, move_step,
                                  resolve_delay)
    outcome, forward, resolved_at = known_outcomes
    score = scores(outputs, signal)
    start = int(n * learn_fraction)
    last_move = np.sign(np.diff(values, prepend=values[:1]))
    rows = []
    for h in range(horizon_count):
        o, f, s = outcome[start:, h], forward[start:, h], score[start:, h]
        calls = (o != 0) & (s != 0)
        called = np.sign(s[calls])
        # Majority: outcomes of the learning part that resolved before scoring starts.
        known = outcome[:start, h][resolved_at[:start, h] < start]
        majority = None
        if known.size:
            majority = 1 if np.count_nonzero(known > 0) >= np.count_nonzero(known < 0) else -1
        lm = last_move[start:][calls]
        n_calls = int(np.count_nonzero(calls))
        resolved = int(np.count_nonzero(o))
        rows.append({
            "horizon": h + 1,
            "samples": n - start,
            "resolved": resolved,
            "calls": n_calls,
            "coverage": _rate(n_calls, resolved),
            "hit_rate": _rate(int(np.count_nonzero(called == o[calls])), n_calls),
            "mean_move": float(np.mean(called * f[calls])) / value_unit if n_calls else None,
            "rank_corr": _rank_corr(s[calls], f[calls]),
            "last_move_hit_rate": _rate(int(np.count_nonzero((lm != 0) & (lm == o[calls]))),
                                        int(np.count_nonzero(lm))),
            "majority_hit_rate": (_rate(int(np.count_nonzero(o[calls] == majority)), n_calls)
                                  if majority is not None else None),
        })
    return rows


def run_model(times, values, settings):
    """Replays the series through a fresh instance: the outputs (n, H, 8)."""
    s = settings
    with Model(s["value_unit"], s["horizon_count"], s["level_count"], s["pattern_length"],
               filter_window=s["filter_window"]) as model:
        model.set_params(**{name: s[name] for name in PARAMS})
        _, outputs = model.update_many(np.asarray(times, dtype=np.int64),
                                       np.asarray(values, dtype=np.float64), s["filter"])
    return outputs


def evaluate_series(times, values, settings=None, outcome_cache=None, **overrides):
    """Replays a series with the given settings (see SETTINGS) and evaluates it.

    outcome_cache: a dict that keeps the outcomes between calls on the same
    series, since they depend only on the unit, the move step, the delay and
    the horizon count.
    """
    s = normalise_settings(settings, **overrides)
    outputs = run_model(times, values, s)
    known = None
    if outcome_cache is not None:
        key = (s["value_unit"], s["move_step"], s["resolve_delay"], outputs.shape[1])
        if key not in outcome_cache:
            outcome_cache[key] = outcomes(times, values, key[3], *key[:3])
        known = outcome_cache[key]
    return evaluate(times, values, outputs, s["value_unit"], s["move_step"],
                    s["resolve_delay"], s["learn_fraction"], s["signal"], known)


def format_number(value):
    """CSV text of a metric or setting: empty for undefined, shortest
    round-trip text for a float."""
    if value is None:
        return ""
    if isinstance(value, bool):
        return "1" if value else "0"
    if isinstance(value, float):
        return repr(value)
    return str(value)


def write_csv(rows, out, columns=COLUMNS):
    """Writes metric rows (dicts) as CSV to a path or a text stream."""
    if isinstance(out, (str, bytes)) or hasattr(out, "__fspath__"):
        with open(out, "w", newline="") as f:
            return write_csv(rows, f, columns)
    writer = csv.writer(out, lineterminator="\n")
    writer.writerow(columns)
    for row in rows:
        writer.writerow([format_number(row[c]) for c in columns])


def format_table(rows):
    """A plain-text table of metric rows for a terminal."""
    heads = ("horizon", "samples", "resolved", "calls", "coverage", "hit rate",
             "mean move", "rank corr", "last move", "majority")

    def cell(value, column):
        if value is None:
            return "-"
        if column in ("coverage", "hit_rate", "last_move_hit_rate", "majority_hit_rate"):
            return "%.1f%%" % (100 * value)
        if isinstance(value, float):
            return "%.3f" % value
        return str(value)

    table = [heads] + [tuple(cell(r[c], c) for c in COLUMNS) for r in rows]
    widths = [max(len(line[i]) for line in table) for i in range(len(heads))]
    lines = ["  ".join(text.rjust(w) for text, w in zip(line, widths)) for line in table]
    lines.insert(1, "  ".join("-" * w for w in widths))
    return "\n".join(lines)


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


def given_settings(args):
    """The settings given on the command line, by name."""
    return {name: getattr(args, name) for name in SETTINGS if getattr(args, name) is not None}


def plot_evaluation(path, times, values, outputs, rows, settings):
    """Series, score and hits over time per horizon, and hit rates against the
    baselines, into a PNG."""
    from ._plotting import pyplot, time_axis, thin_indices

    plt = pyplot()
    s = settings
    horizon_count = outputs.shape[1]
    outcome, _, _ = outcomes(times, values, horizon_count, s["value_unit"], s["move_step"],
                             s["resolve_delay"])
    score = scores(outputs, s["signal"])
    start = int(len(values) * s["learn_fraction"])
    x = time_axis(times)
    keep = thin_indices(len(values), 4000)
    fig, axes = plt.subplots(2 + horizon_count, 1, figsize=(10, 3 + 2 * horizon_count),
                             gridspec_kw={"height_ratios": [1.5] + [1] * horizon_count + [1.2]})
    axes[0].plot(x[keep], values[keep], color="#222222", linewidth=0.8)
    axes[0].axvspan(x[start], x[-1], color="#1f5fa8", alpha=0.06, label="scored part")
    axes[0].set_ylabel("value")
    axes[0].legend(loc="upper left", fontsize=8, frameon=False)
    axes[0].set_title("Evaluation: %s signal; calls after the first %d%% are scored"
                      % (s["signal"], round(100 * s["learn_fraction"])), loc="left", fontsize=11)
    for h in range(horizon_count):
        ax = axes[1 + h]
        ax.plot(x[keep], score[keep, h], color="#1f5fa8", linewidth=0.7, label="score")
        scored = np.arange(start, len(values))
        calls = scored[(outcome[scored, h] != 0) & (score[scored, h] != 0)]
        hit = np.sign(score[calls, h]) == outcome[calls, h]
        ax.scatter(x[calls[hit]], np.full(hit.sum(), 1.1), s=2, color="#2a9d4b", label="hit")
        ax.scatter(x[calls[~hit]], np.full((~hit).sum(), -1.1), s=2, color="#c0392b",
                   label="miss")
        ax.set_ylim(-1.25, 1.25)
        ax.set_ylabel("horizon %d" % (h + 1))
        ax.grid(alpha=0.3)
        if h == 0:
            ax.legend(loc="lower left", bbox_to_anchor=(0, 1), fontsize=8, ncol=3,
                      frameon=False, borderaxespad=0.1)
    for ax in axes[1:1 + horizon_count]:
        ax.sharex(axes[0])
    bars = axes[-1]
    names = (("hit_rate", "model", "#1f5fa8"), ("last_move_hit_rate", "last move", "#e08a00"),
             ("majority_hit_rate", "majority", "#888888"))
    for k, (column, label, colour) in enumerate(names):
        heights = [r[column] if r[column] is not None else 0.0 for r in rows]
        bars.bar(np.arange(horizon_count) + (k - 1) * 0.27, heights, width=0.27, color=colour,
                 label=label)
    bars.axhline(0.5, color="#444444", linewidth=0.6)
    bars.set_xticks(range(horizon_count), ["horizon %d" % r["horizon"] for r in rows])
    bars.set_ylim(0, 1)
    bars.set_ylabel("hit rate")
    bars.legend(loc="upper right", fontsize=8, ncol=3, frameon=False)
    fig.tight_layout()
    fig.savefig(path, dpi=90)
    plt.close(fig)


def main(argv=None):
    """zodororov-eval SERIES.csv [options]: prints the metrics per horizon."""
    from .series import SeriesError, read_series

    parser = argparse.ArgumentParser(
        prog="zodororov-eval",
        description="Replays a series through one model instance and scores its signals "
                    "against the moves that followed (progressive evaluation).")
    parser.add_argument("series", help="series file, in the input format of zodororov-replay")
    parser.add_argument("--columns", metavar="T,V", help="time and value columns, by number or name")
    parser.add_argument("--out", metavar="FILE.csv", help="also write the metrics as CSV")
    parser.add_argument("--plot", metavar="FILE.png", help="draw series, scores and hit rates")
    add_setting_options(parser)
    args = parser.parse_args(argv)
    try:
        settings = normalise_settings(given_settings(args))
        times, values = read_series(args.series, args.columns)
        outputs = run_model(times, values, settings)
        rows = evaluate(times, values, outputs, settings["value_unit"], settings["move_step"],
                        settings["resolve_delay"], settings["learn_fraction"], settings["signal"])
    except (SeriesError, ValueError, OSError) as error:
        print("zodororov-eval: %s" % error, file=sys.stderr)
        return 1
    print(format_table(rows))
    try:
        if args.out:
            write_csv(rows, args.out)
        if args.plot:
            plot_evaluation(args.plot, times, values, outputs, rows, settings)
    except (OSError, ImportError) as error:
        print("zodororov-eval: %s" % error, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
