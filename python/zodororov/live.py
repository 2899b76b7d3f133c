"""Following a growing series: each sample is learned and its outputs yielded
as soon as its line is complete, with checkpoints of the state file and a
restart that goes on exactly where the state file ends.

    model = zodororov.Model(value_unit=10, state_dir="state")
    for s in zodororov.follow("prices.csv", model, checkpoint_every=100):
        print(s.time, s.value, s.outputs[0].armed_up_sum)

The rules are those of `zodororov-replay --follow` (docs/replay.md), and the
two share their files: a state file and its follow file written by one are
resumed by the other.

- A path is followed as `tail -F` follows it: a file not there yet is waited
  for, a file renamed away and replaced (rotated) or truncated is read again
  from its start. A file object (sys.stdin, a pipe) is read until its end.
- A line is taken only once its line end has arrived; one still unfinished
  at the end, or when the file is replaced, is not taken (a FollowWarning says
  so).
- With a persistent model, the input rows the state file already holds (at or
  before the time in its header) are skipped; the follow file beside it
  (state_file + ".follow") restores the median filter's window and the count
  of rows at that time. After every save the state file is loaded back, so
  that the model goes on from exactly what the file holds.
- Rows whose time stamp goes back before the last learned sample's are
  skipped (with one FollowWarning).
- checkpoint_every=N saves when the count of samples learned (over restarts)
  reaches a multiple of N; checkpoint_seconds=S when S seconds passed since
  the last save and something new was learned. A save that fails gives a
  FollowWarning at once with the file and the reason, and is tried again at
  the next checkpoint. When the generator ends (its input ended, or it was
  closed, or an exception left the loop) a final save follows; if the last
  save failed, StateFileError is raised then.

Pass a model just created, with its parameters set as wanted and nothing fed
yet. A model whose state file loaded only in part (damaged) is refused with
StateFileError.
"""

import collections
import os
import time as _time
import warnings

import numpy as np

from . import series as _series

__all__ = ["follow", "FollowSample", "FollowWarning"]

FollowSample = collections.namedtuple("FollowSample", "time value result outputs")
FollowSample.__doc__ = """One learned sample: its time and value, the result of
update(), and outputs, a tuple of the Outputs of every horizon after it."""

_MAGIC = "zodororov-replay follow 1"
_MAX_LINE = 1 << 20


class FollowWarning(UserWarning):
    """What follow() notes on the way: a resume point, a rotated or truncated
    file, rows skipped, a line not taken, a checkpoint that failed."""


def _note(message):
    warnings.warn(message, FollowWarning, stacklevel=3)


def _state_time(path):
    """The time on line 2 of a state file, or None."""
    try:
        with open(path, "rb") as f:
            head = f.read(256)
    except OSError:
        return None
    lines = head.replace(b"\r\n", b"\n").replace(b"\r", b"\n").split(b"\n")
    if len(lines) < 2:
        return None
    text = lines[1].split(b"\x1a")[0].decode("ascii", "replace")
    return int(text) if _series._SECONDS.match(text) else None


def _sizes_text(model):
    return "%d %d %d %d %d" % (model.horizon_count, model.level_count, model.pattern_length,
                               model.pattern_count, model.filter_window)


def _parse_follow(text, sizes, state_time, filter_window):
    """(learned, at_time, window) from a follow file for this state, or None."""
    if not text.endswith("\n"):
        return None
    lines = text[:-1].split("\n")
    try:
        if len(lines) < 7 or lines[0] != _MAGIC or lines[-1] != "end":
            return None
        fields = {}
        for i, key in enumerate(("state-time", "sizes", "learned", "at-time", "window"), 1):
            name, _, value = lines[i].partition(" ")
            if name != key:
                return None
            fields[key] = value
        if int(fields["state-time"]) != state_time or fields["sizes"] != sizes:
            return None
        count = int(fields["window"])
        if not 0 <= count <= filter_window or len(lines) != count + 7:
            return None
        window = []
        for line in lines[6:6 + count]:
            t, _, v = line.partition(",")
            window.append((int(t), float(v)))
        if window and window[-1][0] != state_time:
            return None
        return int(fields["learned"]), int(fields["at-time"]), window
    except ValueError:
        return None


