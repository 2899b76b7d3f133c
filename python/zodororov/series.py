"""Reads a series file in the input format of zodororov-replay: one sample a
line, time stamp and value, separated by commas, semicolons, tabs or blanks,
with an optional header line and `#` comments.

    times, values = read_series("examples/dax.csv")               # int64, float64
    times, values = read_series("prices.csv", columns="Date,Close")

Time stamps are whole seconds since 1970-01-01 UTC or UTC date-times
(YYYY-MM-DD, YYYY-MM-DD HH:MM[:SS], a T instead of the blank, a trailing Z,
YYYY.MM.DD); values are finite decimal numbers, with a decimal comma accepted
when the separator is a semicolon or a tab. A line that does not parse raises
SeriesError with its line number, as the replay tool refuses it.

This reader is Python, not the replay tool's C++ reader reached through
_native, because the two do not give the same answers yet, and each side's
tests pin its own. They are meant to accept the same forms, but they refuse in
different words: a day that does not exist is "day is out of range for month"
here and "day 29 does not exist in 2023-02" there; a bad time of day is "not a
date of the form ..." here and names the part ("minute must have two digits",
"fractional seconds are not supported") there; a month or an hour out of range
is "month must be in 1..12" here and "month 13 is out of range" there; an
empty time is "not a number of seconds or a date" here and "empty" there; and
column 0 is "column numbers start at 1, got 0" here and "column 0 does not
exist (columns count from 1)" there. Using one reader takes one wording
agreed for every refusal, with both suites brought to it, and a bulk path in
C++ to match the NumPy one below.
"""

import datetime
import re

import numpy as np

__all__ = ["SeriesError", "read_series", "parse_series", "parse_time"]

INT32_MIN = -(2**31)
INT32_MAX = 2**31 - 1

_NUMBER = re.compile(r"[+-]?(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?\Z")
_SECONDS = re.compile(r"[+-]?\d+\Z")
_DATE = re.compile(
    r"(\d{4})([-.])(\d{1,2})\2(\d{1,2})(?:[ T](\d{1,2}):(\d{2})(?::(\d{2}))?Z?)?\Z")
_DATE_LIKE = re.compile(r"\d{4}[-.]")
_TIME_OF_DAY = re.compile(r"\d{1,2}:")
_EPOCH_ORDINAL = datetime.date(1970, 1, 1).toordinal()

# The plain form of most files, "time,value" with seconds or dates, read in bulk.
_VALUE = r"[+-]?(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?"
_PLAIN_SECONDS = re.compile(r"^[ \t]*([+-]?\d+)[ \t]*,[ \t]*(%s)[ \t]*$" % _VALUE, re.M)
_PLAIN_DATES = re.compile(r"^[ \t]*(\d{4}-\d{2}-\d{2})[ \t]*,[ \t]*(%s)[ \t]*$" % _VALUE, re.M)

# Columns that only a replay CSV has: a clear hint when one is given as a series.
REPLAY_COLUMNS = ("update", "h1_armed_up_sum")


class SeriesError(ValueError):
    """A series file that cannot be read: the message names the line and why."""


def _time(text):
    """Seconds since the epoch, or None with the reason."""
    if _DATE_LIKE.match(text):
        m = _DATE.match(text)
        if not m:
            return None, "not a date of the form YYYY-MM-DD[ HH:MM[:SS]]"
        year, month, day = int(m.group(1)), int(m.group(3)), int(m.group(4))
        hour, minute, second = (int(g) if g else 0 for g in m.group(5, 6, 7))
        try:
            days = datetime.date(year, month, day).toordinal() - _EPOCH_ORDINAL
            datetime.time(hour, minute, second)
        except ValueError as error:
            return None, str(error)
        seconds = days * 86400 + hour * 3600 + minute * 60 + second
    elif _SECONDS.match(text):
        if len(text.lstrip("+-").lstrip("0")) > 12:  # far outside the range, and int() of
            return None, "outside the 32-bit seconds range"  # thousands of digits refuses
        seconds = int(text)
    else:
        return None, "not a number of seconds or a date"
    if not INT32_MIN <= seconds <= INT32_MAX:
        return None, "outside the 32-bit seconds range"
    return seconds, None


def parse_time(text):
    """Seconds since the epoch of a time field (seconds or a UTC date-time);
    raises ValueError with the reason."""
    seconds, why = _time(text)
    if why:
        raise ValueError("time '%s': %s" % (text, why))
    return seconds


def _value(text, comma_decimal):
    if comma_decimal and "." not in text and text.count(",") == 1:
        text = text.replace(",", ".")
    if not _NUMBER.match(text):
        return None, "not a number"
    value = float(text)
    if value != value or value in (float("inf"), float("-inf")):
        return None, "out of the range of a double"
    return value, None


def _separator(line):
    for sep in ("\t", ";", ","):
        if sep in line:
            return sep
    return " "


def _fields(line, sep):
    if sep == " ":
        fields = []
        for part in line.split():
            # A date and its time of day separated by a blank are one field.
            if fields and _DATE_LIKE.match(fields[-1]) and " " not in fields[-1] \
                    and _TIME_OF_DAY.match(part):
                fields[-1] += " " + part
            else:
                fields.append(part)
        return fields
    if '"' not in line:
        return [field.strip(" \t\r") for field in line.split(sep)]
    fields, i, n = [], 0, len(line)
    while True:
        while i < n and line[i] in " \t" and line[i] != sep:
            i += 1
        field = ""
        if i < n and line[i] == '"':
            i += 1
            while i < n:
                if line[i] == '"':
                    if i + 1 < n and line[i + 1] == '"':
                        field += '"'
                        i += 2
                        continue
                    i += 1
                    break
                field += line[i]
                i += 1
        end = line.find(sep, i)
        if end < 0:
            end = n
        field += line[i:end].strip(" \t\r")
        fields.append(field)
        i = end
        if i >= n:
            return fields
        i += 1


