"""What a terminal shows: metric tables, the sweep's summary, the reasons
nothing could be scored, and the progress bar."""

import time

import numpy as np

from .choice import MIN_CALLS
from .scoring import COLUMNS, INTERVAL_METRICS
from .settings import format_number
from .table import COUNTS, _float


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


def _chance_words(row):
    """The chance test of one series and horizon, in words."""
    p = row.get("null_p")
    if p is None:
        return ""
    draws = int(row["draws"])
    beaten = int(round(p * (draws + 1))) - 1
    return "chance test p = %.3g (%d of %d surrogates as good)" % (p, beaten, draws)


def format_verdicts(verdicts, space):
    """The verdict rows in words, one line each."""
    lines = []
    members = sum(1 for v in verdicts if v["family_p"] is not None)
    for v in verdicts:
        text = "Verdict, %s horizon %s: %s" % (v["series"], v["horizon"], v["verdict"])
        if v["note"]:
            text += " (%s)" % v["note"]
        if v["balanced_hit_rate"] is not None:
            text += ": out of sample, balanced hit rate %s" % with_interval(v, "balanced_hit_rate")
            text += ", %d calls" % v["calls"]
            if v["best_baseline_lead"] is not None:
                text += "; lead over the best baseline (%s) %s points" % (
                    v["best_baseline"].replace("_", " "),
                    with_interval(v, "best_baseline_lead", points=True))
        if v["family_p"] is not None:
            text += "; family p = %.3g over %d series-horizons (chance p = %.3g)" % (
                v["family_p"], members, v["null_p"])
        if v["deploy"]:
            text += ". Deploy: %s (chosen on the last window; the out-of-sample figures are " \
                "its estimate)" % (v["deploy"] or "the space's settings")
        lines.append(text)
    return lines


def format_summary(result, space, rank_by, min_calls=MIN_CALLS, top=8):
    """The top rows of the whole scored part and the choice, for a terminal."""
    def figure(value, metric=rank_by):
        if value is None or not metric.startswith(("mean_move", "rank_corr")):
            return percent(value)
        return "%.3f" % value

    lines = []
    whole = [r for r in result if r["window"] == 0]
    if whole:
        swept = space.swept
        heads = [("series", "series")] if len(space.series) > 1 else []
        heads += [(k, k) for k in swept] + [("horizon", "h"), ("calls", "calls"),
                                             ("up_call_share", "up calls"),
                                             (rank_by, rank_by.replace("_", " ") + " [95%]"),
                                             ("majority_hit_rate", "majority"),
                                             ("last_move_hit_rate", "last move")]
        if rank_by != "hit_rate":
            heads.insert(-2, ("hit_rate", "hit rate [95%]"))
        rows = [dict(r, **{c: _float(r[c]) for c in COLUMNS
                           if c not in COUNTS})
                for r in whole[:top]]
        lines.append("Top rows by %s on the whole scored part, in sample: the best of %d "
                     "parameter sets, so their figures and intervals flatter them (at least %d "
                     "calls, at least 5%% of them each way):" % (rank_by, len(space.sets),
                                                                  min_calls))
        lines.append(format_table(rows, tuple(heads)))
    for row in result.choice:
        if row["fold"] == "mean":
            lines.append("All series, horizon %s: best mean %s %s with %s" % (
                row["horizon"], rank_by, figure(row["in_sample"]),
                ", ".join("%s %s" % (k, format_number(row[k])) for k in space.swept)))
            continue
        if row["fold"] == "left-out":
            lines.append("%s horizon %s, left out: the best mean of the other series (%s) "
                         "scores %s here, %s calls (%s)" % (
                             row["series"], row["horizon"], figure(row["in_sample"]),
                             figure(row["out_of_sample"]), row["out_of_sample_calls"],
                             ", ".join("%s %s" % (k, format_number(row[k]))
                                       for k in space.swept)))
            continue
        if row["fold"] not in ("pooled", "best"):
            continue
        name, h = row["series"], row["horizon"]
        what = "walk-forward, %d folds, pooled out of sample" % space.folds if space.folds \
            else "the best setting, in sample"
        if row["out_of_sample"] is None:
            lines.append("%s horizon %s: no setting had %d calls both ways in a window" % (
                name, h, min_calls))
            continue
        metric = row["metric"]
        text = "%s horizon %s (%s): %s %s" % (name, h, what, metric,
                                              figure(row["out_of_sample"], metric))
        if row["out_of_sample_low"] is not None:
            text += " [%s, %s]" % (figure(row["out_of_sample_low"], metric),
                                   figure(row["out_of_sample_high"], metric))
        text += ", %d calls" % row["out_of_sample_calls"]
        if row["selection_gap"] is not None and space.folds:
            text += "; in sample %s (selection gap %s)" % (
                figure(row["in_sample"], metric),
                "%+.1f points" % (100 * row["selection_gap"])
                if figure(1.0, metric).endswith("%") else "%+.3f" % row["selection_gap"])
        chance = _chance_words(row)
        if chance:
            text += "; " + chance
        lines.append(text)
    if result.verdicts:
        first = result.verdicts[0]
        lines.append("Walk-forward of %s folds, calls floor %s%s:" % (
            first["folds"], first["min_calls"], "" if space.folds_given else
            " (chosen for the shortest series)"))
        lines.extend(format_verdicts(result.verdicts, space))
    return "\n".join(lines) + "\n" if lines else ""


class _Progress(object):
    """Tasks done, rate and time left on one line of a terminal."""

    def __init__(self, total, done, stream):
        self.total, self.done, self.start_done = total, done, done
        self.stream, self.shown, self.first = stream, 0.0, None

    def step(self, force=False):
        now = time.monotonic()
        if self.first is None and self.done > self.start_done:
            # The rate is timed from the first result on: the workers' start
            # and the first task's wait are no task's time (timed from the
            # start, the first estimate was 17 times too long).
            self.first = (now, self.done)
        if self.stream is None or (not force and now - self.shown < 0.2):
            return
        self.shown = now
        rate = None
        if self.first is not None and self.done > self.first[1] and now > self.first[0]:
            rate = (self.done - self.first[1]) / (now - self.first[0])
        left = (self.total - self.done) / rate if rate else None
        filled = int(30 * self.done / self.total) if self.total else 30
        self.stream.write("\r[%s%s] %d/%d tasks  %s/s  %s left " % (
            "#" * filled, "." * (30 - filled), self.done, self.total,
            "%.1f" % rate if rate else "-", _clock(left) if left is not None else "--:--"))
        self.stream.flush()

    def end(self):
        if self.stream is not None:
            self.step(force=True)
            self.stream.write("\n")


def _clock(seconds):
    seconds = int(round(seconds))
    return "%d:%02d:%02d" % (seconds // 3600, seconds // 60 % 60, seconds % 60)
