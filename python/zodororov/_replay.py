"""The replays of whole series through a fresh model: of arrays (replay)
and of pandas frames (replay_frame), with the conversions of times and
values that Model.update_many makes."""

import numpy as _np

from zodororov_ctypes import _EXACT_INTEGER, _INT32_MAX, _INT32_MIN, exact_time, exact_value

from . import OUTPUT_COUNT, Model, column_names

# Times and values as arrays: the rules of exact_time and exact_value, checked
# with NumPy over the whole array; the 32-bit range of times and the finiteness
# of values are checked by the compiled loop before it feeds anything.

def _first(mask):
    return int(_np.argmax(mask))


def _is_pandas(obj):
    return type(obj).__module__.split(".")[0] == "pandas"


def times_array(times):
    if _is_pandas(times) and hasattr(times, "dtype"):
        return _seconds(times, "times")  # a Series or an Index: datetimes as well
    a = _np.asarray(times)
    kind = a.dtype.kind
    if kind in "iu":
        return a
    if kind == "M" and a.ndim == 1:
        # NumPy datetimes, as seconds since 1970 (UTC), when whole seconds.
        missing = _np.isnat(a)
        if missing.any():
            raise ValueError("times[%d] is missing (NaT)" % _first(missing))
        seconds = a.astype("datetime64[s]")
        fraction = seconds != a
        if fraction.any():
            i = _first(fraction)
            raise ValueError("times[%d] = %s is not a whole second" % (i, a[i]))
        return seconds.view(_np.int64)
    if kind == "f":
        bad = ~_np.isfinite(a)
        if bad.any():
            i = _first(bad)
            raise ValueError("times[%d] = %r is not finite" % (i, a.flat[i]))
        bad = (a < _INT32_MIN) | (a > _INT32_MAX)
        if bad.any():
            i = _first(bad)
            raise ValueError("times[%d] = %r is outside the 32-bit range of time stamps"
                             % (i, a.flat[i]))
        bad = a != _np.floor(a)
        if bad.any():
            i = _first(bad)
            raise ValueError("times[%d] = %r is not a whole number of seconds" % (i, a.flat[i]))
        return a.astype(_np.int64)
    if kind == "O" and a.ndim == 1:
        return _np.array([exact_time(x, "times[%d]" % i) for i, x in enumerate(a)],
                        dtype=_np.int64)
    if kind == "O":
        return a  # the compiled loop says what is wrong with its shape
    raise TypeError("times must be numbers of seconds or datetimes, got dtype %s" % a.dtype)


def values_array(values):
    a = _np.asarray(values)
    kind = a.dtype.kind
    if kind == "f":
        if a.dtype.itemsize <= 8:
            return a if a.dtype.itemsize == 8 else a.astype(_np.float64)
        wide = a.astype(_np.float64)
        bad = (wide != a) & ~_np.isnan(a)
        if bad.any():
            i = _first(bad)
            raise ValueError("values[%d] = %r is not exactly a float64" % (i, a.flat[i]))
        return wide
    if kind in "iu":
        if a.size and (a.min() < -_EXACT_INTEGER or a.max() > _EXACT_INTEGER):
            i = _first((a < -_EXACT_INTEGER) | (a > _EXACT_INTEGER))
            raise ValueError("values[%d] = %d is not exactly a float64: integers are taken up "
                             "to 2**53 in magnitude" % (i, a.flat[i]))
        return a.astype(_np.float64)
    if kind == "O" and a.ndim == 1:
        return _np.array([exact_value(x, True, "values[%d]" % i) for i, x in enumerate(a)],
                        dtype=_np.float64)
    if kind == "O":
        return a
    raise TypeError("values must be real numbers, got dtype %s" % a.dtype)


def replay(times, values, use_filter=False, params=None, allow_nonfinite=False, **init):
    """Replays arrays through a fresh model.

    Parameters
    ----------
    times, values : array_like
        As Model.update_many takes them.
    use_filter, allow_nonfinite : bool
        As for Model.update_many.
    params : dict, optional
        Tuning parameters by name, set before the first sample.
    **init
        The arguments of Model (value_unit, the sizes, state_dir, ...).

    Returns
    -------
    results, outputs : numpy.ndarray
        Those of Model.update_many. The model is closed at the end (saving
        its state with state_dir).
    """
    with Model(**init) as model:
        model.set_params(**(params or {}))
        return model.update_many(times, values, use_filter, allow_nonfinite)


# replay_frame: pandas in, pandas out.

