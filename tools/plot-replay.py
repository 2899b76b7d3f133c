#!/usr/bin/env python3
"""Draws a zodororov-replay CSV: the series on top, then one panel per horizon
with its signals, into a PNG.

    zodororov-replay --value-unit 10 --resolve-delay 1440 examples/dax.csv --out dax-replay.csv
    python3 tools/plot-replay.py dax-replay.csv --resolve-delay 1440 -o dax-replay.png

Each horizon panel shows the balance of its armed signals (armed up sum minus
armed down sum, -1..1) and of its idle signals, averaged over --smooth rows,
with the share of patterns leaning up and down as a band behind them. Give the
replay's --resolve-delay and --arm-delay to have each horizon labelled with its
waits in time. Long series are thinned to what the picture can show: the
series as the range and mean of each pixel's samples, the signals as means, so
hundreds of thousands of rows plot in seconds.

Needs matplotlib (Debian: python3-matplotlib).
"""

import argparse
import math
import os
import sys

SERIES_POINTS = 2000  # buckets of the series line: about two per pixel column
SIGNAL_POINTS = 800


class UsageError(Exception):
    pass


def read_replay(path, np):
    """The columns of a replay CSV by name, and its horizon numbers."""
    with open(path, newline="") as f:
        header = f.readline().strip().split(",")
        outputs = [name for name in header if name.startswith("h") and "_" in name]
        if "update" not in header or not outputs:
            raise UsageError(
                "%s is not a CSV written by zodororov-replay (its columns are %s); it looks like "
                "a series: replay it first, e.g. zodororov-replay %s --out replay.csv, and plot "
                "replay.csv" % (path, ", ".join(header[:4]) or "none", path))
        data = np.loadtxt(f, delimiter=",", ndmin=2)
    if data.shape[0] == 0:
        raise UsageError("%s has no rows" % path)
    columns = {name: data[:, i] for i, name in enumerate(header)}
    horizons = sorted({int(name[1:].split("_")[0]) for name in outputs})
    return columns, horizons


def bucket(np, values, size):
    """Means, minima and maxima of consecutive runs of `size` values."""
    starts = np.arange(0, len(values), size)
    counts = np.diff(np.r_[starts, len(values)])
    means = np.add.reduceat(values, starts) / counts
    return means, np.minimum.reduceat(values, starts), np.maximum.reduceat(values, starts)


def duration(minutes):
    """Minutes in plain words: 90 -> '1.5 h', 1440 -> '1 day'."""
    for unit, size in (("day", 1440), ("h", 60), ("min", 1), ("s", 1 / 60)):
        if minutes >= size or unit == "s":
            n = minutes / size
            text = ("%.1f" % n).rstrip("0").rstrip(".")
            return "%s %s%s" % (text, unit, "s" if unit == "day" and text != "1" else "")


