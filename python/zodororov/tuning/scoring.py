"""The numbers of an evaluation: each sample's outcome by the model's own
resolution rule, its score, the baselines, and the rates of a window with
their block-bootstrap intervals. Everything the tables and the verdicts say
is computed here, from the outputs of one replay."""

import functools
import math

import numpy as np

from .. import OUTPUT_COUNT, _native
from .settings import SIGNALS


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


def outcomes(times, values, horizon_count, value_unit, move_step=1, resolve_delay=0.0):
    """The outcome of every sample at every horizon.

    Returns (outcome, forward, resolved_at): outcome int8 (n, H), +1 up, -1
    down, 0 unresolved; forward float64 (n, H), the move v_k - v_i to the
    first sample k past the wait, NaN when there is none; resolved_at int64
    (n, H), the index of the sample that resolves it, n when none does.
    Times must not decrease. (Compiled: a search over a tree of the values'
    maxima and minima, in memory of a few values a sample.)
    """
    times = np.asarray(times, dtype=np.int64)
    values = np.asarray(values, dtype=np.float64)
    n = len(values)
    if times.shape != (n,) or values.ndim != 1:
        raise ValueError("times and values must be 1-d arrays of one length")
    return _native.outcomes(times, values, int(horizon_count), float(value_unit),
                            max(1, int(move_step)), float(resolve_delay))


def scores(outputs, signal="armed"):
    """The score of every sample at every horizon, (n, H): up sum - down sum of
    the armed (or idle) outputs after that sample's update; 0 is no call."""
    up, down = SIGNALS[signal]
    return _native.scores(np.asarray(outputs, dtype=np.float64), up, down)


def window_bound(times, bound, default):
    """The sample index of a window bound: a fraction 0..1 of the series
    (floor(n x F)), or a time in seconds or a date text (the first sample at
    or after it). None gives default."""
    n = len(times)
    if bound is None:
        return default
    if isinstance(bound, str):
        from ..series import parse_time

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


# Flags of a counted sample.
CALL, OUT_UP, CALL_UP, LAST_UP, LAST_CALLS = (_native.CALL, _native.OUT_UP, _native.CALL_UP,
                                              _native.LAST_UP, _native.LAST_CALLS)


@functools.lru_cache(maxsize=None)
def seed_state(seed):
    """The state of NumPy's default_rng(seed), as the compiled bootstrap takes
    it: its draws are that generator's integers, call after call."""
    state = np.random.default_rng(seed).bit_generator.state
    word = (1 << 64) - 1
    s, inc = state["state"]["state"], state["state"]["inc"]
    return (s >> 64, s & word, inc >> 64, inc & word, bool(state["has_uint32"]),
            int(state["uinteger"]))


def score_plan(values, known_outcomes, windows):
    """The compiled plan of the windows [(start, end), ...] of a series from its
    outcomes (what outcomes() gives): which samples each counts at each
    horizon and the baselines learned before it. A plan serves every replay
    of the series with the same outcomes."""
    outcome, forward, resolved_at = known_outcomes
    return _native.ScorePlan(np.asarray(values, dtype=np.float64), outcome, resolved_at, forward,
                             [(int(a), int(b)) for a, b in windows])


def scorer(plan, settings, intervals, seed=BOOTSTRAP_SEED):
    """A compiled scorer of a plan's windows for a replay with these settings;
    intervals: per window, whether it gets the bootstrap (its blocks from the
    window's median wait at each horizon)."""
    up, down = SIGNALS[settings["signal"]]
    blocks = []
    for w, want in enumerate(intervals):
        length = plan.length(w)
        blocks += [block_length(plan.wait(w, h), length) if want else 0
                   for h in range(plan.horizon_count)]
    return _native.Scorer(plan, up, down, settings["value_unit"], blocks, BOOTSTRAP_COUNT,
                          seed_state(seed))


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
        self.signal, self.values = signal, values
        self.times = np.asarray(times, dtype=np.int64)
        if known_outcomes is None:
            known_outcomes = outcomes(times, values, self.horizon_count, value_unit,
                                      move_step, resolve_delay)
        self.known = known_outcomes
        self.outcome, self.forward, self.resolved_at = known_outcomes
        self.score = scores(outputs, signal)
        self.last_move = _native.last_moves(values)

    def scorer(self, start, end, intervals=True, seed=BOOTSTRAP_SEED):
        """The window start..end-1 scored (a compiled Scorer of one window)."""
        if not 0 <= start < end <= self.n:
            raise ValueError("the scoring window is empty (samples %d to %d of %d)"
                             % (start, end, self.n))
        plan = score_plan(self.values, self.known, [(start, end)])
        found = scorer(plan, {"signal": self.signal, "value_unit": self.value_unit}, [intervals],
                       seed)
        found.score(self.score)
        return found

    def counted(self, h, start, end):
        """Indices in start..end-1 whose outcome at horizon h is known by the
        window's end (resolved by a sample before `end`)."""
        return score_plan(self.values, self.known, [(start, end)]).counted(0, h)

    def learned(self, h, start, end):
        """The baselines' directions learned from the outcomes known before
        `start`: the majority (+1 up on a tie, None without outcomes) and the
        sign of the last move (+1 follow it, -1 reverse it: when it was wrong
        more often than right)."""
        return score_plan(self.values, self.known, [(start, end)]).learned(0, h)

    def records(self, h, start, end):
        """The samples of one window at horizon h that the metrics count."""
        return Records(*self.scorer(start, end, intervals=False).records(0, h))


