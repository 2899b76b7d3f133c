#!/usr/bin/env python3
"""Draws a zodororov-replay CSV: the series on top, then one panel per horizon
with its signals, into a PNG.

    zodororov-replay --value-unit 10 examples/dax.csv --out dax-replay.csv
    python3 tools/plot-replay.py dax-replay.csv -o dax-replay.png

Each horizon panel shows the balance of its armed signals (armed up sum minus
armed down sum, -1..1) and of its idle signals, smoothed over --smooth rows,
with the share of up and down patterns as a band behind them.

Needs matplotlib (Debian: python3-matplotlib).
"""

import argparse
import csv
import datetime
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.dates as mdates  # noqa: E402
import matplotlib.pyplot as plt  # noqa: E402


def read_replay(path):
    with open(path, newline="") as f:
        reader = csv.reader(f)
        header = next(reader)
        columns = {name: [] for name in header}
        for row in reader:
            for name, text in zip(header, row):
                columns[name].append(float(text))
    horizons = sorted({int(name[1:].split("_")[0]) for name in header if name.startswith("h")})
    return columns, horizons


def smooth(values, window):
    """Trailing mean over `window` rows (plain loop, no numpy needed)."""
    if window <= 1:
        return list(values)
    out, total = [], 0.0
    for i, v in enumerate(values):
        total += v
        if i >= window:
            total -= values[i - window]
        out.append(total / min(i + 1, window))
    return out


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("replay", help="CSV written by zodororov-replay")
    parser.add_argument("-o", "--out", required=True, help="PNG file to write")
    parser.add_argument("--title", default=None, help="title above the series")
    parser.add_argument("--smooth", type=int, default=20, help="rows to average the signals over")
    parser.add_argument("--seconds", action="store_true",
                        help="label the time axis in seconds instead of dates")
    parser.add_argument("--width", type=float, default=10.0, help="width in inches")
    parser.add_argument("--dpi", type=int, default=90)
    args = parser.parse_args(argv)

    columns, horizons = read_replay(args.replay)
    if not columns.get("time"):
        sys.exit("plot-replay: %s has no rows" % args.replay)
    if args.seconds:
        x = columns["time"]
    else:
        x = [datetime.datetime.fromtimestamp(t, datetime.timezone.utc) for t in columns["time"]]

    fig, axes = plt.subplots(
        1 + len(horizons), 1, sharex=True, figsize=(args.width, 2.2 + 1.7 * len(horizons)),
        gridspec_kw={"height_ratios": [1.6] + [1] * len(horizons)},
    )
    series = axes[0]
    series.plot(x, columns["value"], color="#222222", linewidth=0.8)
    series.set_ylabel("value")
    series.set_title(args.title or args.replay, fontsize=11, loc="left")
    series.grid(alpha=0.3)

    for ax, h in zip(axes[1:], horizons):
        col = lambda name: columns["h%d_%s" % (h, name)]  # noqa: E731
        armed = [u - d for u, d in zip(col("armed_up_sum"), col("armed_down_sum"))]
        idle = [u - d for u, d in zip(col("idle_up_sum"), col("idle_down_sum"))]
        up_share = smooth(col("armed_up_share"), args.smooth)
        down_share = smooth(col("armed_down_share"), args.smooth)
        ax.fill_between(x, 0, up_share, color="#2a9d4b", alpha=0.15, linewidth=0,
                        label="armed up share")
        ax.fill_between(x, 0, [-s for s in down_share], color="#c0392b", alpha=0.15, linewidth=0,
                        label="armed down share")
        ax.plot(x, smooth(armed, args.smooth), color="#1f5fa8", linewidth=1.0,
                label="armed up - down")
        ax.plot(x, smooth(idle, args.smooth), color="#e08a00", linewidth=1.0,
                label="idle up - down")
        ax.axhline(0, color="#888888", linewidth=0.6)
        ax.set_ylim(-1.05, 1.05)
        ax.set_ylabel("horizon %d" % h)
        ax.grid(alpha=0.3)
    axes[1].legend(loc="lower left", bbox_to_anchor=(0, 1), fontsize=8, ncol=4, frameon=False,
                   borderaxespad=0.1)
    if not args.seconds:
        axes[-1].xaxis.set_major_formatter(mdates.DateFormatter("%Y"))
    axes[-1].set_xlabel(
        "time (seconds)" if args.seconds
        else "time (UTC); signals averaged over %d rows" % args.smooth)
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
