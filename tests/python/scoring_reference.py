"""The scoring as it was first written in NumPy, kept as the recomputation
that the compiled scoring (zodororov._native's ScorePlan, Scorer,
record_totals and replicate_totals) is checked against: the same figures from
the outputs of one replay. The rates' formulas and the intervals' tails are
the package's own (they are not compiled)."""

import math

import numpy as np

from zodororov import OUTPUT_COUNT
from zodororov.tuning.scoring import BASELINES, BLOCK_WAITS, BOOTSTRAP_COUNT, BOOTSTRAP_SEED, \
    COLUMNS, INTERVAL_METRICS, expanded_tail
from zodororov.tuning.settings import SIGNALS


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
        best = np.fmax(np.fmax(last, up), majority)  # an unknown majority is left out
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
            "best_baseline_lead": hit - best,
        }


def block_length(wait, length):
    """The bootstrap's block length in samples for a median wait."""
    return int(min(max(1, length), max(1, math.ceil(BLOCK_WAITS * wait))))


def replicate_totals(parts, block, count=BOOTSTRAP_COUNT, seed=BOOTSTRAP_SEED):
    """The totals of `count` moving-block bootstrap replicates of the
    per-sample counts `parts` (samples in time order), (count, columns):
    each replicate is as long as the window, whole blocks drawn with
    replacement and one shorter block where the length is no multiple of
    the block, so that no replicate is shorter (wider) or longer (narrower)
    than what it stands for."""
    length = len(parts)
    cum = np.vstack([np.zeros((1, parts.shape[1]), dtype=np.int64), np.cumsum(parts, axis=0)])
    whole = -(-length // block) - 1  # whole blocks before the last one
    rest = length - whole * block  # 1..block samples in the last one
    sums = cum[block:] - cum[:-block]  # the block starting at each sample
    tails = cum[rest:] - cum[:-rest]  # the last block starting at each sample
    rng = np.random.default_rng(seed)
    chunk = max(1, 2000000 // (whole + 1))
    totals = []
    for done in range(0, count, chunk):
        size = min(chunk, count - done)
        starts = rng.integers(0, len(sums), size=(size, whole))
        ends = rng.integers(0, len(tails), size=size)
        totals.append(sums[starts].sum(axis=1) + tails[ends])
    return np.vstack(totals)


def bootstrap_intervals(parts, block, majority_known, count=BOOTSTRAP_COUNT,
                        seed=BOOTSTRAP_SEED):
    """95% intervals of the INTERVAL_METRICS and of the lead over the best
    baseline from a moving-block bootstrap (replicate_totals): the leads
    are paired, each replicate's hits against the baselines' on the same
    samples. Returns {metric: (low, high)}, None where fewer than half the
    replicates define it."""
    if len(parts) == 0:
        return {m: None for m in INTERVAL_METRICS + ("best_baseline_lead",)}
    stats = _stats(replicate_totals(parts, block, count, seed), majority_known)
    tail = expanded_tail(len(parts) / block)
    out = {}
    for m in INTERVAL_METRICS + ("best_baseline_lead",):
        x = stats[m][np.isfinite(stats[m])]
        out[m] = (tuple(float(q) for q in np.percentile(x, [100 * tail, 100 * (1 - tail)]))
                  if 2 * len(x) >= count else None)
    return out


def _number(x):
    return None if x is None or not np.isfinite(x) else float(x)


def record_metrics(records, intervals=True, seed=BOOTSTRAP_SEED):
    """The rates of one window's (or a pooled set of windows') records, keyed
    by COLUMNS (the counts and the rates, with intervals if asked), with the
    lead over the best baseline (best_baseline_lead, its interval, and
    best_baseline: the one with the highest hit rate on these calls)."""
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
    for m in INTERVAL_METRICS + ("best_baseline_lead",):
        low_high = found.get(m)
        row[m + "_low"], row[m + "_high"] = low_high if low_high else (None, None)
    rates = {b: row[b + "_hit_rate"] for b in BASELINES if row[b + "_hit_rate"] is not None}
    row["best_baseline"] = max(rates, key=rates.get) if rates else None  # the first on a tie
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