class Records(object):
    """The counted samples of a window: their positions in it, their flags,
    the learned majority (+1, -1 or None), the window's length in samples and
    the median wait for an outcome in samples."""

    def __init__(self, positions, flags, majority, length, wait):
        self.positions, self.flags, self.majority = positions, flags, majority
        self.length, self.wait = length, wait

    def calls(self):
        return int(np.count_nonzero(self.flags & CALL))

    def native(self):
        return (self.positions, self.flags, self.majority, self.length, self.wait)


# Per sample of a window, what a call adds to each total.
_TOTALS = ("calls", "hits", "ups", "up_hits", "up_calls", "last_hits", "majority_hits")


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
        majority = np.where(majority_known, majority_hits / calls, np.nan)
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


def _t_quantile(p, dof):
    """The p quantile of Student's t with dof degrees of freedom (p > 0.5):
    the normal quantile with its Cornish-Fisher terms, within 1% of the
    table's values from 3 degrees of freedom on (3% short at 2)."""
    lo, hi = 0.0, 10.0
    for _ in range(60):  # the normal quantile, by bisection of its CDF
        mid = 0.5 * (lo + hi)
        lo, hi = (mid, hi) if 0.5 * (1 + math.erf(mid / math.sqrt(2))) < p else (lo, mid)
    z = 0.5 * (lo + hi)
    return z + (z**3 + z) / (4 * dof) + (5 * z**5 + 16 * z**3 + 3 * z) / (96 * dof**2) + \
        (3 * z**7 + 19 * z**5 + 17 * z**3 - 15 * z) / (384 * dof**3)


def expanded_tail(blocks, level=0.95):
    """The tail share each side of a percentile interval that keeps `level`
    with this many blocks in a window: a percentile interval of few blocks
    is too narrow (it is a normal one with the spread of n, not n - 1, and
    no t), so its tails are cut at 2 Phi(-sqrt(k / (k - 1)) t(k - 1)) / 2
    instead of (1 - level) / 2: the expanded percentile interval. With many
    blocks it is the plain one."""
    k = max(blocks, 1.5)
    z = math.sqrt(k / (k - 1)) * _t_quantile(0.5 + level / 2, k - 1)
    return 0.5 * (1 - math.erf(z / math.sqrt(2)))


def block_length(wait, length):
    """The bootstrap's block length in samples for a median wait."""
    return int(min(max(1, length), max(1, math.ceil(BLOCK_WAITS * wait))))


def replicate_totals(records, block, count=BOOTSTRAP_COUNT, seed=BOOTSTRAP_SEED):
    """The totals of `count` moving-block bootstrap replicates of the records
    (a Records or a list of them, their windows joined in time order),
    (count, len(_TOTALS)): each replicate is as long as the windows, whole
    blocks drawn with replacement and one shorter block where the length is
    no multiple of the block, so that no replicate is shorter (wider) or
    longer (narrower) than what it stands for. The draws are those of
    NumPy's default_rng(seed).integers, a chunk of replicates' whole blocks
    at a time and then their last blocks (compiled)."""
    if isinstance(records, Records):
        records = [records]
    return _native.replicate_totals([r.native() for r in records], int(block), int(count),
                                    seed_state(seed))


def bootstrap_intervals(replicates, blocks, majority_known, count=BOOTSTRAP_COUNT):
    """95% intervals of the INTERVAL_METRICS and of the lead over the best
    baseline from the totals of bootstrap replicates (replicate_totals) of
    a window of `blocks` blocks: the leads are paired, each replicate's hits
    against the baselines' on the same samples. Returns {metric: (low,
    high)}, None where fewer than half the replicates define it."""
    stats = _stats(replicates, majority_known)
    tail = expanded_tail(blocks)
    names = INTERVAL_METRICS + ("best_baseline_lead",)
    every = np.stack([stats[m] for m in names])
    if np.isfinite(every).all():  # most windows: all rates at once, row by row the same
        low, high = np.percentile(every, [100 * tail, 100 * (1 - tail)], axis=1)
        return {m: (float(low[k]), float(high[k])) for k, m in enumerate(names)}
    out = {}
    for m in names:
        x = stats[m][np.isfinite(stats[m])]
        out[m] = (tuple(float(q) for q in np.percentile(x, [100 * tail, 100 * (1 - tail)]))
                  if 2 * len(x) >= count else None)
    return out


