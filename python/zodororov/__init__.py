"""zodororov: an online learner of one numeric time series, for Python.

A Model is one instance of the library's model: it takes samples (time in
seconds, value) one at a time or as NumPy arrays, and gives back per sample
the mean hit count and the eight signals of every horizon.

    import numpy as np
    import zodororov

    with zodororov.Model(value_unit=10, horizon_count=3) as model:
        model.set_params(resolve_delay=1440)
        results, outputs = model.update_many(times, values)   # (n,), (n, 3, 8)
        print(model.outputs(0).armed_up_sum)

The numbers are those of the C exports (Init, SetQAV, Update, GetOutputs,
DataFileOp, DeInit) fed the same samples one at a time, to the bit.
update_many runs the whole series in compiled code without holding the GIL.
A model is used by one thread at a time; a call while another thread's call
on the same model runs raises RuntimeError.

With state_dir the learned state persists in the file state_file: loaded when
the model is created, saved by close() (and by leaving a `with` block), and
on demand by load() and save(), which raise StateFileError on failure.

zodororov_ctypes drives any build of the library (the Windows DLLs included)
through ctypes; this package takes its constants and StateFileError from it.
"""

import collections
import os

import numpy as np

from . import _native

# The header's constants (codes, modes, output types, limits) are defined once,
# in zodororov_ctypes, and exported from here under the same names.
from zodororov_ctypes import (
    ARMED_DOWN_SHARE,
    ARMED_DOWN_SUM,
    ARMED_UP_SHARE,
    ARMED_UP_SUM,
    EPSILON,
    FILE_LOAD_FAILED,
    FILE_NOT_PERSISTENT,
    FILE_NOT_READY,
    FILE_OK,
    FILE_SAVE_FAILED,
    IDLE_DOWN_SHARE,
    IDLE_DOWN_SUM,
    IDLE_UP_SHARE,
    IDLE_UP_SUM,
    MAX_HITS,
    MAX_HORIZONS,
    MAX_LEVELS,
    MAX_PATTERN_LENGTH,
    MIN_FILTER_WINDOW,
    MIN_LEVELS,
    MIN_PATTERN_LENGTH,
    MODE_LOAD,
    MODE_SAVE,
    NO_PARAMS,
    NORM_EUCLIDEAN,
    NORM_SUM,
    NOT_READY,
    OUT_INDEX_HIGH,
    OUT_INDEX_LOW,
    OUT_NO_PARAMS,
    OUT_TYPE_HIGH,
    OUT_TYPE_LOW,
    OUTPUT_COUNT,
    CONSTANT_NAMES as _CONSTANT_NAMES,
    OUTPUT_NAMES,
    StateFileError,
    _file_identity,
    check_created,
    check_final_save,
    check_state_file,
    column_names,
    state_file_name,
)

__version__ = _native.__version__

__all__ = [
    "Model",
    "Outputs",
    "StateFileError",
    "replay",
    "replay_frame",
    "column_names",
    "state_file_name",
    "OUTPUT_NAMES",
] + list(_CONSTANT_NAMES)

Outputs = collections.namedtuple("Outputs", OUTPUT_NAMES)
Outputs.__doc__ = """The eight outputs of one horizon, in output-type order:
armed_up_sum (sum of the positive armed pattern signals, normalised),
armed_up_share (share of patterns whose armed signal is positive, 0..1),
armed_down_sum (magnitude of the sum of the negative armed signals),
armed_down_share (share of patterns whose armed signal is negative), and the
same four of the idle signals. The down shares are -0.0 when nothing counts."""

_INT32_MIN = -(2**31)
_INT32_MAX = 2**31 - 1


def _int32(name, value):
    value = int(value)
    if not _INT32_MIN <= value <= _INT32_MAX:
        raise ValueError("%s must fit a signed 32-bit integer, got %d" % (name, value))
    return value


def _clamp(value, low, high):
    return low if value < low else high if value > high else value


