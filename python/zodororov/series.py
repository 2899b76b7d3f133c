"""Reads a series file in the input format of zodororov-replay: one sample a
line, time stamp and value, separated by commas, semicolons, tabs or blanks,
with an optional header line and `#` comments.

    times, values = read_series("examples/dax.csv")               # int64, float64
    times, values = read_series("prices.csv", columns="Date,Close")

Time stamps are whole seconds since 1970-01-01 UTC or UTC date-times
(YYYY-MM-DD, YYYY-MM-DD HH:MM[:SS], a T instead of the blank, a trailing Z,
YYYY.MM.DD); values are finite decimal numbers, with a decimal comma accepted
when the separator is a semicolon or a tab. The reader is the replay tool's
own, reached through the compiled module: it takes what the tool takes and
refuses what the tool refuses, in the tool's words (SeriesError, naming the
line), and time stamps that repeat or go backwards draw the tool's warning
(SeriesWarning).
"""

import os as _os
import warnings as _warnings

from . import _native

__all__ = ["SeriesError", "SeriesWarning", "read_series", "parse_series", "parse_time"]

# Columns that only a replay CSV has: a clear hint when one is given as a series.
REPLAY_COLUMNS = ("update", "h1_armed_up_sum")


class SeriesError(ValueError):
    """A series file that cannot be read: the message names the line and why."""


class SeriesWarning(UserWarning):
    """Time stamps of a series repeat or go backwards; the samples are taken
    in input order all the same."""


def parse_time(text):
    """Seconds since the epoch of a time field (seconds or a UTC date-time);
    raises ValueError with the reason."""
    return _native.parse_time(text)


def _columns(columns):
    """The time and value columns of "T,V" (numbers from 1, or header names)."""
    try:
        return _native.parse_columns(columns or "")
    except ValueError as error:
        raise SeriesError(str(error)) from None


def _read(data, columns, name, increasing):
    """The samples of series bytes, with the tool's warning given as a
    SeriesWarning, or with increasing its refusal of a time that goes back."""
    time_column, value_column = _columns(columns)
    try:
        times, values, header, warning, refusal = _native.read_series(
            data, time_column, value_column)
    except ValueError as error:
        raise SeriesError("%s: %s" % (name, error)) from None
    if header is not None and all(c in header for c in REPLAY_COLUMNS):
        raise SeriesError(
            "%s is a CSV written by zodororov-replay, not a series: give the series that "
            "was replayed (time stamps and values)" % name)
    if increasing and refusal:
        raise SeriesError("%s: %s" % (name, refusal))
    if warning:
        _warnings.warn("%s: %s" % (name, warning), SeriesWarning, stacklevel=3)
    return times, values


def parse_series(text, columns=None, name="input"):
    """Parses series text (str or UTF-8 bytes); returns (times int64, values
    float64)."""
    data = text.encode("utf-8") if isinstance(text, str) else bytes(text)
    return _read(data, columns, name, False)


def read_series(path, columns=None, increasing=False):
    """Reads a series file; returns (times int64, values float64). With
    increasing, a time stamp earlier than the one before is refused with its
    line."""
    with open(path, "rb") as f:
        data = f.read()
    return _read(data, columns, _os.fsdecode(path), increasing)