def _number(x):
    return None if x is None or not np.isfinite(x) else float(x)


def metrics_rows(totals, majority_known, boots):
    """The rates of windows' (or pooled windows') totals, one row each keyed
    by COLUMNS (the counts and the rates, with intervals where boots[k] is
    (the replicates' totals, the window's count of blocks)), with the lead
    over the best baseline (best_baseline_lead, its interval, and
    best_baseline: the one with the highest hit rate on these calls).
    totals: (k, len(_TOTALS)); majority_known: k flags. The rates of all
    rows come from one computation, each row's the same as on its own."""
    totals = np.asarray(totals, dtype=np.int64).reshape(-1, len(_TOTALS))
    known = np.asarray(majority_known, dtype=bool)
    stats = _stats(totals, known)
    rows = []
    for k in range(len(totals)):
        row = {m: _number(v[k]) for m, v in stats.items()}
        row["calls"] = int(totals[k, 0])
        found = bootstrap_intervals(boots[k][0], boots[k][1], bool(known[k])) \
            if boots[k] is not None else {}
        for m in INTERVAL_METRICS + ("best_baseline_lead",):
            low_high = found.get(m)
            row[m + "_low"], row[m + "_high"] = low_high if low_high else (None, None)
        rates = {b: row[b + "_hit_rate"] for b in BASELINES if row[b + "_hit_rate"] is not None}
        row["best_baseline"] = max(rates, key=rates.get) if rates else None  # the first on a tie
        rows.append(row)
    return rows


def metrics_row(totals, majority_known, replicates=None, blocks=None):
    """The rates of one window's (or pooled windows') totals: see metrics_rows."""
    boots = [(replicates, blocks) if replicates is not None else None]
    return metrics_rows([totals], [majority_known], boots)[0]


def record_metrics(records, intervals=True, seed=BOOTSTRAP_SEED):
    """The rates of one window's (or a pooled set of windows') records, keyed
    by COLUMNS (the counts and the rates, with intervals if asked: blocks of
    block_length of the longest median wait), with the lead over the best
    baseline (see metrics_row)."""
    if isinstance(records, Records):
        records = [records]
    totals = _native.record_totals([r.native() for r in records])
    majority_known = all(r.majority is not None for r in records)
    length = sum(r.length for r in records)
    replicates = blocks = None
    if intervals and totals[0] and length:
        block = block_length(max(r.wait for r in records), length)
        replicates, blocks = replicate_totals(records, block, seed=seed), length / block
    return metrics_row(totals, majority_known, replicates, blocks)


def _rate(hits, count):
    return hits / count if count else None


def scored_windows(found, windows):
    """The metric rows of windows of a compiled scorer that has scored its
    replay: for each window its rows, one per horizon, keyed by COLUMNS."""
    parts, boots = [], []
    for w in windows:
        length = found.plan.length(w)
        for part in found.rows(w):
            parts.append(part)
            block = block_length(found.plan.wait(w, part["horizon"] - 1), length)
            boots.append((part["replicates"], length / block)
                         if part["replicates"] is not None else None)
    rows = metrics_rows([p["totals"] for p in parts], [p["majority"] is not None for p in parts],
                        boots)
    out = []
    for row, part in zip(rows, parts):
        row.update({
            "horizon": part["horizon"],
            "samples": part["samples"],
            "resolved": part["resolved"],
            "coverage": _rate(row["calls"], part["resolved"]),
            "mean_move": part["mean_move"],
            "rank_corr": part["rank_corr"],
        })
        if part["horizon"] == 1:
            out.append([])
        out[-1].append({c: row[c] for c in COLUMNS})
    return out


def scored_rows(found, window):
    """The metric rows of one window of a scorer (see scored_windows)."""
    return scored_windows(found, [window])[0]


def window_rows(scored, start, end, intervals=True, seed=BOOTSTRAP_SEED):
    """Metrics per horizon of the samples start..end-1 of a replay: a list of
    dicts keyed by COLUMNS (None where a metric is undefined)."""
    return scored_rows(scored.scorer(start, end, intervals, seed), 0)


def window_samples(scored, start, end):
    """Per sample of the window and horizon, what --samples exports: dicts of
    SAMPLE_COLUMNS (outcome 0 when it is not known by the window's end)."""
    plan = score_plan(scored.values, scored.known, [(start, end)])
    out = []
    for h in range(scored.horizon_count):
        majority, follow = plan.learned(0, h)
        counted = np.zeros(end - start, dtype=bool)
        counted[plan.counted(0, h) - start] = True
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
    return window_rows(scored, start, end, intervals, seed)
