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
import os
import sys

import numpy as np

from . import (ARMED_DOWN_SUM, ARMED_UP_SUM, EPSILON, IDLE_DOWN_SUM, IDLE_UP_SUM,
               MAX_FILTER_WINDOW, OUTPUT_COUNT, Model, parameters)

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
    "scored_series",
    "Scored",
    "Records",
    "record_metrics",
    "window_bound",
    "window_rows",
    "window_samples",
    "run_model",
    "normalise_settings",
    "format_table",
    "format_number",
    "write_csv",
    "main",
]

# The evaluation columns, one row per horizon; scripts may rely on them.
# Rates are fractions 0..1; "_low" and "_high" bound a 95% interval; a lead is
# the model's hit rate minus a baseline's on the same calls.
COLUMNS = (
    "horizon",
    "samples",
    "resolved",
    "calls",
    "coverage",
    "up_call_share",
    "hit_rate",
    "hit_rate_low",
    "hit_rate_high",
    "balanced_hit_rate",
    "balanced_hit_rate_low",
    "balanced_hit_rate_high",
    "mean_move",
    "rank_corr",
    "last_move_hit_rate",
    "majority_hit_rate",
    "up_hit_rate",
    "last_move_lead",
    "last_move_lead_low",
    "last_move_lead_high",
    "majority_lead",
    "majority_lead_low",
    "majority_lead_high",
    "up_lead",
    "up_lead_low",
    "up_lead_high",
)

# The metrics that get an interval, and the baselines the model is measured against.
INTERVAL_METRICS = ("hit_rate", "balanced_hit_rate", "last_move_lead", "majority_lead",
                    "up_lead")
BASELINES = ("last_move", "majority", "up")

# The block bootstrap: replicates, the seed that makes a table reproducible,
# and the block length in multiples of the median wait for an outcome (in
# samples), so that the overlapping outcomes of neighbouring samples mostly
# fall into one block.
BOOTSTRAP_COUNT = 1000
BOOTSTRAP_SEED = 19
BLOCK_WAITS = 4

# A ranking counts a row only with this many calls (the default of --min-calls).
MIN_CALLS = 30

# The settings of a run, named as the replay tool's options (without the
# dashes, "_" for "-"), with the tool's defaults, in its order: the sizes of
# Model, the tuning parameters of set_params, then the evaluation's own.
_init = inspect.signature(Model.__init__).parameters
SIZES = {name: _init[name].default for name in
         ("value_unit", "horizon_count", "level_count", "pattern_length", "filter_window")}