def _shortest(value):
    """A double as std::to_chars writes it, which the replay tool uses: the
    shortest text that reads back as the same double, fixed or scientific,
    whichever is shorter (fixed on a tie), a fixed integer written exactly."""
    fixed = np.format_float_positional(value, unique=True, trim="-")
    if value == value and abs(value) >= 2.0**53 and abs(value) != float("inf"):
        fixed = str(int(value))
    scientific = np.format_float_scientific(value, unique=True, trim="-", exp_digits=2)
    return scientific if len(scientific) < len(fixed) else fixed


def _follow_text(sizes, last_time, learned, at_time, window):
    lines = [_MAGIC, "state-time %d" % last_time, "sizes " + sizes, "learned %d" % learned,
             "at-time %d" % at_time, "window %d" % len(window)]
    lines += ["%d,%s" % (t, _shortest(v)) for t, v in window]
    lines.append("end")
    return "\n".join(lines) + "\n"


def _write_durably(path, text):
    temp = path + ".tmp"
    with open(temp, "w", encoding="ascii", newline="\n") as f:
        f.write(text)
        f.flush()
        os.fsync(f.fileno())
    os.replace(temp, path)
    _sync_directory(path)


def _sync_directory(path):
    if os.name != "posix":
        return
    fd = os.open(os.path.dirname(os.path.abspath(path)), os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


_RESTART = object()  # the followed file was replaced or truncated
_IDLE = object()     # nothing new for a while


def _path_lines(path, poll, idle_timeout):
    """Complete lines of a followed file, with _RESTART and _IDLE marks."""
    f, ident, offset, pending = None, None, 0, b""
    last_data = _time.monotonic()
    try:
        while True:
            if f is None:
                try:
                    f = open(path, "rb")
                    st = os.fstat(f.fileno())
                    ident, offset = (st.st_dev, st.st_ino), 0
                except FileNotFoundError:
                    f = None
            chunk = f.read(65536) if f is not None else b""
            if chunk:
                offset += len(chunk)
                last_data = _time.monotonic()
                pending += chunk
                *complete, pending = pending.split(b"\n")
                for line in complete:
                    yield line
                if len(pending) > _MAX_LINE:
                    raise _series.SeriesError("a line longer than %d bytes" % _MAX_LINE)
                continue
            if f is not None:
                try:
                    st = os.stat(path)
                except FileNotFoundError:
                    st = None
                why = None
                if st is not None and (st.st_dev, st.st_ino) != ident:
                    f.close()
                    f = None
                    why = "'%s' was replaced (rotated); reading the new file from its start" % path
                elif os.fstat(f.fileno()).st_size < offset:
                    f.seek(0)
                    offset = 0
                    why = "'%s' was truncated; reading it again from its start" % path
                if why:
                    if pending:
                        _note("an unfinished last line (%r) was not taken: the file was "
                              "replaced or truncated before its line end" % pending[:40])
                        pending = b""
                    _note(why)
                    yield _RESTART
                    continue
            if idle_timeout is not None and _time.monotonic() - last_data >= idle_timeout:
                break
            yield _IDLE
            _time.sleep(poll)
    finally:
        if f is not None:
            f.close()
    if pending:
        _note("an unfinished last line (%r) was not taken" % pending[:40])


def _file_lines(source):
    """Complete lines of a file object until its end."""
    while True:
        line = source.readline()
        if not line:
            return
        if isinstance(line, str):
            line = line.encode("utf-8")
        if not line.endswith(b"\n"):
            _note("an unfinished last line (%r) was not taken: the input ended before its "
                  "line end" % line[:40])
            return
        yield line[:-1]


class _Parser:
    """Lines of a series as the replay tool reads them, one at a time."""

    def __init__(self, columns):
        self.time_column = self.value_column = None
        if columns:
            parts = columns.split(",")
            if len(parts) != 2 or not all(parts):
                raise _series.SeriesError("columns must be given as T,V, got '%s'" % columns)
            self.time_column, self.value_column = parts
        self.restart()

    def restart(self):
        self.sep, self.number = None, 0

    def parse(self, raw):
        """(time, value), or None for a blank, comment or header line."""
        self.number += 1
        line = raw.decode("utf-8", "replace")
        if self.number == 1 and line.startswith("\ufeff"):
            line = line[1:]
        line = line.strip(" \t\r")
        if not line or line.startswith("#"):
            return None
        if self.sep is None:
            self.sep = _series._separator(line)
            first = _series._fields(line, self.sep)
            header = None if any(_series._is_data(f) for f in first) else first
            self.ti = _series._column(self.time_column, header, 0)
            self.vi = _series._column(self.value_column, header, 1)
            if header is not None:
                return None
        fields = _series._fields(line, self.sep)
        where = "line %d: " % self.number
        if len(fields) <= max(self.ti, self.vi):
            raise _series.SeriesError(where + "has %d field%s, needs at least %d" % (
                len(fields), "" if len(fields) == 1 else "s", max(self.ti, self.vi) + 1))
        t, why = _series._time(fields[self.ti])
        if why:
            raise _series.SeriesError(where + "time '%s': %s" % (fields[self.ti], why))
        v, why = _series._value(fields[self.vi], self.sep != ",")
        if why:
            raise _series.SeriesError(where + "value '%s': %s" % (fields[self.vi], why))
        return t, v


def follow(source, model, *, use_filter=False, checkpoint_every=None, checkpoint_seconds=None,
           columns=None, poll=0.01, idle_timeout=None):
    """Yields a FollowSample for every sample of source learned by model, as
    it arrives. source is a path (followed as it grows) or a file object
    (read to its end); columns "T,V" picks the time and value columns as
    read_series does. A followed path is read every `poll` seconds once
    nothing new is there; with idle_timeout the generator ends after that
    many seconds without new data, else only when it is closed. See the
    module's documentation for the checkpoint and resume rules."""
    if checkpoint_every is not None and int(checkpoint_every) < 1:
        raise ValueError("checkpoint_every must be 1 or more, got %r" % checkpoint_every)
    if checkpoint_seconds is not None and not float(checkpoint_seconds) > 0:
        raise ValueError("checkpoint_seconds must be above 0, got %r" % checkpoint_seconds)
    persist = model.state_file is not None
    if (checkpoint_every or checkpoint_seconds) and not persist:
        raise ValueError("checkpoints need a model with a state_dir")
    parser = _Parser(columns)
    if isinstance(source, (str, bytes, os.PathLike)):
        lines = _path_lines(os.fsdecode(source), poll, idle_timeout)
    else:
        lines = _file_lines(source)
    return _run(lines, parser, model, bool(use_filter),
                int(checkpoint_every) if checkpoint_every else 0,
                float(checkpoint_seconds) if checkpoint_seconds else 0.0, persist)


def _lock(path):
    """The follow run's lock on path, as the replay tool takes it: an open
    file, or RuntimeError when another process holds it."""
    f = open(path, "a+b")
    try:
        if os.name == "posix":
            import fcntl

            fcntl.flock(f.fileno(), fcntl.LOCK_EX | fcntl.LOCK_NB)
        else:
            import msvcrt

            f.seek(0)
            msvcrt.locking(f.fileno(), msvcrt.LK_NBLCK, 1)
    except OSError:
        f.close()
        raise RuntimeError("another follow run is using the state file %s (%s is locked); stop "
                           "it first" % (path[:-len(".follow.lock")], path)) from None
    return f


def _run(lines, parser, model, use_filter, every, seconds, persist):
    outcome = getattr(model, "load_outcome", None)
    if persist and outcome is not None and outcome.kind in ("damaged", "read error"):
        # Part of a file is neither what a run saved nor a fresh start.
        from . import FILE_LOAD_FAILED, StateFileError

        raise StateFileError(FILE_LOAD_FAILED, model.state_file,
                             "a follow run resumes only from a whole state file, and this one "
                             "is not (%s); put a whole copy back, or remove it to start afresh"
                             % outcome.message)
    lock = _lock(model.state_file + ".follow.lock") if persist else None
    try:
        yield from _follow(lines, parser, model, use_filter, every, seconds, persist)
    finally:
        if lock is not None:
            lock.close()


def _follow(lines, parser, model, use_filter, every, seconds, persist):
    sizes = _sizes_text(model)
    follow_path = model.state_file + ".follow" if persist else None
    window = collections.deque(maxlen=model.filter_window)
    have_last, last_time, at_time, tie_skip, learned = False, 0, 0, 0, 0
    if persist:
        state_time = _state_time(model.state_file)
        found = None
        if state_time is not None:
            for path in (follow_path, follow_path + ".next"):
                try:
                    with open(path, encoding="ascii") as f:
                        found = _parse_follow(f.read(), sizes, state_time, model.filter_window)
                except (OSError, UnicodeDecodeError):
                    found = None
                if found is not None:
                    if path != follow_path:
                        # A checkpoint cut after its save: finish it first.
                        os.replace(path, follow_path)
                        _sync_directory(follow_path)
                    break
        if found is not None:
            learned, at_time, samples = found
            for t, v in samples:
                model.update(t, v, use_filter)
                window.append((t, v))
            model.load()
            have_last, last_time, tie_skip = True, state_time, at_time
        elif state_time:
            have_last, last_time, tie_skip = True, state_time, float("inf")
        if have_last:
            _note("resuming after %stime %d, the last that %s holds; input rows up to it are "
                  "skipped" % ("sample %d, " % learned if found else "", last_time,
                               model.state_file))
    status = {"dirty": False, "ok": True, "last": _time.monotonic()}

    def checkpoint():
        status["last"] = _time.monotonic()
        if not persist or not status["dirty"]:
            return
        try:
            _write_durably(follow_path + ".next",
                           _follow_text(sizes, last_time, learned, at_time, window))
            model.save()
        except OSError as error:
            status["ok"] = False
            _note("checkpoint at sample %d: cannot save %s: %s; it is tried again at the next "
                  "checkpoint" % (learned, model.state_file, error))
            return
        try:
            os.replace(follow_path + ".next", follow_path)
            _sync_directory(follow_path)
        except OSError as error:
            _note("cannot rename %s.next: %s" % (follow_path, error))
        model.load()
        status["dirty"], status["ok"] = False, True

    skipped_done = skipped_back = learned_now = 0
    finished = False
    try:
        for raw in lines:
            if raw is _IDLE:
                if seconds and status["dirty"] and _time.monotonic() - status["last"] >= seconds:
                    checkpoint()
                continue
            if raw is _RESTART:
                parser.restart()
                continue
            sample = parser.parse(raw)
            if sample is None:
                continue
            t, v = sample
            if have_last and (t < last_time or (t == last_time and tie_skip > 0)):
                if t == last_time:
                    tie_skip -= 1
                if learned_now == 0:
                    skipped_done += 1
                else:
                    skipped_back += 1
                    if skipped_back == 1:
                        _note("time %d is before the last sample's %d; rows whose time goes "
                              "backwards are skipped" % (t, last_time))
                continue
            result = model.update(t, v, use_filter)
            at_time = at_time + 1 if have_last and t == last_time else 1
            have_last, last_time, tie_skip = True, t, 0
            learned += 1
            learned_now += 1
            status["dirty"] = True
            window.append((t, v))
            yield FollowSample(t, v, result,
                               tuple(model.outputs(h) for h in range(model.horizon_count)))
            if (every and learned % every == 0) or \
                    (seconds and _time.monotonic() - status["last"] >= seconds):
                checkpoint()
        finished = True
    finally:
        if not model.closed:
            checkpoint()
        if skipped_done:
            _note("%d rows skipped as learned before" % skipped_done)
        if skipped_back:
            _note("%d rows skipped as going back in time" % skipped_back)
        if not status["ok"] and (finished or not model.closed):
            from . import StateFileError

            raise StateFileError(-112, model.state_file, "the last save of follow() failed")
