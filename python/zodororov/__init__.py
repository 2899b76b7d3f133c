"""zodororov: an online learner of one numeric time series, for Python.

A Model is one instance of the library's model: it takes samples (time in
seconds, value) one at a time or as NumPy arrays, and gives back per sample
the mean hit count and the eight signals of every horizon.

    import numpy as np
    import zodororov

    with zodororov.Model(10, horizon_count=3) as model:
        model.set_params(resolve_delay=1440)
        results, outputs = model.update_many(times, values)   # (n,), (n, 3, 8)
        print(model.outputs(0).armed_up_sum)

The numbers are those of the C exports (Init, SetQAV, Update, GetOutputs,
DataFileOp, DeInit) fed the same samples one at a time, to the bit.
update_many runs the whole series in compiled code without holding the GIL.
A model is used by one thread at a time; a call while another thread's call
on the same model runs raises RuntimeError.

Parameters: a model starts with the defaults of parameters(), or those its
constructor names; set_params(**changes) changes only those it names and
returns the model; get_params() gives every argument of the constructor, the
eleven as the library clamped them, so that Model(**model.get_params()) and
scikit-learn's clone make a model set up alike.

Times and values are taken when they convert exactly: times are whole seconds
within the 32-bit range (integers, or floats without a fraction), values are
float64 (float32 widened, integers up to 2**53 in magnitude). Anything else is
refused with the reason, and so are NaN and infinite values unless
allow_nonfinite=True, which passes them to the model as the C exports do.

With state_dir the learned state persists in the file state_file: loaded when
the model is created, saved by close() (and by leaving a `with` block), and
on demand by load() and save(). What each load and save did is the library's
own StateOutcome: failures raise StateFileError with the library's reason,
and a damaged state file, kept aside by the library, is named in a
StateFileWarning. A model pickles to its sizes, parameters and learned state, exactly: the copy
(without a state_dir) continues to the bit as the original would.

zodororov_ctypes drives any build of the library (the Windows DLLs included)
through ctypes with the same Model API; this package shares with it
StateFileError, StateOutcome and the rules for arguments, and takes the
library's constants, names and tables from its compiled module.
"""

import collections as _collections
import os as _os
import warnings as _warnings

from . import _native

# The library's own tables and constants, from its compiled module: the
# header's codes, modes, output types, limits and sentinels by their names
# without the ZODOROROV_ prefix, the output names, the sizes and the tuning
# parameters. The rules for arguments, StateFileError and StateOutcome are
# the host's side, which both Models share with zodororov_ctypes.
from zodororov_ctypes import (
    Parameter,
    StateFileError,
    StateFileWarning,
    StateOutcome,
    _INT32_MAX,
    _INT32_MIN,
    _ModelBase,
    _value_unit,
    changed_params,
    exact_count,
    exact_time,
    exact_value,
    snake_case,
)

__version__ = _native.__version__

# FILE_OK, MODE_LOAD, ARMED_UP_SUM, ... as module names, used below too.
_CONSTANT_NAMES = tuple(sorted(_native.CONSTANTS))
globals().update(_native.CONSTANTS)

# The output types of a horizon, in type order (ARMED_UP_SUM = 0, ...).
OUTPUT_NAMES = tuple(name for name, _meaning in _native.OUTPUTS)

Outputs = _collections.namedtuple("Outputs", OUTPUT_NAMES)
Outputs.__doc__ = "The outputs of one horizon, in output-type order: " + "; ".join(
    "%s (%s)" % output for output in _native.OUTPUTS) + ". The down shares are -0.0 when " \
    "nothing counts."

__all__ = [
    "Model",
    "Outputs",
    "Parameter",
    "StateFileError",
    "StateFileWarning",
    "StateOutcome",
    "parameters",
    "replay",
    "replay_frame",
    "column_names",
    "state_file_name",
    "OUTPUT_NAMES",
] + list(_CONSTANT_NAMES)

# The library's own table of the tuning parameters (from zodororov.h).
_PARAMETERS = tuple(
    Parameter(snake_case(name), float if real else int, default, lowest, highest)
    for name, real, default, lowest, highest in _native.PARAMETERS)
_PARAMETER_NAMES = tuple(p.name for p in _PARAMETERS)
# The sizes' defaults, as Init's arguments of the Model are named.
_SIZE_DEFAULTS = {snake_case(name): default for name, default, _low, _high in _native.SIZES}


def column_names(horizon_count):
    """The column names that zodororov-replay writes.

    Parameters
    ----------
    horizon_count : int
        Clamped as Init clamps it.

    Returns
    -------
    list of str
        time, value, update, then h1_armed_up_sum ... hH_idle_down_share.
    """
    return _native.column_names(_int32(horizon_count))