class Model:
    """One model instance (Init). Sizes are clamped as Init clamps them:
    horizon_count 1..MAX_HORIZONS, level_count MIN_LEVELS..MAX_LEVELS,
    pattern_length MIN_PATTERN_LENGTH..MAX_PATTERN_LENGTH, filter_window
    MIN_FILTER_WINDOW or more; the clamped values are the attributes of the
    same names. value_unit must exceed EPSILON (ValueError otherwise).

    With state_dir the learned state lives in state_file
    (QAV_<H><N><L>_<P>.txt in that directory, made with its parents when
    missing): loaded now (reset_on_load zeroes its histories and arming
    values) and saved by close(). An existing state file that cannot be read
    raises StateFileError before the model is created, and so does a
    state_dir where the state file cannot be created. Without state_dir
    nothing touches the file system.

    Call set_params() before the first update. close() (or leaving a `with`
    block) destroys the instance, saving the state file of a persistent one.
    """

    def __init__(
        self,
        value_unit=1.0,
        horizon_count=2,
        level_count=8,
        pattern_length=5,
        filter_window=5,
        state_dir=None,
        reset_on_load=False,
    ):
        self._native = None
        value_unit = float(value_unit)
        if not value_unit > EPSILON:
            raise ValueError("value_unit must exceed %g, got %r" % (EPSILON, value_unit))
        self.value_unit = value_unit
        self.horizon_count = _clamp(_int32("horizon_count", horizon_count), 1, MAX_HORIZONS)
        self.level_count = _clamp(_int32("level_count", level_count), MIN_LEVELS, MAX_LEVELS)
        self.pattern_length = _clamp(
            _int32("pattern_length", pattern_length), MIN_PATTERN_LENGTH, MAX_PATTERN_LENGTH
        )
        self.filter_window = max(_int32("filter_window", filter_window), MIN_FILTER_WINDOW)
        self.pattern_count = 2 ** (self.pattern_length - 1)
        self.state_file = None
        if state_dir is not None:
            state_dir = os.fsdecode(state_dir)
            self.state_file = os.path.join(
                state_dir, state_file_name(horizon_count, level_count, pattern_length)
            )
            check_state_file(self.state_file)
        self._params_set = False
        self._native = _native.NativeModel(
            value_unit,
            self.horizon_count,
            self.level_count,
            self.pattern_length,
            1 if reset_on_load else 0,
            self.filter_window,
            0 if state_dir is None else 1,
            "" if state_dir is None else state_dir,
        )
        if self.state_file is not None:
            try:
                check_created(self.state_file)
            except StateFileError:
                self._native.close()
                raise

    # Lifetime -------------------------------------------------------------

    def close(self):
        """DeInit: saves the state file of a persistent model, then frees the
        instance; raises StateFileError when that save did not complete (the
        instance is freed all the same). A second close does nothing; any
        other call on a closed model raises ValueError."""
        native = self._native
        if native is None or native.closed:
            return
        before = _file_identity(self.state_file) if self.state_file else None
        native.close()
        if self.state_file is not None:
            check_final_save(self.state_file, before)

    @property
    def closed(self):
        """True once close() has run."""
        return self._native is None or self._native.closed

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def __del__(self):
        native = getattr(self, "_native", None)
        if native is not None and not native.closed:
            native.close()

    def __repr__(self):
        return "<zodororov.Model H=%d N=%d L=%d%s%s>" % (
            self.horizon_count,
            self.level_count,
            self.pattern_length,
            " state_file=%r" % self.state_file if self.state_file else "",
            " closed" if self.closed else "",
        )

    # Parameters and samples -------------------------------------------------

    def set_params(
        self,
        prob_threshold=0.6,
        level_step=1.0,
        level_offset=0.5,
        arm_delay=0.0,
        resolve_delay=0.0,
        score_decay=2.0,
        signal_decay=2.0,
        move_step=1,
        min_hits=1,
        norm_mode=0,
        decay_idle=0,
    ):
        """SetQAV: sets the eleven tuning parameters, clamped into range, and
        enables updates; returns the pattern count 2**(pattern_length-1).
        The defaults are those of zodororov-replay. Delays are in minutes;
        prob_threshold 0..1; score_decay, signal_decay, move_step and
        min_hits 1 or more; norm_mode 0 or 1."""
        count = self._live().set_params(
            float(prob_threshold),
            float(level_step),
            float(level_offset),
            float(arm_delay),
            float(resolve_delay),
            float(score_decay),
            float(signal_decay),
            _int32("move_step", move_step),
            _int32("min_hits", min_hits),
            _int32("norm_mode", norm_mode),
            _int32("decay_idle", decay_idle),
        )
        self._params_set = True
        return count

    def update(self, time, value, use_filter=False):
        """Update: feeds one sample (time in whole seconds, 32-bit; value)
        and returns the mean hit count of the cells with hits (0 or more).
        With use_filter the model learns from the running median of the
        last filter_window values instead of the raw value."""
        native = self._ready()
        return native.update(_int32("time", time), float(value), bool(use_filter))

    def update_many(self, times, values, use_filter=False):
        """Feeds the samples times[i], values[i] in order, as update() would
        one at a time, and returns (results, outputs): results int32 of shape
        (n,) with each update's result, outputs float64 of shape
        (n, horizon_count, 8) with the outputs after each update, in
        output-type order (outputs[i, h] is outputs(h) after sample i).

        times takes any integer dtype, values float64 (both one-dimensional
        and of the same length; a list is converted). ValueError for other
        shapes or dtypes and for a time stamp outside the 32-bit range, with
        nothing fed. Strided arrays are copied; otherwise the two result
        arrays are the only memory taken in proportion to n. The loop runs
        without the GIL."""
        native = self._ready()
        return native.update_many(np.asarray(times), np.asarray(values), bool(use_filter))

    def outputs(self, horizon):
        """GetOutputs: the eight outputs of horizon `horizon` (0-based) as of
        the latest update, as an Outputs named tuple. IndexError for a
        horizon outside 0..horizon_count-1."""
        native = self._ready()
        horizon = int(horizon)
        if not 0 <= horizon < self.horizon_count:
            raise IndexError(
                "horizon %d is outside 0..%d" % (horizon, self.horizon_count - 1)
            )
        return Outputs(*(native.output(t, horizon) for t in range(OUTPUT_COUNT)))

    # The state file ---------------------------------------------------------

    def load(self, reset=False):
        """DataFileOp(1): loads the state file now (reset zeroes its histories
        and arming values). Returns True when a file was found and loaded (a
        file of other sizes loads nothing), False when there is none; raises
        StateFileError when it exists but cannot be read, and ValueError for a
        model without state_dir."""
        native = self._persistent()
        if not check_state_file(self.state_file):
            return False
        self._check(native.data_file_op(MODE_LOAD, 1 if reset else 0))
        return True

    def save(self):
        """DataFileOp(2): saves the learned state to state_file now; raises
        StateFileError when it cannot be written (the previous file is then
        unchanged), ValueError for a model without state_dir."""
        self._check(self._persistent().data_file_op(MODE_SAVE, 0))

    # Internals --------------------------------------------------------------

    def _live(self):
        if self.closed:
            raise ValueError("the model is closed")
        return self._native

    def _ready(self):
        native = self._live()
        if not self._params_set:
            raise RuntimeError("call set_params() before the first update")
        return native

    def _persistent(self):
        native = self._live()
        if self.state_file is None:
            raise ValueError("the model has no state_dir, so no state file")
        return native

    def _check(self, code):
        if code in (FILE_LOAD_FAILED, FILE_SAVE_FAILED):
            raise StateFileError(code, self.state_file)


