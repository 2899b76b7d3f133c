"""The chance test: how often the same choice on surrogate series does as
well, for one series and horizon (null_p) and for the space's whole family
of them at once (family_p)."""

import math

import numpy as np


def chance_p(observed, surrogates):
    """(1 + the surrogates at least as good as the observed figure) / (1 +
    their number). A tie counts as "as good"; a surrogate without a figure
    (no setting counted on it) does not."""
    as_good = sum(1 for c in surrogates if c is not None and c >= observed)
    return (1 + as_good) / (1 + len(surrogates))


def _standard(values):
    """The mean and standard deviation of the figures that exist."""
    x = np.array([v for v in values if v is not None and math.isfinite(v)], dtype=np.float64)
    return (float(x.mean()) if x.size else 0.0), (float(x.std()) if x.size > 1 else 0.0)


def _z(value, mean, sd):
    """A figure in standard units of its own surrogates; no figure is -inf."""
    if value is None or not math.isfinite(value):
        return -math.inf
    if sd > 0:
        return (value - mean) / sd
    return math.inf if value > mean else (0.0 if value == mean else -math.inf)


def family_p(observed, surrogates):
    """The chance test over a family of (series, horizon) members at once.

    observed: {member: figure or None}; surrogates: {member: [figure or None
    of draw 1..N]}. The statistic is the largest figure over the members, each
    in standard units of its own draws (which differ in spread with their
    calls), the real one included; member m's p is (1 + the draws whose
    largest standard figure is at least m's own) / (N + 1). So the chance that any member of
    the family is claimed by luck stays at the level, however many members
    there are. Returns {member: p} for the members with a figure."""
    members = [m for m, v in observed.items() if v is not None]
    if not members:
        return {}
    count = len(surrogates[members[0]])
    # Each member's scale from its surrogates and itself: the real series is
    # one of N + 1 exchangeable draws under the null, so none is measured
    # against a scale that leaves it out.
    scale = {m: _standard(list(surrogates[m]) + [observed[m]]) for m in members}
    largest = [max(_z(surrogates[m][r], *scale[m]) for m in members) for r in range(count)]
    return {m: (1 + sum(1 for x in largest if x >= _z(observed[m], *scale[m]))) / (1 + count)
            for m in members}
