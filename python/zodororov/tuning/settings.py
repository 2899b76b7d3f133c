"""The settings of an evaluation run: the replay tool's sizes and tuning
parameters with their defaults, the evaluation's own, and their checks."""

import inspect
import math

import numpy as np

from .. import (ARMED_DOWN_SUM, ARMED_UP_SUM, EPSILON, IDLE_DOWN_SUM, IDLE_UP_SUM,
                MAX_FILTER_WINDOW, Model, parameters)
from .stamps import delay_in_samples


# The settings of a run, named as the replay tool's options (without the
# dashes, "_" for "-"), with the tool's defaults, in its order: the sizes of
# Model, the tuning parameters of set_params, then the evaluation's own.
_init = inspect.signature(Model.__init__).parameters
SIZES = {name: _init[name].default for name in
         ("value_unit", "horizon_count", "level_count", "pattern_length", "filter_window")}
PARAMS = {p.name: p.default for p in parameters()}
EVALUATION = {
    "filter": False,  # the Update flag: learn from the running median
    "learn_fraction": 0.5,  # only samples after this fraction of the series are scored
    "signal": "armed",  # which balance is the score: "armed" or "idle"
    # Above 0: the value unit is this multiple of the median absolute move of
    # the series' learning part (value_unit is then not used).
    "value_unit_relative": 0.0,
    # Above 0: resolve_delay is this many of the series' median time steps
    # (resolve_delay is then not used).
    "resolve_delay_samples": 0.0,
}
SETTINGS = {**SIZES, **PARAMS, **EVALUATION}


# The output types of the up and down sums of each signal.
SIGNALS = {"armed": (ARMED_UP_SUM, ARMED_DOWN_SUM), "idle": (IDLE_UP_SUM, IDLE_DOWN_SUM)}


def normalise_settings(settings=None, **overrides):
    """All settings with their defaults filled in and each value in its type;
    raises ValueError for an unknown name or a value that does not fit."""
    given = dict(settings or {}, **overrides)
    unknown = sorted(set(given) - set(SETTINGS))
    if unknown:
        raise ValueError("unknown setting%s: %s (known: %s)" % (
            "s" if len(unknown) > 1 else "", ", ".join(unknown), ", ".join(SETTINGS)))
    out = {}
    for name, default in SETTINGS.items():
        value = given.get(name, default)
        try:
            if isinstance(default, bool):
                if isinstance(value, str):
                    value = {"true": True, "false": False, "1": True, "0": False}[value.lower()]
                value = bool(value)
            elif isinstance(default, int):
                if isinstance(value, float) and not value.is_integer():
                    raise ValueError
                value = int(value)
                if not -(2**31) <= value < 2**31:
                    raise ValueError
            elif isinstance(default, float):
                value = float(value)
            else:
                value = str(value)
        except (ValueError, TypeError, KeyError):
            raise ValueError("setting %s: %r is not a valid %s" % (
                name, value, type(default).__name__)) from None
        out[name] = value
    if not out["value_unit"] > EPSILON:  # the smallest unit that builds a model
        raise ValueError("setting value_unit must exceed %g, got %r"
                         % (EPSILON, out["value_unit"]))
    if out["filter_window"] > MAX_FILTER_WINDOW:  # the replay tool's limit
        raise ValueError("setting filter_window: %d is above %d: the median filter would need "
                         "gigabytes for its first sample" % (out["filter_window"],
                                                              MAX_FILTER_WINDOW))
    if not 0.0 <= out["value_unit_relative"] < math.inf:
        raise ValueError("setting value_unit_relative must be 0 (off) or more, got %r"
                         % out["value_unit_relative"])
    if not 0.0 <= out["resolve_delay_samples"] < math.inf:
        raise ValueError("setting resolve_delay_samples must be 0 (off) or more, got %r"
                         % out["resolve_delay_samples"])
    if not 0.0 <= out["learn_fraction"] < 1.0:
        raise ValueError("setting learn_fraction must be in 0..1 (1 excluded), got %r"
                         % out["learn_fraction"])
    if out["signal"] not in SIGNALS:
        raise ValueError("setting signal must be armed or idle, got %r" % out["signal"])
    return out


def resolve_series(times, values, settings):
    """The settings in the series' own terms: with value_unit_relative on,
    value_unit is that multiple of the median absolute move of the learning
    part (of the non-zero moves, when most moves are 0); with
    resolve_delay_samples on, resolve_delay is that many median time steps
    (see delay_in_samples)."""
    out = dict(settings)
    if settings["resolve_delay_samples"] > 0:
        out["resolve_delay"] = delay_in_samples(times, settings["resolve_delay_samples"])
    relative = settings["value_unit_relative"]
    if not relative > 0:
        return out
    values = np.asarray(values, dtype=np.float64)
    learn = values[:max(2, int(len(values) * settings["learn_fraction"]))]
    moves = np.abs(np.diff(learn))
    typical = float(np.median(moves)) if moves.size else 0.0
    if not typical > EPSILON and np.any(moves > EPSILON):
        typical = float(np.median(moves[moves > EPSILON]))
    unit = relative * typical
    if not typical > EPSILON:
        raise ValueError("value_unit_relative: the learning part of the series does not move, "
                         "so it gives no unit: give value_unit")
    if not unit > EPSILON:
        raise ValueError("value_unit_relative: %r times the median move %r is %r, not above "
                         "%r: give a larger multiple, or value_unit"
                         % (relative, typical, unit, EPSILON))
    out["value_unit"] = unit
    return out


def format_number(value):
    """CSV text of a metric or setting: empty for undefined, shortest
    round-trip text for a float."""
    if value is None:
        return ""
    if isinstance(value, bool):
        return "1" if value else "0"
    if isinstance(value, float):
        return repr(value)
    return str(value)