PARAMS = {p.name: p.default for p in parameters()}
EVALUATION = {
    "filter": False,  # the Update flag: learn from the running median
    "learn_fraction": 0.5,  # only samples after this fraction of the series are scored
    "signal": "armed",  # which balance is the score: "armed" or "idle"
    # Above 0: the value unit is this multiple of the median absolute move of
    # the series' learning part (value_unit is then not used).
    "value_unit_relative": 0.0,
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
    if out["filter_window"] > MAX_FILTER_WINDOW:  # the replay tool's limit
        raise ValueError("setting filter_window: %d is above %d: the median filter would need "
                         "gigabytes for its first sample" % (out["filter_window"],
                                                              MAX_FILTER_WINDOW))
    if not 0.0 <= out["value_unit_relative"] < math.inf:
        raise ValueError("setting value_unit_relative must be 0 (off) or more, got %r"
                         % out["value_unit_relative"])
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


# Scoring windows ------------------------------------------------------------


def window_bound(times, bound, default):
    """The sample index of a window bound: a fraction 0..1 of the series
    (floor(n x F)), or a time in seconds or a date text (the first sample at
    or after it). None gives default."""
    n = len(times)
    if bound is None:
        return default
    if isinstance(bound, str):
        from .series import parse_time

        text = bound.strip()
        try:
            bound = float(text)
        except ValueError:
            bound = parse_time(text)  # raises ValueError with the reason
        else:
            if not 0.0 <= bound <= 1.0:
                if not bound.is_integer():
                    raise ValueError("a window bound is a fraction 0..1 or a time, got %r"
                                     % text)
                bound = int(bound)
    if isinstance(bound, float) and 0.0 <= bound <= 1.0:
        return int(n * bound)
    if isinstance(bound, (int, np.integer)) and not isinstance(bound, bool):
        if 0 <= bound <= 1:
            return int(n * bound)
        return int(np.searchsorted(np.asarray(times, dtype=np.int64), bound, side="left"))
    raise ValueError("a window bound is a fraction 0..1 or a time, got %r" % (bound,))


class Scored(object):
    """What every window of one replay is scored from: the outcomes, the
    scores and the last moves of all samples at every horizon."""

    def __init__(self, times, values, outputs, value_unit, move_step=1, resolve_delay=0.0,
                 signal="armed", known_outcomes=None):
        values = np.asarray(values, dtype=np.float64)
        outputs = np.asarray(outputs, dtype=np.float64)
        n = len(values)
        if outputs.ndim != 3 or outputs.shape[0] != n or outputs.shape[2] != OUTPUT_COUNT:
            raise ValueError("outputs must have the shape (n, H, %d) for n samples"
                             % OUTPUT_COUNT)
        self.n, self.horizon_count, self.value_unit = n, outputs.shape[1], value_unit
        self.times = np.asarray(times, dtype=np.int64)
        if known_outcomes is None:
            known_outcomes = outcomes(times, values, self.horizon_count, value_unit,
                                      move_step, resolve_delay)
        self.outcome, self.forward, self.resolved_at = known_outcomes
        self.score = scores(outputs, signal)
        # The sign of the last move that was not zero (0 before the first one).
        move = np.sign(np.diff(values, prepend=values[:1]))
        seen = np.maximum.accumulate(np.where(move != 0, np.arange(n), -1))
        self.last_move = np.where(seen >= 0, move[np.maximum(seen, 0)], 0.0)

    def counted(self, h, start, end):
        """Indices in start..end-1 whose outcome at horizon h is known by the
        window's end (resolved by a sample before `end`)."""
        at = self.resolved_at[start:end, h]
        return start + np.flatnonzero((self.outcome[start:end, h] != 0) & (at < end))

    def learned(self, h, start):
        """The baselines' directions learned from the outcomes known before
        `start`: the majority (+1 up on a tie, None without outcomes) and the
        sign of the last move (+1 follow it, -1 reverse it: when it was wrong
        more often than right)."""
        known = self.counted(h, 0, start)
        o = self.outcome[known, h]
        majority = None
        if known.size:
            majority = 1 if np.count_nonzero(o > 0) >= np.count_nonzero(o < 0) else -1
        lm = self.last_move[known]
        right = np.count_nonzero(lm == o)
        wrong = np.count_nonzero(lm == -o)
        return majority, (-1 if wrong > right else 1)

    def records(self, h, start, end):
        """The samples of one window at horizon h that the metrics count."""
        idx = self.counted(h, start, end)
        majority, follow = self.learned(h, start)
        s = self.score[idx, h]
        o = self.outcome[idx, h]
        calls = s != 0
        flags = (calls * CALL) | ((o > 0) * OUT_UP) | ((s > 0) * CALL_UP) \
            | ((follow * self.last_move[idx] > 0) * LAST_UP) \
            | ((self.last_move[idx] != 0) * LAST_CALLS)
        waits = self.resolved_at[idx, h] - idx
        return Records(idx - start, flags.astype(np.uint8), majority, end - start,
                       float(np.median(waits)) if idx.size else 0.0)


# Flags of a counted sample.
CALL, OUT_UP, CALL_UP, LAST_UP, LAST_CALLS = 1, 2, 4, 8, 16


class Records(object):
    """The counted samples of a window: their positions in it, their flags,
    the learned majority (+1, -1 or None), the window's length in samples and
    the median wait for an outcome in samples."""

    def __init__(self, positions, flags, majority, length, wait):
        self.positions, self.flags, self.majority = positions, flags, majority
        self.length, self.wait = length, wait

    def calls(self):
        return int(np.count_nonzero(self.flags & CALL))


# Per sample of a window, what a call adds to each total.
_TOTALS = ("calls", "hits", "ups", "up_hits", "up_calls", "last_hits", "majority_hits")


def _contributions(records):
    """(length, len(_TOTALS)) counts per sample of the window."""
    f = records.flags.astype(np.int64)
    call = (f & CALL) != 0
    out_up = (f & OUT_UP) != 0
    call_up = (f & CALL_UP) != 0
    last_up = (f & LAST_UP) != 0
    last_calls = (f & LAST_CALLS) != 0
    hit = call & (call_up == out_up)
    if records.majority is None:
        majority_hit = np.zeros_like(call)
    else:
        majority_hit = call & (out_up == (records.majority > 0))
    parts = np.zeros((records.length, len(_TOTALS)), dtype=np.int64)
    columns = (call, hit, call & out_up, hit & out_up, call & call_up,
               call & last_calls & (last_up == out_up), majority_hit)
    for k, column in enumerate(columns):
        parts[records.positions, k] = column
    return parts


def _stats(totals, majority_known):
    """The rates of totals (..., len(_TOTALS)): NaN where undefined."""
    t = np.asarray(totals, dtype=np.float64)
    calls, hits, ups, up_hits, up_calls, last_hits, majority_hits = np.moveaxis(t, -1, 0)
    with np.errstate(invalid="ignore", divide="ignore"):
        hit = hits / calls
        downs = calls - ups
        balanced = np.where((ups > 0) & (downs > 0),
                            0.5 * (up_hits / ups + (hits - up_hits) / downs), np.nan)
        last = last_hits / calls
        majority = majority_hits / calls if majority_known else np.full_like(hit, np.nan)
        up = ups / calls
        return {
            "up_call_share": up_calls / calls,
            "hit_rate": hit,
            "balanced_hit_rate": balanced,
            "last_move_hit_rate": last,
            "majority_hit_rate": majority,
            "up_hit_rate": up,
            "last_move_lead": hit - last,
            "majority_lead": hit - majority,
            "up_lead": hit - up,
        }


def block_length(wait, length):
    """The bootstrap's block length in samples for a median wait."""
    return int(min(max(1, length), max(1, math.ceil(BLOCK_WAITS * wait))))


def bootstrap_intervals(parts, block, majority_known, count=BOOTSTRAP_COUNT,
                        seed=BOOTSTRAP_SEED):
    """95% intervals of the INTERVAL_METRICS from a moving-block bootstrap
    of the per-sample counts `parts` (samples in time order): each replicate
    joins ceil(length / block) blocks drawn with replacement. Returns
    {metric: (low, high)}, None where fewer than half the replicates define it."""
    length = len(parts)
    if length == 0:
        return {m: None for m in INTERVAL_METRICS}
    cum = np.vstack([np.zeros((1, parts.shape[1]), dtype=np.int64), np.cumsum(parts, axis=0)])
    sums = cum[block:] - cum[:-block]  # the block starting at each sample
    blocks = -(-length // block)
    rng = np.random.default_rng(seed)
    chunk = max(1, 2000000 // blocks)
    totals = []
    for done in range(0, count, chunk):
        starts = rng.integers(0, len(sums), size=(min(chunk, count - done), blocks))
        totals.append(sums[starts].sum(axis=1))
    stats = _stats(np.vstack(totals), majority_known)
    out = {}
    for m in INTERVAL_METRICS:
        x = stats[m][np.isfinite(stats[m])]
        out[m] = (tuple(float(q) for q in np.percentile(x, [2.5, 97.5]))
                  if 2 * len(x) >= count else None)
    return out


def _number(x):
    return None if x is None or not np.isfinite(x) else float(x)


def record_metrics(records, intervals=True, seed=BOOTSTRAP_SEED):
    """The rates of one window's (or a pooled set of windows') records, keyed
    by COLUMNS (the counts and the rates, with intervals if asked)."""
    if isinstance(records, Records):
        records = [records]
    parts = np.vstack([_contributions(r) for r in records]) if records \
        else np.zeros((0, len(_TOTALS)), dtype=np.int64)
    majority_known = all(r.majority is not None for r in records)
    stats = _stats(parts.sum(axis=0), majority_known)
    row = {m: _number(v) for m, v in stats.items()}
    row["calls"] = int(parts[:, 0].sum())
    wait = max((r.wait for r in records), default=0.0)
    found = bootstrap_intervals(parts, block_length(wait, len(parts)), majority_known,
                                seed=seed) if intervals and row["calls"] else {}
    for m in INTERVAL_METRICS:
        low_high = found.get(m)
        row[m + "_low"], row[m + "_high"] = low_high if low_high else (None, None)
    return row


def _rate(hits, count):
    return hits / count if count else None


def window_rows(scored, start, end, intervals=True, seed=BOOTSTRAP_SEED):
    """Metrics per horizon of the samples start..end-1 of a replay: a list of
    dicts keyed by COLUMNS (None where a metric is undefined)."""
    rows = []
    for h in range(scored.horizon_count):
        records = scored.records(h, start, end)
        row = record_metrics(records, intervals, seed)
        idx = start + records.positions[(records.flags & CALL) != 0]
        s, f = scored.score[idx, h], scored.forward[idx, h]
        called = np.sign(s)
        row.update({
            "horizon": h + 1,
            "samples": end - start,
            "resolved": len(records.positions),
            "coverage": _rate(row["calls"], len(records.positions)),
            "mean_move": float(np.mean(called * f)) / scored.value_unit if idx.size else None,
            "rank_corr": _rank_corr(s, f),
        })
        rows.append({c: row[c] for c in COLUMNS})
    return rows


def window_samples(scored, start, end):
    """Per sample of the window and horizon, what --samples exports: dicts of
    SAMPLE_COLUMNS (outcome 0 when it is not known by the window's end)."""
    out = []
    for h in range(scored.horizon_count):
        majority, follow = scored.learned(h, start)
        counted = np.zeros(end - start, dtype=bool)
        counted[scored.counted(h, start, end) - start] = True
        for k, i in enumerate(range(start, end)):
            s = scored.score[i, h]
            out.append({
                "horizon": h + 1,
                "time": int(scored.times[i]),
                "score": float(s),
                "call": int(np.sign(s)),
                "outcome": int(scored.outcome[i, h]) if counted[k] else 0,
                "forward_move": _number(scored.forward[i, h]),
                "last_move_call": int(follow * scored.last_move[i]),
                "majority_call": majority if majority is not None else 0,
                "up_call": 1,
            })
    return out


SAMPLE_COLUMNS = ("horizon", "time", "score", "call", "outcome", "forward_move",
                  "last_move_call", "majority_call", "up_call")


def evaluate(times, values, outputs, value_unit, move_step=1, resolve_delay=0.0,
             learn_fraction=0.5, signal="armed", known_outcomes=None, score_from=None,
             score_to=None, intervals=True, seed=BOOTSTRAP_SEED):
    """Metrics per horizon of one replay: a list of dicts keyed by COLUMNS
    (None where a metric is undefined).

    The scored window runs from score_from (default learn_fraction) to
    score_to (default the end), each a fraction of the series (the sample
    floor(n x F)) or a time; a sample counts when its outcome is known before
    the window ends. The baselines are learned on the outcomes known before
    the window starts and scored on the model's calls: the sign of the last
    move that was not zero, followed or reversed, whichever was right more
    often (followed on a tie); the majority direction (up on a tie); always
    up. known_outcomes: what outcomes() gives for these arguments, when the
    caller has it already.
    """
    if not 0.0 <= learn_fraction < 1.0:
        raise ValueError("learn_fraction must be in 0..1 (1 excluded)")
    scored = Scored(times, values, outputs, value_unit, move_step, resolve_delay, signal,
                    known_outcomes)
    start = window_bound(scored.times, score_from, int(scored.n * learn_fraction))
    end = window_bound(scored.times, score_to, scored.n)
    if not 0 <= start < end <= scored.n:
        raise ValueError("the scoring window is empty (samples %d to %d of %d)"
                         % (start, end, scored.n))
    return window_rows(scored, start, end, intervals, seed)


def resolve_unit(values, settings):
    """The settings with value_unit in the series' own terms when
    value_unit_relative is on: that multiple of the median absolute move of
    the learning part (of the non-zero moves, when most moves are 0)."""
    relative = settings["value_unit_relative"]
    if not relative > 0:
        return settings
    values = np.asarray(values, dtype=np.float64)
    learn = values[:max(2, int(len(values) * settings["learn_fraction"]))]
    moves = np.abs(np.diff(learn))
    typical = float(np.median(moves)) if moves.size else 0.0
    if not typical > EPSILON and np.any(moves > EPSILON):
        typical = float(np.median(moves[moves > EPSILON]))
    unit = relative * typical
    if not unit > EPSILON:
        raise ValueError("value_unit_relative: the learning part of the series does not move, "
                         "so it gives no unit: give value_unit")
    return dict(settings, value_unit=unit)


def run_model(times, values, settings):
    """Replays the series through a fresh instance: the outputs (n, H, 8)."""
    s = settings
    with Model(s["value_unit"], horizon_count=s["horizon_count"], level_count=s["level_count"],
               pattern_length=s["pattern_length"], filter_window=s["filter_window"]) as model:
        model.set_params(**{name: s[name] for name in PARAMS})
        _, outputs = model.update_many(np.asarray(times, dtype=np.int64),
                                       np.asarray(values, dtype=np.float64), s["filter"])
    return outputs


def scored_series(times, values, settings=None, outcome_cache=None):
    """Replays a series with the given settings (see SETTINGS): (Scored, the
    settings with their defaults filled in), for scoring any window of it.

    outcome_cache: a dict that keeps the outcomes between calls on the same
    series, since they depend only on the unit, the move step, the delay and
    the horizon count.
    """
    s = resolve_unit(values, normalise_settings(settings))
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
    if not 0 <= start < end <= scored.n:
        raise ValueError("the scoring window is empty (samples %d to %d of %d)"
                         % (start, end, scored.n))
    return window_rows(scored, start, end)


def _file_keys(path):
    """What names one file: its real path, and its device and inode when it
    exists (which hard links share)."""
    try:
        st = os.stat(path)
        inode = (st.st_dev, st.st_ino)
    except OSError:
        inode = None
    return os.path.realpath(path), inode


def refuse_aliases(writes, reads=()):
    """Raises ValueError when a file a run writes is, through any link, a file
    it reads or another file it writes. writes, reads: (what, path) pairs."""
    known = [("%s %s" % (what, path), _file_keys(path)) for what, path in reads]
    for what, path in writes:
        real, inode = _file_keys(path)
        for other, (other_real, other_inode) in known:
            if real == other_real or (inode is not None and inode == other_inode):
                raise ValueError("%s %s is the same file as %s: give another file"
                                 % (what, path, other))
        known.append(("%s %s" % (what, path), (real, inode)))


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


def percent(value):
    return "-" if value is None else "%.1f%%" % (100 * value)


def with_interval(row, metric, points=False):
    """A metric with its interval for a terminal: "55.2% [51.0, 59.3]"."""
    value, low, high = row.get(metric), row.get(metric + "_low"), row.get(metric + "_high")
    if value is None:
        return "-"
    scale, sign = (100, "%+.1f") if points else (100, "%.1f")
    text = (sign % (scale * value)) + ("" if points else "%")
    if low is not None and high is not None:
        text += " [%s, %s]" % (sign % (scale * low), sign % (scale * high))
    return text


TABLE_HEADS = (("horizon", "horizon"), ("calls", "calls"), ("up_call_share", "up calls"),
               ("balanced_hit_rate", "balanced hit rate [95%]"),
               ("hit_rate", "hit rate [95%]"), ("last_move_hit_rate", "last move"),
               ("majority_hit_rate", "majority"), ("up_hit_rate", "always up"),
               ("majority_lead", "lead on majority, points"), ("mean_move", "mean move"))


def format_table(rows, heads=TABLE_HEADS):
    """A plain-text table of metric rows for a terminal."""
    def cell(row, column):
        value = row.get(column)
        if column in INTERVAL_METRICS:
            return with_interval(row, column, points=column.endswith("_lead"))
        if value is None or value == "":
            return "-"
        if column in ("coverage", "up_call_share", "last_move_hit_rate",
                      "majority_hit_rate", "up_hit_rate"):
            return percent(float(value))
        if isinstance(value, float):
            return "%.3f" % value
        return str(value)

    table = [tuple(h for _, h in heads)] + [tuple(cell(r, c) for c, _ in heads) for r in rows]
    widths = [max(len(line[i]) for line in table) for i in range(len(heads))]
    lines = ["  ".join(text.rjust(w) for text, w in zip(line, widths)) for line in table]
    lines.insert(1, "  ".join("-" * w for w in widths))
    return "\n".join(lines)


def nothing_resolved_warnings(times, rows, settings):
    """Why no sample could be scored, in words (an empty list when some were)."""
    if any(r["calls"] for r in rows):
        return []
    notes = ["no scored sample has both a call and an outcome: every metric is empty"]
    span = float(times[-1] - times[0]) if len(times) else 0.0
    wait = settings["resolve_delay"] * 60.0
    if span <= wait:
        notes.append("the wait for an outcome (--resolve-delay %g minutes at horizon 1) is "
                     "longer than the series' span of %g minutes" % (
                         settings["resolve_delay"], span / 60.0))
    if len(times) > 1 and np.all(np.diff(times) == 1):
        notes.append("the time stamps go up by 1 second a sample: if they are row numbers, "
                     "give real times (or a --resolve-delay of 0)")
    return notes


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


def plot_evaluation(path, scored, start, end, values, rows, settings):
    """Series, score and hits over time per horizon, and the hit rates with
    their intervals against the baselines (lines), into a PNG."""
    from ._plotting import pyplot, time_axis, thin_indices

    plt = pyplot()
    s = settings
    horizon_count = scored.horizon_count
    x = time_axis(scored.times)
    keep = thin_indices(len(values), 4000)
    fig, axes = plt.subplots(2 + horizon_count, 1, figsize=(10, 3 + 2 * horizon_count),
                             gridspec_kw={"height_ratios": [1.5] + [1] * horizon_count + [1.2]})
    axes[0].plot(x[keep], values[keep], color="#222222", linewidth=0.8)
    axes[0].axvspan(x[start], x[end - 1], color="#1f5fa8", alpha=0.06, label="scored part")
    axes[0].set_ylabel("value")
    axes[0].legend(loc="upper left", fontsize=8, frameon=False)
    axes[0].set_title("Evaluation: %s signal; samples %d to %d of %d are scored"
                      % (s["signal"], start + 1, end, len(values)), loc="left", fontsize=11)
    for h in range(horizon_count):
        ax = axes[1 + h]
        ax.plot(x[keep], scored.score[keep, h], color="#1f5fa8", linewidth=0.7, label="score")
        counted = scored.counted(h, start, end)
        calls = counted[scored.score[counted, h] != 0]
        hit = np.sign(scored.score[calls, h]) == scored.outcome[calls, h]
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
    at = np.arange(horizon_count)
    for k, (metric, label, colour) in enumerate((("hit_rate", "hit rate", "#1f5fa8"),
                                                 ("balanced_hit_rate", "balanced", "#2a9d4b"))):
        heights = np.array([r[metric] if r[metric] is not None else np.nan for r in rows])
        low = np.array([r[metric + "_low"] if r[metric + "_low"] is not None else np.nan
                        for r in rows])
        high = np.array([r[metric + "_high"] if r[metric + "_high"] is not None else np.nan
                         for r in rows])
        bars.bar(at + (k - 0.5) * 0.35, np.nan_to_num(heights), width=0.35, color=colour,
                 label=label, yerr=np.nan_to_num([heights - low, high - heights]), capsize=3)
    for column, label, colour in (("last_move_hit_rate", "last move", "#e08a00"),
                                  ("majority_hit_rate", "majority", "#888888"),
                                  ("up_hit_rate", "always up", "#8e44ad")):
        for j, r in enumerate(rows):
            if r[column] is not None:
                bars.hlines(r[column], j - 0.4, j + 0.4, color=colour, linewidth=1.5,
                            label=label if j == 0 else None)
    bars.axhline(0.5, color="#444444", linewidth=0.6, linestyle=":")
    bars.set_xticks(at, ["horizon %d" % r["horizon"] for r in rows])
    bars.set_ylim(0, 1)
    bars.set_ylabel("rate (bars: 95%)")
    bars.legend(loc="upper right", fontsize=8, ncol=5, frameon=False)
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
    parser.add_argument("--score-from", metavar="F", help="score from this fraction of the "
                        "series or this time (default: --learn-fraction)")
    parser.add_argument("--score-to", metavar="G", help="score up to this fraction or time, "
                        "itself excluded (default: the end)")
    parser.add_argument("--out", metavar="FILE.csv", help="also write the metrics as CSV")
    parser.add_argument("--samples", metavar="FILE.csv", help="write every scored sample: "
                        "time, score, call, outcome, forward move, the baselines' calls")
    parser.add_argument("--plot", metavar="FILE.png", help="draw series, scores and hit rates")
    add_setting_options(parser)
    args = parser.parse_args(argv)
    try:
        refuse_aliases([(flag, path) for flag, path in (("--out", args.out),
                                                        ("--samples", args.samples),
                                                        ("--plot", args.plot)) if path],
                       [("the series", args.series)])
        times, values = read_series(args.series, args.columns, increasing=True)
        settings = resolve_unit(values, normalise_settings(given_settings(args)))
        outputs = run_model(times, values, settings)
        scored = Scored(times, values, outputs, settings["value_unit"], settings["move_step"],
                        settings["resolve_delay"], settings["signal"])
        start = window_bound(times, args.score_from, int(len(times) * settings["learn_fraction"]))
        end = window_bound(times, args.score_to, len(times))
        if not 0 <= start < end <= len(times):
            raise ValueError("the scoring window is empty (samples %d to %d of %d)"
                             % (start, end, len(times)))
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


if __name__ == "__main__":
    sys.exit(main())