def horizon_label(h, resolve_delay, arm_delay):
    """'horizon 2' with its waits when they are known."""
    label = "horizon %d" % h
    if resolve_delay is None:
        return label
    waits = "outcome after > %s" % duration(h * resolve_delay) if resolve_delay > 0 \
        else "outcome at the next move"
    if arm_delay:
        waits += ",\nre-arms after > %s" % duration(h * arm_delay)
    return label + "\n" + waits


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("replay", help="CSV written by zodororov-replay")
    parser.add_argument("-o", "--out", required=True, help="PNG file to write")
    parser.add_argument("--title", default=None, help="title above the series")
    parser.add_argument("--smooth", type=int, default=20,
                        help="rows to average the signals over (more when the series is long)")
    parser.add_argument("--resolve-delay", type=float, metavar="MIN",
                        help="the replay's --resolve-delay, to label each horizon's wait")
    parser.add_argument("--arm-delay", type=float, default=0.0, metavar="MIN",
                        help="the replay's --arm-delay")
    parser.add_argument("--seconds", action="store_true",
                        help="label the time axis in seconds instead of dates")
    parser.add_argument("--width", type=float, default=10.0, help="width in inches")
    parser.add_argument("--dpi", type=int, default=90)
    args = parser.parse_args(argv)

    try:
        import numpy as np
        import matplotlib
    except ImportError as error:
        sys.exit("plot-replay: needs matplotlib and numpy, which this Python (%s) cannot import "
                 "(%s): install Debian's python3-matplotlib, or pip install matplotlib"
                 % (sys.executable, error))
    matplotlib.use("Agg")
    import matplotlib.dates as mdates
    import matplotlib.pyplot as plt

    try:
        columns, horizons = read_replay(args.replay, np)
    except (UsageError, OSError, ValueError) as error:
        sys.exit("plot-replay: %s" % error)
    n = len(columns["time"])
    series_size = max(1, math.ceil(n / SERIES_POINTS))
    signal_size = max(1, args.smooth, math.ceil(n / SIGNAL_POINTS))

    def times(size):
        t = bucket(np, columns["time"], size)[0]
        return t if args.seconds else np.round(t).astype("datetime64[s]")

    fig, axes = plt.subplots(
        1 + len(horizons), 1, sharex=True, figsize=(args.width, 2.2 + 1.7 * len(horizons)),
        gridspec_kw={"height_ratios": [1.6] + [1] * len(horizons)},
    )
    series = axes[0]
    mean, low, high = bucket(np, columns["value"], series_size)
    x = times(series_size)
    if series_size > 1:
        series.fill_between(x, low, high, color="#222222", alpha=0.25, linewidth=0,
                            label="range of %d samples" % series_size)
        series.legend(loc="upper left", fontsize=8, frameon=False)
    series.plot(x, mean, color="#222222", linewidth=0.8)
    series.set_ylabel("value")
    title = args.title or "%s: the series and the signals of %d horizon%s" % (
        os.path.basename(args.replay), len(horizons), "" if len(horizons) == 1 else "s")
    series.set_title(title, fontsize=11, loc="left")
    series.grid(alpha=0.3)

    x = times(signal_size)
    for ax, h in zip(axes[1:], horizons):
        def col(name):
            return bucket(np, columns["h%d_%s" % (h, name)], signal_size)[0]

        ax.fill_between(x, 0, col("armed_up_share"), color="#2a9d4b", alpha=0.15, linewidth=0,
                        label="share of patterns leaning up")
        ax.fill_between(x, 0, -col("armed_down_share"), color="#c0392b", alpha=0.15, linewidth=0,
                        label="share leaning down")
        ax.plot(x, col("armed_up_sum") - col("armed_down_sum"), color="#1f5fa8", linewidth=1.0,
                label="armed: up minus down")
        ax.plot(x, col("idle_up_sum") - col("idle_down_sum"), color="#e08a00", linewidth=1.0,
                label="idle: up minus down")
        ax.axhline(0, color="#888888", linewidth=0.6)
        ax.set_ylim(-1.05, 1.05)
        ax.set_ylabel(horizon_label(h, args.resolve_delay, args.arm_delay), fontsize=8)
        ax.grid(alpha=0.3)
    axes[1].legend(loc="lower left", bbox_to_anchor=(0, 1), fontsize=8, ncol=4, frameon=False,
                   borderaxespad=0.1)
    if not args.seconds:
        locator = mdates.AutoDateLocator()
        axes[-1].xaxis.set_major_locator(locator)
        axes[-1].xaxis.set_major_formatter(mdates.ConciseDateFormatter(locator))
    axes[-1].set_xlabel("%s; signals averaged over %d rows" % (
        "time (seconds)" if args.seconds else "time (UTC)", signal_size))
    fig.tight_layout()
    fig.savefig(args.out, dpi=args.dpi)
    shrink_png(args.out)
    return 0


def shrink_png(path):
    """Rewrites the PNG with a 256-colour palette: a line plot looks the same
    and the file is a third of the size. Pillow comes with matplotlib."""
    try:
        from PIL import Image
    except ImportError:
        return
    with Image.open(path) as image:
        small = image.convert("RGB").quantize(colors=256, method=Image.Quantize.MEDIANCUT)
    small.save(path, optimize=True)


if __name__ == "__main__":
    sys.exit(main())
