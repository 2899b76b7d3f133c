"""Following a growing series: each sample is learned and its outputs yielded
as soon as its line is complete, with checkpoints of the state file and a
restart that goes on exactly where the state file ends.

    model = zodororov.Model(value_unit=10, state_dir="state")
    for s in zodororov.follow("prices.csv", model, checkpoint_every=100):
        print(s.time, s.value, s.outputs[0].armed_up_sum)

This is `zodororov-replay --follow` (docs/replay.md): the same compiled
follow engine decides what is learned, saves the checkpoints and keeps the
follow record, so a state file and its record written by one are resumed by
the other. It needs the compiled module's Model (a zodororov_ctypes Model is
refused with TypeError).

- A path is followed as `tail -F` follows it: a file not there yet is waited
  for, a file renamed away and replaced (rotated) or truncated is read again
  from its start. A file object (sys.stdin, a pipe) is read until its end.
- A line is taken only once its line end has arrived; one still unfinished
  at the end, or when the file is replaced, is not taken (a FollowWarning says
  so).
- With a persistent model, the input rows the state file already holds are
  skipped: the follow record beside it (state_file + ".follow") names the
  state file by the digest of its bytes, the count of samples learned, the
  last one's time with the count of rows at that time, and the median
  filter's window. After every save the state file is loaded back, so that
  the model goes on from exactly what the file holds.
- A state file holding learned samples that no record places in the input
  (no record, or one for other bytes: the file was saved by something else
  since) is refused with StateFileError and nothing learned: resume_after=T
  takes the rows at or before time T as learned, from_start=True learns every
  row of the input into the state. A fresh state file without a record
  starts at the input's start.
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

import collections as _collections
import os as _os
import time as _time
import warnings as _warnings

from zodororov_ctypes import exact_time

from . import _native
from . import series as _series

__all__ = ["follow", "FollowSample", "FollowWarning"]

FollowSample = _collections.namedtuple("FollowSample", "time value result outputs")
FollowSample.__doc__ = """One learned sample: its time and value, the result of
update(), and outputs, a tuple of the Outputs of every horizon after it."""


class FollowWarning(UserWarning):
    """What follow() notes on the way: a resume point, a rotated or truncated
    file, rows skipped, a line not taken, a checkpoint that failed."""


def _note(message):
    _warnings.warn(message, FollowWarning, stacklevel=3)


_RESTART = object()  # the followed file was replaced or truncated
_IDLE = object()     # nothing new for a while


def _stop(engine):
    """The engine refused to go on: its last note says why."""
    texts = engine.notes()
    for other in texts[:-1]:
        _note(other)
    raise _series.SeriesError(texts[-1] if texts else "a bad line")


def _path_lines(engine, poll, idle_timeout):
    """Complete lines of the file the engine follows, with _RESTART and _IDLE
    marks."""
    last_data = _time.monotonic()
    wait_ms = max(1, int(poll * 1000))
    while True:
        got = engine.read(wait_ms)
        if got is False:
            _stop(engine)
        if got == "restart":
            yield _RESTART
        elif got == "idle":
            if idle_timeout is not None and _time.monotonic() - last_data >= idle_timeout:
                engine.drop("following ended before its line end")
                return
            yield _IDLE
        elif got:
            last_data = _time.monotonic()
            yield from got


def _file_lines(engine, source):
    """Complete lines of a file object until its end."""
    while True:
        chunk = source.readline()
        if not chunk:
            engine.drop("the input ended before its line end")
            return
        if isinstance(chunk, str):
            chunk = chunk.encode("utf-8")
        got = engine.feed(chunk)
        if got is False:
            _stop(engine)
        yield from got


def follow(source, model, *, use_filter=False, checkpoint_every=None, checkpoint_seconds=None,
           columns=None, poll=0.01, idle_timeout=None, from_start=False, resume_after=None):
    """Yields a FollowSample for every sample of source learned by model, as
    it arrives. source is a path (followed as it grows) or a file object
    (read to its end); columns "T,V" picks the time and value columns as
    read_series does. A followed path is read every `poll` seconds once
    nothing new is there; with idle_timeout the generator ends after that
    many seconds without new data, else only when it is closed. from_start
    and resume_after (a time in seconds) say where a persistent model starts
    when no follow record matches its state file. See the module's
    documentation for the checkpoint and resume rules."""
    if checkpoint_every is not None and int(checkpoint_every) < 1:
        raise ValueError("checkpoint_every must be 1 or more, got %r" % checkpoint_every)
    if checkpoint_seconds is not None and not float(checkpoint_seconds) > 0:
        raise ValueError("checkpoint_seconds must be above 0, got %r" % checkpoint_seconds)
    native = getattr(model, "_native", None)
    if not isinstance(native, _native.NativeModel):
        raise TypeError("follow needs a zodororov.Model of the compiled module, which runs the "
                        "follow engine; got %r" % (model,))
    persist = model.state_file is not None
    if (checkpoint_every or checkpoint_seconds) and not persist:
        raise ValueError("checkpoints need a model with a state_dir")
    if (from_start or resume_after is not None) and not persist:
        raise ValueError("from_start and resume_after need a model with a state_dir")
    if from_start and resume_after is not None:
        raise ValueError("from_start and resume_after cannot be used together")
    if resume_after is not None:
        resume_after = exact_time(resume_after, "resume_after")
    _series._columns(columns)  # refused here, before anything starts
    engine = _native.NativeFollower(model._native, columns or "", bool(use_filter),
                                    int(checkpoint_every) if checkpoint_every else 0,
                                    float(checkpoint_seconds) if checkpoint_seconds else 0.0,
                                    bool(from_start), resume_after)
    if isinstance(source, (str, bytes, _os.PathLike)):
        path = _os.fsdecode(source)
        # "-" names a file here, not standard input as on the tool's command line.
        if not engine.open(_os.path.join(".", path) if path == "-" else path):
            _cannot_follow(engine)
        lines = _path_lines(engine, poll, idle_timeout)
    else:
        lines = _file_lines(engine, source)
    return _run(lines, engine, model)


def _cannot_follow(engine):
    """The input cannot be followed: the engine's last note says why."""
    texts = engine.notes()
    engine.close()
    raise OSError(texts[-1] if texts else "the input cannot be followed")


