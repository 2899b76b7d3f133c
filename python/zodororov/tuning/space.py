"""The space file of a sweep: its series, the grid of listed settings and the
seeded draws of ranges, counted before they are built."""

import itertools
import json
import math
import os
import random
import tomllib

from .settings import SETTINGS, format_number, normalise_settings


class SpaceError(ValueError):
    """A space file that cannot be used: the message says what and where."""


# A space that expands to more tasks than this is refused before it is
# expanded (the max_tasks argument, --max-tasks, raises it).
MAX_TASKS = 100000


class Space(object):
    """The tasks of a space: `series` (name, path) pairs, `sets` (settings
    dicts, all settings filled in), `swept` (the names that vary) and `folds`
    (walk-forward folds, 0 for none); `source` is the space file, if any, and
    `stamps` its (restamp, time_offset) in seconds; `folds_given` says whether
    the folds were chosen (else a sweep with a chance test chooses them)."""

    def __init__(self, series, sets, swept, columns=None, folds=0, seed=0, source=None):
        self.series, self.sets, self.swept, self.columns = series, sets, swept, columns
        self.folds, self.seed, self.source = folds, seed, source
        self.stamps, self.folds_given = (0, 0), folds > 0

    def tasks(self):
        """(index, series name, series path, settings) in the space's order:
        series by series, so a worker's tasks in a row share their series."""
        pairs = itertools.product(range(len(self.series)), range(len(self.sets)))
        for index, (k, s) in enumerate(pairs):
            name, path = self.series[k]
            yield index, name, path, self.sets[s]

    def windows(self, n, learn_fraction):
        """The walk-forward windows of a series of n samples: K+1 (start, end)
        pairs of equal length after floor(n x learn_fraction)."""
        start = int(n * learn_fraction)
        parts = self.folds + 1
        bounds = [start + (n - start) * j // parts for j in range(parts + 1)]
        return list(zip(bounds[:-1], bounds[1:]))


def _draw(rng, name, bounds, default):
    """One value of a range {low, high[, log]} for a setting."""
    unknown = set(bounds) - {"low", "high", "log"}
    if unknown or "low" not in bounds or "high" not in bounds:
        raise SpaceError("setting %s: a range is {low = ..., high = ...[, log = true]}" % name)
    low, high, log = bounds["low"], bounds["high"], bool(bounds.get("log", False))
    if isinstance(default, (bool, str)):
        raise SpaceError("setting %s takes a value or a list, not a range" % name)
    if not (isinstance(low, (int, float)) and isinstance(high, (int, float)) and low <= high):
        raise SpaceError("setting %s: a range needs numbers with low <= high" % name)
    if log and not low > 0:
        raise SpaceError("setting %s: a log range needs low > 0" % name)
    u = rng.random()
    x = math.exp(math.log(low) + u * (math.log(high) - math.log(low))) if log \
        else low + u * (high - low)
    if isinstance(default, int):
        return min(int(high), max(int(math.ceil(low)), int(math.floor(x + 0.5))))
    return float("%.6g" % x)  # six significant digits keep the table readable


def load_space(path, max_tasks=MAX_TASKS):
    """Reads a space file (TOML, or JSON by its .json name)."""
    try:
        with open(path, "rb") as f:
            data = f.read()
        doc = json.loads(data) if str(path).endswith(".json") else tomllib.loads(data.decode())
    except (OSError, ValueError, UnicodeDecodeError) as error:
        raise SpaceError("%s: %s" % (path, error)) from None
    space = space_from_dict(doc, os.path.dirname(os.path.abspath(path)), str(path), max_tasks)
    space.source = path
    return space


def _whole(doc, key, name, low, default):
    value = doc.get(key, default)
    if isinstance(value, bool) or not isinstance(value, int) or value < low:
        raise SpaceError("%s: %s must be a whole number of %d or more, got %r"
                         % (name, key, low, value))
    return value


# Settings given in the series' own terms: value_unit = {relative = X} and
# resolve_delay = {samples = K} (or lists of them) stand for the settings
# that say so, resolved for each series when its task runs.
SERIES_TERMS = (("value_unit", "relative", "value_unit_relative",
                 "the unit is X times the series' median move"),
                ("resolve_delay", "samples", "resolve_delay_samples",
                 "the wait is X of the series' median time steps"))


def _series_terms(settings, name):
    """The settings with each {relative = X} or {samples = K} form as the
    setting it stands for."""
    for key, inner, target, meaning in SERIES_TERMS:
        value = settings.get(key)

        def is_term(item):
            return isinstance(item, dict) and set(item) == {inner}

        if is_term(value):
            given = value[inner]
        elif isinstance(value, list) and value and any(is_term(u) for u in value):
            if not all(is_term(u) for u in value):
                raise SpaceError("%s: %s lists either values or {%s = X} tables, not both"
                                 % (name, key, inner))
            given = [u[inner] for u in value]
        else:
            continue
        if target in settings:
            raise SpaceError("%s: give %s = {%s = X} or %s, not both" % (name, key, inner,
                                                                         target))
        for x in given if isinstance(given, list) else [given]:
            # The target's 0 means "off", which {relative = 0} cannot mean.
            if isinstance(x, bool) or not isinstance(x, (int, float)) or not 0 < x < math.inf:
                raise SpaceError("%s: %s = {%s = X} needs a number X above 0 (%s), got %r"
                                 % (name, key, inner, meaning, x))
        settings = {k: v for k, v in settings.items() if k != key}
        settings[target] = given
    return settings


def space_from_dict(doc, base=".", name="space", max_tasks=MAX_TASKS):
    """A Space from the parsed file; series paths are taken relative to base.
    The tasks are counted before the sets are built: more than max_tasks is
    refused."""
    if not isinstance(doc, dict):
        raise SpaceError("%s: expected a table at the top" % name)
    unknown = set(doc) - {"series", "settings", "seed", "random_count", "columns",
                          "walk_forward", "restamp", "time_offset"}
    if unknown:
        raise SpaceError("%s: unknown key%s %s" % (name, "s" if len(unknown) > 1 else "",
                                                   ", ".join(sorted(unknown))))
    series = doc.get("series")
    if isinstance(series, str):
        series = [series]
    if not series or not isinstance(series, list) or \
            not all(isinstance(s, str) and s for s in series):
        raise SpaceError("%s: series must be a file name or a list of them" % name)
    if len(set(series)) != len(series):
        raise SpaceError("%s: a series is listed twice" % name)
    settings = doc.get("settings", {})
    if not isinstance(settings, dict):
        raise SpaceError("%s: settings must be a table" % name)
    settings = _series_terms(settings, name)
    seed = doc.get("seed", 0)
    if isinstance(seed, bool) or not isinstance(seed, (int, str)):
        raise SpaceError("%s: seed must be a whole number or a text, got %r" % (name, seed))
    columns = doc.get("columns")
    if columns is not None and not isinstance(columns, str):
        raise SpaceError("%s: columns must be a text \"T,V\" (numbers or names), got %r"
                         % (name, columns))
    walk = doc.get("walk_forward", {})
    if not isinstance(walk, dict) or set(walk) - {"folds"}:
        raise SpaceError("%s: walk_forward is a table {folds = K}" % name)
    folds = _whole(walk, "folds", name + ": walk_forward", 0, 0)
    stamps = (_whole(doc, "restamp", name, 0, 0), _whole(doc, "time_offset", name, -2**31, 0))
    try:
        normalise_settings({k: (SETTINGS[k] if isinstance(v, (list, dict)) and k in SETTINGS
                                else v) for k, v in settings.items()})
    except ValueError as error:
        raise SpaceError("%s: %s" % (name, error)) from None
    grid, ranges = [], []
    for key in SETTINGS:
        value = settings.get(key)
        if isinstance(value, list):
            if not value:
                raise SpaceError("%s: setting %s has an empty list" % (name, key))
            grid.append((key, value))
        elif isinstance(value, dict):
            ranges.append((key, value))
    count = 1
    if ranges:
        if "random_count" not in doc:
            raise SpaceError("%s: ranges need random_count, the number of draws (1 or more)"
                             % name)
        count = _whole(doc, "random_count", name, 1, None)
    total = len(series) * count * math.prod(len(values) for _, values in grid)
    if total > max_tasks:
        raise SpaceError("%s: %d tasks (%d series x %d parameter sets) is more than the limit "
                         "of %d: make the space smaller or raise the limit (--max-tasks)"
                         % (name, total, len(series), total // len(series), max_tasks))
    if folds and "learn_fraction" in dict(grid + ranges):
        raise SpaceError("%s: a walk-forward cuts one learning part for every setting: give "
                         "learn_fraction one value" % name)
    rng = random.Random(seed)
    draws = [{k: _draw(rng, k, bounds, SETTINGS[k]) for k, bounds in ranges} for _ in range(count)]
    fixed = {k: v for k, v in settings.items() if not isinstance(v, (list, dict))}
    sets, seen = [], set()
    for draw in draws:
        for point in itertools.product(*(values for _, values in grid)):
            given = dict(fixed, **draw, **{k: v for (k, _), v in zip(grid, point)})
            try:
                s = normalise_settings(given)
            except ValueError as error:
                raise SpaceError("%s: %s" % (name, error)) from None
            key = _settings_key(s)
            if key not in seen:  # a repeated draw or list entry is one task
                seen.add(key)
                sets.append(s)
    swept = [k for k, _ in grid] + [k for k, _ in ranges]
    pairs = [(s, os.path.join(base, s)) for s in series]
    space = Space(pairs, sets, [k for k in SETTINGS if k in swept], columns, folds, seed)
    space.stamps, space.folds_given = stamps, "walk_forward" in doc
    return space


def _settings_key(settings):
    return tuple(format_number(settings[k]) for k in SETTINGS)