def state_file_name(horizon_count, level_count, pattern_length):
    """The name of the state file of these sizes.

    Parameters
    ----------
    horizon_count, level_count, pattern_length : int
        Clamped as Init clamps them.

    Returns
    -------
    str
        QAV_<H><N><L>_<P>.txt, as the library names it.
    """
    return _native.state_file_name(_int32(horizon_count), _int32(level_count),
                                   _int32(pattern_length))


def _int32(x):
    return min(max(int(x), _INT32_MIN), _INT32_MAX)


def parameters():
    """The eleven tuning parameters of SetQAV, in its order.

    Returns
    -------
    tuple of Parameter
        (name, type, default, lowest, highest) each: the library's own
        defaults and the ranges its clamping keeps (highest inf: no upper
        limit; level_step is also raised to level_offset).
    """
    return _PARAMETERS


class Model(_ModelBase):
    """One model instance (Init).

    Parameters
    ----------
    value_unit : float
        The unit of the values; every threshold is a multiple of it. Must be
        a real number above EPSILON (ValueError otherwise).
    horizon_count, level_count, pattern_length, filter_window : int
        The sizes, clamped as Init clamps them (horizon_count
        1..MAX_HORIZONS, level_count MIN_LEVELS..MAX_LEVELS, pattern_length
        MIN_PATTERN_LENGTH..MAX_PATTERN_LENGTH, filter_window
        MIN_FILTER_WINDOW or more); the model's attributes of the same names
        hold what it got. A size that is not an int (a float, a string, a
        bool) is a TypeError.
    state_dir : str, bytes, os.PathLike or None
        With a directory, the learned state lives in state_file
        (QAV_<H><N><L>_<P>.txt there, the directory made with its parents
        when missing; "" is the current directory, as DataDir "" in the C
        API): loaded now (load_outcome says how the load went) and saved by
        close(). None (the default): nothing touches the file system.
    reset_on_load : bool
        Zero the loaded histories and arming values.
    **params
        Tuning parameters by name (see parameters()), as set_params takes
        them; the others start at their defaults.

    Raises
    ------
    StateFileError
        Up front, with nothing touched: a state_dir where no file can be
        created (missing and cannot be made, read-only, not writable), a
        state file that could not be replaced, or one the library cannot
        read (not a regular file, no access, a read error part way).
    TypeError, ValueError
        A size, value_unit or tuning parameter of the wrong type or value.

    Warns
    -----
    StateFileWarning
        A state file that cannot be taken whole (other sizes, a line out of
        place, a file that ends early), which the library kept aside.

    Notes
    -----
    close() (or leaving a `with` block) destroys the instance, saving the
    state file of a persistent one. A model pickles (and copies) to its
    sizes, parameters and learned state, to the bit; the copy has no
    state_dir. ``Model(**model.get_params())`` and scikit-learn's clone make
    a model set up alike (with the same state_dir).
    """

    def __init__(
        self,
        value_unit=1.0,
        *,
        horizon_count=_SIZE_DEFAULTS["horizon_count"],
        level_count=_SIZE_DEFAULTS["level_count"],
        pattern_length=_SIZE_DEFAULTS["pattern_length"],
        filter_window=_SIZE_DEFAULTS["filter_window"],
        state_dir=None,
        reset_on_load=False,
        **params,
    ):
        self._native = None
        tuning = changed_params(_PARAMETERS, {p.name: p.default for p in _PARAMETERS}, params)
        self._remember(dict(value_unit=value_unit, horizon_count=horizon_count,
                            level_count=level_count, pattern_length=pattern_length,
                            filter_window=filter_window, state_dir=state_dir,
                            reset_on_load=reset_on_load), params)
        unit = _value_unit(value_unit, EPSILON)
        h = exact_count("horizon_count", horizon_count)
        n = exact_count("level_count", level_count)
        length = exact_count("pattern_length", pattern_length)
        window = exact_count("filter_window", filter_window)
        self.state_file = None
        self.load_outcome = None
        if state_dir is not None:
            state_dir = _os.fsdecode(state_dir)
            self.state_file = _native.state_file_path(state_dir, h, n, length)
            # What the replay tool refuses up front, decided by the library.
            refused = _native.check_state_dir(state_dir)
            if refused is not None:
                raise StateFileError(FILE_SAVE_FAILED, self.state_file,
                                     outcome=StateOutcome.from_dict(refused))
        self._native = _native.NativeModel(
            unit,
            h,
            n,
            length,
            1 if reset_on_load else 0,
            window,
            0 if state_dir is None else 1,
            "" if state_dir is None else state_dir,
        )
        if self.state_file is not None:
            self.load_outcome = StateOutcome.from_dict(self._native.load_outcome)
            created = StateOutcome.from_dict(self._native.last_outcome)
            refused = _native.check_state_replace(self.state_file)
            failed = (self.load_outcome if not self.load_outcome.ok
                      else created if not created.ok
                      else StateOutcome.from_dict(refused) if refused is not None else None)
            if failed is not None:
                # Its save at destruction is guarded: the file stays as it is.
                self._native.close()
                code = FILE_LOAD_FAILED if failed is self.load_outcome else FILE_SAVE_FAILED
                raise StateFileError(code, self.state_file, outcome=failed)
            _warn_if_kept(self.load_outcome)
        self._sizes = self._native.sizes()
        self._native.set_params(tuple(tuning[name] for name in _PARAMETER_NAMES))

    # Lifetime -------------------------------------------------------------

    def close(self):
        """DeInit: saves the state file of a persistent model, then frees the
        instance. A second close does nothing; any other call on a closed
        model raises ValueError.

        Raises
        ------
        StateFileError
            With the library's reason, when the final save did not complete
            or was withheld to protect a file the model could not read (the
            instance is freed all the same).

        Notes
        -----
        Nothing is saved when nothing changed since the file was last loaded
        whole or saved, and the file at the path is that one or another of
        these sizes (one another instance saved there since): its bytes stay
        as they are.
        """
        native = self._native
        if native is None or native.closed:
            return
        saved = StateOutcome.from_dict(native.close())
        if not saved.ok:
            raise StateFileError(FILE_SAVE_FAILED, self.state_file, outcome=saved)

    @property
    def closed(self):
        """True once close() has run."""
        return self._native is None or self._native.closed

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

    def __reduce__(self):
        # The learned state as the model holds it (more than the state file
        # keeps, and to the bit), so that the copy goes on exactly as this one.
        native = self._live()
        return (_unpickle, ({
            "format": _PICKLE_FORMAT,
            "sizes": dict(self._sizes),
            "params": self._tuning(),
            "state": native.state(),
        },))

    # Parameters and samples -------------------------------------------------

    def _tuning(self):
        # As the library clamped them.
        return dict(zip(_PARAMETER_NAMES, self._live().params()))

    def _set_tuning(self, changes):
        merged = changed_params(_PARAMETERS, self._tuning(), changes)
        self._native.set_params(tuple(merged[name] for name in _PARAMETER_NAMES))

    def update(self, time, value, use_filter=False, allow_nonfinite=False):
        """Update: feeds one sample.

        Parameters
        ----------
        time : int or float
            Whole seconds within the 32-bit range (a float without a
            fraction is taken).
        value : float
            A real number that is exactly a float64.
        use_filter : bool
            Learn from the running median of the last filter_window values
            instead of the raw value.
        allow_nonfinite : bool
            Feed a NaN or infinite value as the C export would, instead of
            refusing it.

        Returns
        -------
        int
            The mean hit count of the cells with hits (0 or more).

        Raises
        ------
        TypeError, ValueError
            A time or value that does not convert exactly, or a NaN or
            infinite value without allow_nonfinite.
        """
        native = self._live()
        return native.update(exact_time(time), exact_value(value, allow_nonfinite),
                             bool(use_filter))

    def update_many(self, times, values, use_filter=False, allow_nonfinite=False, outputs=None,
                    score=None):
        """Feeds the samples times[i], values[i] in order, as update() would
        one at a time, in one compiled loop that runs without the GIL.

        Parameters
        ----------
        times : array_like, pandas Index or Series
            One-dimensional: seconds of any integer dtype, or floats without
            fractions, within the 32-bit range; or datetimes (a
            DatetimeIndex, a datetime Series, NumPy datetime64; naive ones
            taken as UTC), when whole seconds.
        values : array_like or pandas Series
            Of the same length: float64 as they are, float32 and float16
            widened, integers up to 2**53 in magnitude.
        use_filter, allow_nonfinite : bool
            As for update().
        outputs : sequence of int, optional
            The output types to keep, in the order given (the last axis has
            as many); an empty list keeps none, and outputs is None.
        score : zodororov._native.Scorer, optional
            Takes each sample's scores as the model runs and scores the
            windows of its plan after the last sample, in the same call (read
            them with its rows() and records()).

        Returns
        -------
        results : numpy.ndarray
            int32 of shape (n,), each update's result.
        outputs : numpy.ndarray
            float64 of shape (n, horizon_count, 8): the outputs after each
            update, in output-type order (outputs[i, h] is outputs(h) after
            sample i).

        Raises
        ------
        TypeError
            A dtype that holds no numbers or times (bool, str).
        ValueError
            A value or time that does not convert exactly, a NaN or infinite
            value without allow_nonfinite, or a bad shape. The message names
            the first sample at fault, and nothing is fed.

        Warns
        -----
        SeriesWarning
            Time stamps that repeat or go backwards (the replay tool's
            warning); the samples are fed in input order all the same.

        Notes
        -----
        Strided arrays are copied; float64 values and integer times are
        not, and then the two result arrays are the only memory taken in
        proportion to n.
        """
        native = self._live()
        times = _replay.times_array(times)
        kept = None if outputs is None else [exact_count("outputs", t) for t in outputs]
        done = native.update_many(times, _replay.values_array(values), bool(use_filter),
                                  bool(allow_nonfinite), kept, score)
        # Said as the replay tool says it; the samples are fed as they come.
        warning = native.time_order_warning
        if warning:
            from .series import SeriesWarning

            _warnings.warn("times: " + warning, SeriesWarning, stacklevel=2)
        return done

    def outputs(self, horizon):
        """GetOutputs: the eight outputs of one horizon as of the latest update.

        Parameters
        ----------
        horizon : int
            0-based, below horizon_count.

        Returns
        -------
        Outputs
            The named tuple of the eight, in output-type order.

        Raises
        ------
        IndexError
            A horizon outside 0..horizon_count-1.
        """
        native = self._live()
        horizon = exact_count("horizon", horizon)
        if not 0 <= horizon < self.horizon_count:
            raise IndexError(
                "horizon %d is outside 0..%d" % (horizon, self.horizon_count - 1)
            )
        return Outputs(*(native.output(t, horizon) for t in range(OUTPUT_COUNT)))

    # The state file ---------------------------------------------------------

    def load(self, reset=False):
        """DataFileOp(1): loads the state file now.

        Parameters
        ----------
        reset : bool
            Zero the loaded histories and arming values.

        Returns
        -------
        StateOutcome
            The library's word: kind "loaded" (the whole file), "no file",
            "empty", "other sizes" (nothing loaded) or "damaged" (a line out
            of place, which the message names; the values as they read), the
            last two with `kept`, where the library kept the file aside. True
            when a file was found and read, False when there is none.

        Raises
        ------
        StateFileError
            With the library's reason, when a file exists but cannot be
            read, or is damaged or of other sizes and could not be kept aside
            (close() then leaves it as it is).
        ValueError
            A model without state_dir.

        Warns
        -----
        StateFileWarning
            Names a file the library kept aside.
        """
        native = self._persistent()
        native.data_file_op(MODE_LOAD, 1 if reset else 0)
        outcome = StateOutcome.from_dict(native.last_outcome)
        if not outcome.ok:
            raise StateFileError(FILE_LOAD_FAILED, self.state_file, outcome=outcome)
        _warn_if_kept(outcome)
        return outcome

    def save(self):
        """DataFileOp(2): saves the learned state to state_file now.

        Returns
        -------
        StateOutcome
            The library's word on the save.

        Raises
        ------
        StateFileError
            With the library's reason, when the file cannot be written (the
            previous file is then unchanged).
        ValueError
            A model without state_dir.
        """
        native = self._persistent()
        native.data_file_op(MODE_SAVE, 0)
        outcome = StateOutcome.from_dict(native.last_outcome)
        if not outcome.ok:
            raise StateFileError(FILE_SAVE_FAILED, self.state_file, outcome=outcome)
        return outcome

    # Internals --------------------------------------------------------------

    def _live(self):
        if self.closed:
            raise ValueError("the model is closed")
        return self._native

    def _persistent(self):
        native = self._live()
        if self.state_file is None:
            raise ValueError("the model has no state_dir, so no state file")
        return native