def _say(engine):
    """The engine's notes as FollowWarnings."""
    for text in engine.notes():
        _note(text)


def _refuse(engine, refusal, model):
    from . import FILE_LOAD_FAILED, StateFileError

    texts = engine.notes()
    text = texts[-1] if texts else "the follow run could not start"
    for other in texts[:-1]:
        _note(other)
    if refusal == "busy":
        raise RuntimeError(text)
    raise StateFileError(FILE_LOAD_FAILED, model.state_file, text)


def _run(lines, engine, model):
    try:
        refusal = engine.start()
        if refusal is not None:
            _refuse(engine, refusal, model)
        engine.begin()
        _say(engine)
        yield from _follow(lines, engine, model)
    finally:
        engine.close()


def _follow(lines, engine, model):
    finished = False
    try:
        for raw in lines:
            if raw is _IDLE:
                if engine.checkpoint_due():
                    engine.checkpoint()
                    _say(engine)
                continue
            if raw is _RESTART:
                engine.restart()
                continue
            got = engine.take(raw)
            if got is False:
                _stop(engine)
            _say(engine)
            if got is None:
                continue
            t, v, result = got
            yield FollowSample(t, v, result,
                               tuple(model.outputs(h) for h in range(model.horizon_count)))
            engine.delivered()
            _say(engine)
        finished = True
    finally:
        if not model.closed and not engine.fatal:
            engine.checkpoint()
        _say(engine)
        if engine.skipped_done:
            _note("%d rows skipped as learned before" % engine.skipped_done)
        if engine.skipped_backward:
            _note("%d rows skipped as going back in time" % engine.skipped_backward)
        if not engine.last_save_ok and (finished or not model.closed):
            from . import FILE_SAVE_FAILED, StateFileError

            raise StateFileError(FILE_SAVE_FAILED, model.state_file,
                                 "the last save of follow() failed")
