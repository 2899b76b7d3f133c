"""The plots of an evaluation and of a sweep (matplotlib, on the file-only
Agg backend)."""

import numpy as np

from .settings import SETTINGS
from .table import _float, result_columns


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


def plot_evaluation(path, scored, start, end, values, rows, settings):
    """Series, score and hits over time per horizon, and the hit rates with
    their intervals against the baselines (lines), into a PNG."""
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


# The metrics that the majority's hit rate is drawn against (a rate of the same kind).
MAJORITY_DRAWN = ("hit_rate", "hit_rate_low", "hit_rate_high")


def plot_results(rows, swept, metric, path, folds=0):
    """Per series (one row of panels each) the metric on the whole scored part
    against each swept setting, one colour per horizon, with the mean at each
    value and the majority baseline's mean as a dashed line for hit rates;
    with folds, a last panel of each setting's figure on window k against
    window k+1."""
    plt = pyplot()
    if not swept:
        raise ValueError("the space sweeps no setting: nothing to plot")
    names = list(dict.fromkeys(r["series"] for r in rows))
    cols = len(swept) + (1 if folds else 0)
    fig, axes = plt.subplots(len(names), cols, figsize=(4 * cols, 3 * len(names)),
                             squeeze=False)
    colours = ("#1f5fa8", "#e08a00", "#2a9d4b", "#c0392b")
    for line, series in zip(axes, names):
        mine = [r for r in rows if r["series"] == series]
        whole = [r for r in mine if str(r.get("window", "0")) == "0"]
        horizons = sorted({int(r["horizon"]) for r in whole})
        for ax, name in zip(line, swept):
            _plot_setting(ax, whole, horizons, name, metric, colours)
            ax.set_title(series, fontsize=9, loc="left")
        if folds:
            _plot_folds(line[-1], mine, metric, folds)
        line[0].legend(fontsize=8, frameon=False)
    fig.suptitle("%s against each swept setting (lines: mean at each value%s)" % (
        metric, "; dashed: majority" if metric in MAJORITY_DRAWN else ""), fontsize=11)
    fig.tight_layout()
    fig.savefig(path, dpi=90)
    plt.close(fig)


def _plot_setting(ax, whole, horizons, name, metric, colours):
    numeric = not isinstance(SETTINGS[name], (bool, str))
    labels = sorted({r[name] for r in whole}, key=(float if numeric else str))
    for h in horizons:
        pts = [(r[name], float(r[metric]), _float(r["majority_hit_rate"])) for r in whole
               if int(r["horizon"]) == h and r[metric] not in ("", None)]
        if not pts:
            continue
        xs = [float(x) if numeric else labels.index(x) for x, _, _ in pts]
        colour = colours[(h - 1) % len(colours)]
        ax.scatter(xs, [y for _, y, _ in pts], s=10, alpha=0.5, color=colour,
                   label="horizon %d" % h)
        means, majority = {}, {}
        for x, (_, y, m) in zip(xs, pts):
            means.setdefault(x, []).append(y)
            if m is not None:
                majority.setdefault(x, []).append(m)
        at = sorted(means)
        ax.plot(at, [np.mean(means[x]) for x in at], color=colour, linewidth=1)
        if majority and metric in MAJORITY_DRAWN:
            at = sorted(majority)
            ax.plot(at, [np.mean(majority[x]) for x in at], color=colour, linewidth=1,
                    linestyle="--")
    if metric.startswith("balanced_hit_rate"):
        ax.axhline(0.5, color="#444444", linewidth=0.6, linestyle=":")
    if not numeric:
        ax.set_xticks(range(len(labels)), labels)
    elif isinstance(SETTINGS[name], int):
        from matplotlib.ticker import MaxNLocator

        ax.xaxis.set_major_locator(MaxNLocator(integer=True))
    ax.set_xlabel(name)
    ax.set_ylabel(metric)
    ax.grid(alpha=0.3)


def _plot_folds(ax, rows, metric, folds):
    pairs = {}
    for r in rows:
        w = int(r.get("window", 0))
        if w and r[metric] not in ("", None):
            key = tuple(r[k] for k in result_columns()[:1 + len(SETTINGS)]) + (r["horizon"],)
            pairs.setdefault(key, {})[w] = float(r[metric])
    xs, ys = [], []
    for by_window in pairs.values():
        for w in range(1, folds + 1):
            if w in by_window and w + 1 in by_window:
                xs.append(by_window[w])
                ys.append(by_window[w + 1])
    ax.scatter(xs, ys, s=8, alpha=0.5, color="#1f5fa8")
    if xs:
        low, high = min(xs + ys), max(xs + ys)
        ax.plot([low, high], [low, high], color="#444444", linewidth=0.6)
    ax.set_xlabel("%s on window k (in sample)" % metric)
    ax.set_ylabel("on window k+1 (out of sample)")
    ax.grid(alpha=0.3)
