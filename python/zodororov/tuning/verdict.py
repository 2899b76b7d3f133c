"""The verdict of a sweep with a chance test: per series and horizon, one of
four answers from the out-of-sample result, its lead over the best of the
baselines and the family-wise chance test, with the setting to deploy; and
the rules by which a series' length sets the folds and the calls floor."""

from .chance import chance_p, family_p
from .choice import MIN_CALLS, _statistic, out_stem
from .scoring import BASELINES
from .settings import format_number
from .table import write_csv

VERDICTS = ("beats the baselines", "beats chance only", "no evidence", "too short")
# The level of the family-wise chance test.
LEVEL = 0.05
# A walk-forward window needs this many samples for a verdict, so a series
# is judged from two such windows after its learning part.
MIN_WINDOW = 40
# The folds a sweep with a chance test cuts when the space gives none: as
# many windows of MIN_WINDOW as the scored part holds, at most this many.
MAX_AUTO_FOLDS = 4
# The calls floor a short window lowers MIN_CALLS to: a fifth of its samples,
# never below this.
MIN_FLOOR = 10

VERDICT_COLUMNS = (
    "series", "horizon", "samples", "verdict", "balanced_hit_rate", "balanced_hit_rate_low",
    "balanced_hit_rate_high", "calls", "best_baseline", "best_baseline_lead",
    "best_baseline_lead_low", "best_baseline_lead_high", "null_p", "family_p", "deploy",
    "folds", "min_calls", "note")


def scored_part(n, learn_fraction):
    return n - int(n * learn_fraction)


def judged(n, learn_fraction):
    """Whether a series of n samples is long enough for a verdict."""
    return scored_part(n, learn_fraction) >= 2 * MIN_WINDOW


def samples_needed(learn_fraction):
    """The fewest samples a verdict needs at this learning fraction."""
    n = int(2 * MIN_WINDOW / (1.0 - learn_fraction)) - 2
    while not judged(n, learn_fraction):
        n += 1
    return n


def auto_folds(scored):
    """The folds for a scored part of this many samples."""
    return max(1, min(MAX_AUTO_FOLDS, scored // MIN_WINDOW - 1))


def auto_floor(window):
    """The calls floor for windows of this many samples."""
    return min(MIN_CALLS, max(MIN_FLOOR, window // 5))


def _lead(pooled):
    """(best baseline, lead, low, high) of a pooled result; a whole-part row
    (no folds) gives the lead over the baseline with the best hit rate."""
    if "best_baseline" in pooled:
        b = pooled["best_baseline"]
        return (b, pooled["best_baseline_lead"], pooled["best_baseline_lead_low"],
                pooled["best_baseline_lead_high"])
    rates = {b: pooled[b + "_hit_rate"] for b in BASELINES
             if pooled.get(b + "_hit_rate") is not None}
    if not rates:
        return None, None, None, None
    b = max(rates, key=rates.get)
    return b, pooled[b + "_lead"], pooled[b + "_lead_low"], pooled[b + "_lead_high"]


def settings_text(settings, swept):
    """The swept settings of a pick, "name value; ..." (the others are the space's)."""
    return "; ".join("%s %s" % (k, format_number(settings[k])) for k in swept)


def verdict_rows(space, selection, nulls, null_count, rank_by, horizons, lengths, min_calls):
    """The verdict rows (dicts of VERDICT_COLUMNS), series by series."""
    learn_fraction = space.sets[0]["learn_fraction"]
    pooled_of, observed = {}, {}
    for name, _ in space.series:
        for h in horizons:
            pooled = selection.pooled(name, 0, h, True)[1]
            pooled_of[(name, h)] = pooled
            long_enough = judged(lengths[name], learn_fraction)
            observed[(name, h)] = _statistic(pooled, rank_by) if long_enough else None
    surrogates = {m: [nulls.get((m[0], r, m[1])) for r in range(1, null_count + 1)]
                  for m in observed}
    family = family_p(observed, surrogates)
    rows = []
    for (name, h), pooled in pooled_of.items():
        row = {"series": name, "horizon": h, "samples": lengths[name], "folds": space.folds,
               "min_calls": min_calls, "family_p": family.get((name, h))}
        if observed[(name, h)] is not None:
            row["null_p"] = chance_p(observed[(name, h)], surrogates[(name, h)])
        if not judged(lengths[name], learn_fraction):
            row.update(verdict="too short", note="a verdict needs %d samples (two windows of "
                       "%d after the learning part)" % (samples_needed(learn_fraction),
                                                        MIN_WINDOW))
        elif pooled is None or observed[(name, h)] is None:
            row.update(verdict="no evidence", note="no setting had %d calls both ways in a "
                       "window" % min_calls)
        else:
            best, lead, low, high = _lead(pooled)
            row.update(balanced_hit_rate=pooled["balanced_hit_rate"],
                       balanced_hit_rate_low=pooled["balanced_hit_rate_low"],
                       balanced_hit_rate_high=pooled["balanced_hit_rate_high"],
                       calls=pooled["calls"], best_baseline=best, best_baseline_lead=lead,
                       best_baseline_lead_low=low, best_baseline_lead_high=high)
            chance = row["family_p"] is not None and row["family_p"] <= LEVEL
            ahead = low is not None and low > 0
            row["verdict"] = VERDICTS[0 if chance and ahead else 1 if chance else 2]
        chosen = selection.deploy(name, h)
        if chosen is not None and row["verdict"] != "too short":
            row["deploy"] = settings_text(chosen, space.swept)
        rows.append({c: row.get(c) for c in VERDICT_COLUMNS})
    return rows


def verdict_path(out):
    return out_stem(out) + "-verdict.csv"


def write_verdicts(path, rows):
    write_csv(rows, path, VERDICT_COLUMNS)
