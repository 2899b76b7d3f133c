"""Shared pieces of the evaluation and sweep plots (matplotlib, Agg)."""

import numpy as np

MATPLOTLIB_MISSING = ("plots need matplotlib, which this Python cannot import: install it "
                      "(Debian: apt-get install python3-matplotlib; else pip install matplotlib)")


def pyplot():
    """matplotlib.pyplot on the file-only Agg backend, or ImportError with a
    message that says how to get it."""
    try:
        import matplotlib
    except ImportError:
        raise ImportError(MATPLOTLIB_MISSING) from None
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    return plt


def time_axis(times):
    """Time stamps in seconds as datetime64 for a date axis."""
    return np.asarray(times, dtype=np.int64).astype("datetime64[s]")


def thin_indices(n, limit):
    """At most about `limit` evenly spaced indices of n, the last included."""
    if n <= limit:
        return np.arange(n)
    return np.unique(np.r_[np.arange(0, n, -(-n // limit)), n - 1])
