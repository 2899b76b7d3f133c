"""The choice of settings: the ranking of a window's rows, the best setting
of each window scored on the next (walk-forward), the pooled out-of-sample
result and the chance test's p, and the choice across several series."""

import numpy as np

from .scoring import COLUMNS, record_metrics
from .settings import SETTINGS, format_number
from .table import _float, result_columns, write_csv
from .chance import chance_p


METRICS = tuple(c for c in COLUMNS if c != "horizon")


DEFAULT_RANK_BY = "balanced_hit_rate"


# A ranking counts a row only with this many calls (the default of --min-calls).
MIN_CALLS = 30


# "Calls both ways": at least this share of a row's calls go each way, so that
# a setting that calls one way but for a stray call does not count.
MIN_WAY_SHARE = 0.05


def standing(value, calls, balanced, up_share, min_calls=MIN_CALLS):
    """A row's place in a ranking, smaller first: rows with at least
    min_calls calls, outcomes both ways and calls both ways (at least
    MIN_WAY_SHARE of them each way), by value (highest first); then the
    other rows by value; then rows without one."""
    if value is None:
        return (2, 0.0)
    counts = calls is not None and calls >= min_calls and balanced is not None and \
        up_share is not None and min(up_share, 1.0 - up_share) >= MIN_WAY_SHARE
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


def report_columns():
    return ("series", "horizon", "fold", "draws", "metric") + tuple(SETTINGS) + (
        "in_sample", "in_sample_calls", "out_of_sample", "out_of_sample_low",
        "out_of_sample_high", "out_of_sample_calls", "out_of_sample_hit_rate",
        "out_of_sample_majority_hit_rate", "selection_gap", "null_p")


class _Selection(object):
    """The best setting of each (series, draw, horizon, fold) by rank_by, kept
    as tasks finish. Fold k (1..K) chooses on window k and is scored on window
    k+1; without folds, fold 0 is the choice on the whole scored part. The
    series' own last window (K+1) is chosen on too: that is the setting to
    deploy (deploy())."""

    def __init__(self, folds, rank_by, min_calls):
        self.folds, self.rank_by, self.min_calls = folds, rank_by, min_calls
        self.best = {}

    def add(self, series, draw, index, settings, rows, records):
        by = {(int(r["window"]), int(r["horizon"])): r for r in rows}
        for (w, h), row in by.items():
            if not (1 <= w <= self.folds + (draw == 0) if self.folds else w == 0):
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
                if self.folds and b[5] is None and slot[3] <= self.folds]

    def deploy(self, series, h):
        """The pick of the series' last window (of the whole scored part
        without folds): its settings, or None when no setting counted there."""
        pick = self.best.get((series, 0, h, self.folds + 1 if self.folds else 0))
        return pick[2] if pick is not None else None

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


def _report(space, selection, nulls, null_count, rank_by, horizons):
    """The rows of the walk-forward (or in-sample) choice per series and horizon."""
    rows = []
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
                summary["null_p"] = chance_p(metric, [nulls.get((name, r, h))
                                                      for r in range(1, null_count + 1)])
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
        if row["window"] != 0:
            continue
        values = tuple(format_number(row[c]) for c in result_columns()[1:key_width])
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


def out_stem(out):
    """The table's name without .csv or .parquet: the files beside it add to it."""
    base = out[:-len(".parquet")] if out.endswith(".parquet") else out
    return base[:-len(".csv")] if base.endswith(".csv") else base


def report_path(out):
    return out_stem(out) + "-choice.csv"


def null_path(out):
    """The surrogates' rows of a sweep with a chance test, which a rerun resumes."""
    return out_stem(out) + "-null.csv"


def _write_report(path, rows):
    write_csv(rows, path, report_columns())