def _warn_if_kept(outcome):
    """Names a state file the library kept aside."""
    if outcome.kept:
        _warnings.warn(outcome.message, StateFileWarning, stacklevel=3)


_PICKLE_FORMAT = 1


def _unpickle(data):
    if data.get("format") != _PICKLE_FORMAT:
        raise ValueError("a pickled zodororov.Model of format %r; this version reads format %d"
                         % (data.get("format"), _PICKLE_FORMAT))
    sizes = data["sizes"]
    model = Model(sizes["value_unit"], horizon_count=sizes["horizon_count"],
                  level_count=sizes["level_count"], pattern_length=sizes["pattern_length"],
                  filter_window=sizes["filter_window"])
    model.set_params(**data["params"])
    model._native.restore(data["state"])
    return model


# The replays of whole series with the conversions of their times and values,
# evaluation, sweeps and live following, on top of Model (imported last: they
# use the names above).
from . import _replay  # noqa: E402
from ._replay import replay, replay_frame  # noqa: E402
from .series import SeriesError, SeriesWarning, read_series  # noqa: E402
from .evaluation import evaluate, evaluate_series  # noqa: E402
from .sweeps import SpaceError, sweep  # noqa: E402

from .live import FollowSample, FollowWarning, follow  # noqa: E402

__all__ += ["read_series", "SeriesError", "SeriesWarning", "evaluate", "evaluate_series", "sweep",
            "SpaceError", "follow", "FollowSample", "FollowWarning"]