def _is_data(field):
    return _time(field)[1] is None or _value(field, True)[1] is None


def _column(given, header, default):
    if given is None:
        return default
    if given.isdigit():
        if int(given) < 1:
            raise SeriesError("column numbers start at 1, got %s" % given)
        return int(given) - 1
    if header is None:
        raise SeriesError("column '%s' is a name, but the input has no header line" % given)
    for exact in (True, False):
        for i, name in enumerate(header):
            if name == given if exact else name.lower() == given.lower():
                return i
    raise SeriesError("no column named '%s' in the header (%s)" % (given, ", ".join(header)))


def _parse_plain(lines):
    """The samples of lines that all have the plain form, or None: then the
    line-by-line reader, which names the line and the reason of a refusal."""
    content = [line for line in lines if line.strip() and not line.lstrip().startswith("#")]
    body = "\n".join(content)
    for pattern, dates in ((_PLAIN_SECONDS, False), (_PLAIN_DATES, True)):
        found = pattern.findall(body)
        if len(found) != len(content) or not found:
            continue
        stamps, numbers = [f[0] for f in found], [f[1] for f in found]
        try:
            if dates:
                times = np.array(stamps, dtype="datetime64[D]").astype(np.int64) * 86400
            else:
                if max(map(len, stamps)) > 12:
                    return None  # out of range: the line reader names the line
                times = np.array(list(map(int, stamps)), dtype=np.int64)
        except (ValueError, OverflowError):
            return None  # e.g. a day that does not exist
        values = np.array(list(map(float, numbers)), dtype=np.float64)
        if times.min() < INT32_MIN or times.max() > INT32_MAX or not np.all(np.isfinite(values)):
            return None
        return times, values
    return None


def parse_series(text, columns=None, name="input"):
    """Parses series text; returns (times int64, values float64)."""
    time_column = value_column = None
    if columns:
        parts = columns.split(",")
        if len(parts) != 2 or not all(parts):
            raise SeriesError("columns must be given as T,V, got '%s'" % columns)
        time_column, value_column = parts
    if text.startswith("\ufeff"):
        text = text[1:]
    sep = None
    times, values = [], []
    lines = text.splitlines()
    for number, raw in enumerate(lines, 1):
        line = raw.strip(" \t\r")
        if not line or line.startswith("#"):
            continue
        if sep is None:
            sep = _separator(line)
            first = _fields(line, sep)
            header = None if any(_is_data(f) for f in first) else first
            if header is not None and all(c in header for c in REPLAY_COLUMNS):
                raise SeriesError(
                    "%s is a CSV written by zodororov-replay, not a series: give the series "
                    "that was replayed (time stamps and values)" % name)
            ti = _column(time_column, header, 0)
            vi = _column(value_column, header, 1)
            if sep == "," and (ti, vi) == (0, 1):
                plain = _parse_plain(lines[number - 1 if header is None else number:])
                if plain is not None:
                    return plain
            if header is not None:
                continue
        fields = _fields(line, sep)
        where = "%s: line %d: " % (name, number)
        if len(fields) <= max(ti, vi):
            raise SeriesError(where + "has %d field%s, needs at least %d" % (
                len(fields), "" if len(fields) == 1 else "s", max(ti, vi) + 1))
        t, why = _time(fields[ti])
        if why:
            raise SeriesError(where + "time '%s': %s" % (fields[ti], why))
        v, why = _value(fields[vi], sep != ",")
        if why:
            raise SeriesError(where + "value '%s': %s" % (fields[vi], why))
        times.append(t)
        values.append(v)
    if not times:
        raise SeriesError("%s: %s" % (name, "the input has no data rows"))
    return np.array(times, dtype=np.int64), np.array(values, dtype=np.float64)


def _data_line(text, sample):
    """The line number of the sample-th data line (from 0) of series text."""
    lines = text.splitlines()
    seen = -1
    header_skipped = False
    for number, raw in enumerate(lines, 1):
        line = raw.strip(" \t\r\ufeff")
        if not line or line.startswith("#"):
            continue
        if not header_skipped:
            header_skipped = True
            if not any(_is_data(f) for f in _fields(line, _separator(line))):
                continue
        seen += 1
        if seen == sample:
            return number
    return None


def _decode(data, name):
    """The text of a series file: UTF-8 (a byte-order mark allowed); UTF-16
    and binary files are refused by name."""
    if data.startswith((b"\xff\xfe", b"\xfe\xff")) or (len(data) > 1 and b"\x00" in data[:2]):
        raise SeriesError("%s is UTF-16 text: save it as UTF-8 (or ASCII)" % name)
    if b"\x00" in data:
        raise SeriesError("%s is not a text file (it holds NUL bytes)" % name)
    return data.decode("utf-8", errors="replace")


def read_series(path, columns=None, increasing=False):
    """Reads a series file; returns (times int64, values float64). With
    increasing, a time stamp earlier than the one before is refused with its
    line."""
    with open(path, "rb") as f:
        text = _decode(f.read(), str(path))
    times, values = parse_series(text, columns, name=str(path))
    if increasing and len(times) > 1:
        back = np.flatnonzero(np.diff(times) < 0)
        if back.size:
            k = int(back[0]) + 1
            raise SeriesError("%s: line %s: time %d is earlier than the time before it (%d): "
                              "the samples must be in time order" % (
                                  path, _data_line(text, k), times[k], times[k - 1]))
    return times, values