def replay(times, values, use_filter=False, params=None, **init):
    """Feeds the arrays through a fresh Model(**init) after
    set_params(**params) and returns update_many's (results, outputs). The
    model is closed at the end (saving its state with state_dir)."""
    with Model(**init) as model:
        model.set_params(**(params or {}))
        return model.update_many(times, values, use_filter)


def _seconds(column):
    """A DataFrame column of time stamps as whole seconds since 1970 (UTC):
    integers as they are, datetime64 (naive taken as UTC) floored to the
    second."""
    import pandas as pd

    if pd.api.types.is_datetime64_any_dtype(column.dtype):
        if column.isna().any():
            raise ValueError("the time column holds missing time stamps (NaT)")
        if getattr(column.dtype, "tz", None) is not None:
            column = column.dt.tz_convert("UTC").dt.tz_localize(None)
        nanoseconds = column.to_numpy(dtype="datetime64[ns]").view(np.int64)
        return nanoseconds // 1_000_000_000
    return column.to_numpy()


def replay_frame(df, time="time", value="value", use_filter=False, params=None, model=None,
                 **init):
    """Replays the columns `time` and `value` of a pandas DataFrame and
    returns a DataFrame with the columns of zodororov-replay's CSV (time in
    seconds, value, update, then h1_armed_up_sum ... hH_idle_down_share) and
    the index of df.

    The time column holds integer seconds or datetime64 stamps (naive ones are
    taken as UTC; fractions of a second are dropped); the value column must be
    numeric. With `model` the samples go to that model (already set up);
    otherwise to a fresh Model(**init) after set_params(**params), closed at
    the end. Needs pandas."""
    import pandas as pd

    if model is not None and (init or params):
        raise TypeError("give either a model or its settings, not both")
    times = _seconds(df[time])
    values = df[value].to_numpy(dtype=np.float64)
    if model is None:
        with Model(**init) as fresh:
            fresh.set_params(**(params or {}))
            results, outputs = fresh.update_many(times, values, use_filter)
    else:
        results, outputs = model.update_many(times, values, use_filter)
    n, horizons = outputs.shape[0], outputs.shape[1]
    names = column_names(horizons)
    frame = pd.DataFrame(outputs.reshape(n, horizons * OUTPUT_COUNT), columns=names[3:],
                         index=df.index)
    frame.insert(0, "time", np.asarray(times, dtype=np.int64))
    frame.insert(1, "value", values)
    frame.insert(2, "update", results)
    return frame


# Evaluation and sweeps, on top of Model (imported last: they use the names above).
from .series import SeriesError, read_series  # noqa: E402
from .evaluation import evaluate, evaluate_series  # noqa: E402
from .sweeps import SpaceError, sweep  # noqa: E402

__all__ += ["read_series", "SeriesError", "evaluate", "evaluate_series", "sweep", "SpaceError"]