def _seconds(obj, what):
    """A pandas Series or Index of time stamps as int64 seconds since 1970
    (UTC): integers and floats by the rule of update_many, datetime64 (naive
    taken as UTC, tz-aware converted to it) when they are whole seconds."""
    import pandas as pd

    series = obj.to_series() if isinstance(obj, pd.Index) else obj
    if pd.api.types.is_datetime64_any_dtype(series.dtype):
        missing = series.isna().to_numpy()
        if missing.any():
            raise ValueError("%s: time stamp %d is missing (NaT)" % (what, _first(missing)))
        if getattr(series.dtype, "tz", None) is not None:
            series = series.dt.tz_convert("UTC").dt.tz_localize(None)
        nanoseconds = series.to_numpy(dtype="datetime64[ns]").view(_np.int64)
        fraction = nanoseconds % 1_000_000_000 != 0
        if fraction.any():
            i = _first(fraction)
            raise ValueError("%s: time stamp %d (%s) is not a whole second; floor the time "
                             "stamps first (.dt.floor('s'))" % (what, i, series.iloc[i]))
        return nanoseconds // 1_000_000_000
    if pd.api.types.is_extension_array_dtype(series.dtype) and series.isna().any():
        raise ValueError("%s: time stamp %d is missing" % (
            what, _first(series.isna().to_numpy())))
    if pd.api.types.is_integer_dtype(series.dtype) or pd.api.types.is_float_dtype(series.dtype):
        return times_array(series.to_numpy())
    raise TypeError("%s holds %s, not time stamps: integer seconds or datetime64 "
                    "(pandas.to_datetime converts texts)" % (what, series.dtype))


def _frame_times(df, time):
    """The time stamps of df: column `time`, or the index (time=None, or no
    column of that name and the index named so or the default name)."""
    import pandas as pd

    if time is not None and time in df.columns:
        return _seconds(df[time], "column %r" % (time,))
    index = df.index
    if time is not None and time != index.name and time != "time":
        raise KeyError("no column %r (columns: %s) and the index is named %r" % (
            time, ", ".join(map(str, df.columns)), index.name))
    if isinstance(index, pd.MultiIndex):
        raise TypeError("the time stamps cannot come from a MultiIndex; pass time=<column>")
    if (time is not None and index.name != time and isinstance(index, pd.RangeIndex)
            and index.start == 0 and index.step == 1):
        raise KeyError("no column %r, and the index is the default RangeIndex (row numbers, "
                       "not time stamps): pass time=<column>, or time=None to take the index"
                       % (time,))
    return _seconds(index, "the index")


def replay_frame(df, time="time", value="value", use_filter=False, params=None, model=None,
                 allow_nonfinite=False, **init):
    """Replays a pandas DataFrame or Series. Needs pandas.

    Parameters
    ----------
    df : pandas.DataFrame or pandas.Series
        The series: a DataFrame's columns, or a Series of values stamped by
        its index.
    time : str or None
        The column of the time stamps; with None, or when df has no such
        column, the index: a DatetimeIndex (naive stamps taken as UTC,
        tz-aware ones converted to UTC) or integer seconds (not the default
        RangeIndex, unless time=None). Datetimes must be whole seconds.
    value : str
        The column of the values; a DataFrame without it whose only other
        column is one gives that one.
    use_filter, allow_nonfinite : bool
        As for Model.update_many: NaN or infinite values are refused unless
        allow_nonfinite, missing time stamps always.
    params : dict, optional
        Tuning parameters by name, for a fresh model.
    model : Model, optional
        A model to feed as it is set up (then neither params nor init).
    **init
        The arguments of a fresh Model, closed at the end.

    Returns
    -------
    pandas.DataFrame
        The columns of zodororov-replay's CSV (time in seconds, value,
        update, then h1_armed_up_sum ... hH_idle_down_share), with the index
        of df.

    Raises
    ------
    KeyError
        No such column, or an index that holds no time stamps.
    TypeError, ValueError
        As Model.update_many, the message naming the row's position.
    """
    import pandas as pd

    if model is not None and (init or params):
        raise TypeError("give either a model or its settings, not both")
    if isinstance(df, pd.Series):
        # Its own values, stamped by its index (or by column `time` of no frame).
        df = df.to_frame(name="value")
        value = "value"
    times = _frame_times(df, time)
    if value not in df.columns:
        others = [c for c in df.columns if c != time]
        if value != "value" or len(others) != 1:
            raise KeyError("no column %r (columns: %s): pass value=<column>"
                           % (value, ", ".join(map(str, df.columns))))
        value = others[0]  # the one column there is
    column = df[value]
    if pd.api.types.is_extension_array_dtype(column.dtype) and pd.api.types.is_numeric_dtype(
            column.dtype):
        column = column.astype("float64")  # a missing value becomes NaN
    values = values_array(column.to_numpy())
    if model is None:
        with Model(**init) as fresh:
            fresh.set_params(**(params or {}))
            results, outputs = fresh.update_many(times, values, use_filter, allow_nonfinite)
    else:
        results, outputs = model.update_many(times, values, use_filter, allow_nonfinite)
    n, horizons = outputs.shape[0], outputs.shape[1]
    names = column_names(horizons)
    frame = pd.DataFrame(outputs.reshape(n, horizons * OUTPUT_COUNT), columns=names[3:],
                         index=df.index)
    frame.insert(0, "time", _np.asarray(times, dtype=_np.int64))
    frame.insert(1, "value", values)
    frame.insert(2, "update", results)
    return frame
