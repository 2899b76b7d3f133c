"""Python access to the zodororov shared library through ctypes.

    from zodororov_ctypes import Model

    with Model(value_unit=10, horizon_count=2) as model:
        model.set_qav(prob_threshold=0.6)
        for t, v in samples:
            model.update(t, v)
        print(model.outputs(0))

This module drives any build of the library, the Windows DLLs included, and
needs only the standard library; for speed and NumPy arrays use the package
`zodororov`, which takes its constants and StateFileError from here.

The library is looked for, in this order: the path in the environment variable
ZODOROROV_LIBRARY; next to this module; in a build tree of the project
(build/*/src below the module's parent directory, never a sanitizer build);
then on the system's library path.
"""

import ctypes
import ctypes.util
import glob
import os
import stat
import sys

__all__ = [
    "Model",
    "StateFileError",
    "load_library",
    "is_sanitizer_build",
    "check_state_file",
    "check_created",
    "check_final_save",
    "state_file_name",
    "replay",
    "column_names",
    "OUTPUT_NAMES",
]

# The header's constants, by name: exported here and by the zodororov package.
CONSTANT_NAMES = (
    "OUTPUT_COUNT",
    "ARMED_UP_SUM",
    "ARMED_UP_SHARE",
    "ARMED_DOWN_SUM",
    "ARMED_DOWN_SHARE",
    "IDLE_UP_SUM",
    "IDLE_UP_SHARE",
    "IDLE_DOWN_SUM",
    "IDLE_DOWN_SHARE",
    "NOT_READY",
    "NO_PARAMS",
    "OUT_NO_PARAMS",
    "OUT_TYPE_LOW",
    "OUT_TYPE_HIGH",
    "OUT_INDEX_LOW",
    "OUT_INDEX_HIGH",
    "FILE_OK",
    "FILE_NOT_READY",
    "FILE_NOT_PERSISTENT",
    "FILE_LOAD_FAILED",
    "FILE_SAVE_FAILED",
    "MODE_LOAD",
    "MODE_SAVE",
    "MAX_HORIZONS",
    "MIN_LEVELS",
    "MAX_LEVELS",
    "MIN_PATTERN_LENGTH",
    "MAX_PATTERN_LENGTH",
    "MIN_FILTER_WINDOW",
    "MAX_HITS",
    "EPSILON",
    "NORM_SUM",
    "NORM_EUCLIDEAN",
)
__all__ += CONSTANT_NAMES

# The eight output types of a horizon, in type order (0..7).
OUTPUT_NAMES = (
    "armed_up_sum",
    "armed_up_share",
    "armed_down_sum",
    "armed_down_share",
    "idle_up_sum",
    "idle_up_share",
    "idle_down_sum",
    "idle_down_share",
)

OUTPUT_COUNT = len(OUTPUT_NAMES)
# The output types by name, as in zodororov.h (ARMED_UP_SUM = 0, ...).
(ARMED_UP_SUM, ARMED_UP_SHARE, ARMED_DOWN_SUM, ARMED_DOWN_SHARE,
 IDLE_UP_SUM, IDLE_UP_SHARE, IDLE_DOWN_SUM, IDLE_DOWN_SHARE) = range(OUTPUT_COUNT)

# Result codes, as in zodororov.h.
NOT_READY = 0
NO_PARAMS = -1
OUT_NO_PARAMS = -100.0
OUT_TYPE_LOW = -101.0
OUT_TYPE_HIGH = -102.0
OUT_INDEX_LOW = -201.0
OUT_INDEX_HIGH = -202.0
FILE_OK = 0
FILE_NOT_READY = 1
FILE_NOT_PERSISTENT = 0
FILE_LOAD_FAILED = -111
FILE_SAVE_FAILED = -112
MODE_LOAD = 1
MODE_SAVE = 2

# Size limits: Init clamps the sizes into these ranges. EPSILON is the
# smallest magnitude the model keeps: a ValueUnit not above it builds no model.
MAX_HORIZONS = 4
MIN_LEVELS = 2
MAX_LEVELS = 32
MIN_PATTERN_LENGTH = 2
MAX_PATTERN_LENGTH = 16
MIN_FILTER_WINDOW = 2
MAX_HITS = 1000000
EPSILON = 1e-9

# NormMode of SetQAV: the up and down sums of a horizon are scaled by the sum
# of their magnitudes, or by the Euclidean length of the pair.
NORM_SUM = 0
NORM_EUCLIDEAN = 1


class StateFileError(OSError):
    """A state file could not be read (code FILE_LOAD_FAILED, -111) or
    written (FILE_SAVE_FAILED, -112); `path` names the file. After a failed
    save the previous file is unchanged."""

    def __init__(self, code, path, reason=None):
        self.code = code
        self.path = path
        what = "cannot load" if code == FILE_LOAD_FAILED else "cannot save"
        super().__init__("%s state file %s (%d)%s" % (
            what, path, code, ": " + reason if reason else ""))

    def __reduce__(self):
        return (type(self), (self.code, self.path))


def state_file_name(horizon_count, level_count, pattern_length):
    """The name of the state file, QAV_<H><N><L>_<P>.txt, of these sizes
    (clamped as Init clamps them)."""
    h = _clamp(int(horizon_count), 1, MAX_HORIZONS)
    n = _clamp(int(level_count), MIN_LEVELS, MAX_LEVELS)
    length = _clamp(int(pattern_length), MIN_PATTERN_LENGTH, MAX_PATTERN_LENGTH)
    return "QAV_%d%d%d_%d.txt" % (h, n, length, 2 ** (length - 1))


def check_state_file(path):
    """Raises StateFileError(FILE_LOAD_FAILED, path) when something exists at
    path that a load could not read: not a regular file, or not readable.
    Returns whether a state file exists there."""
    try:
        mode = os.stat(path).st_mode
    except (FileNotFoundError, NotADirectoryError):
        return False
    except OSError as error:
        raise StateFileError(FILE_LOAD_FAILED, path, error.strerror)
    if not stat.S_ISREG(mode):
        raise StateFileError(FILE_LOAD_FAILED, path, "not a regular file")
    if not os.access(path, os.R_OK):
        raise StateFileError(FILE_LOAD_FAILED, path, "not readable")
    return True

_LIBRARY_NAMES = {
    "win32": ("ZODOROROV.dll", "zodororov.dll", "libzodororov.dll"),
    "darwin": ("libzodororov.dylib",),
}


# Symbols only a sanitizer-instrumented binary holds. Such a library cannot be
# loaded into an uninstrumented interpreter (or aborts it), so the search
# never takes one; ZODOROROV_LIBRARY or an explicit path still may.
_SANITIZER_MARKS = (b"__asan_init", b"__ubsan_handle_", b"__tsan_init", b"__msan_init")


def _file_identity(path):
    """What changes when a save replaces the file at path (None: no file)."""
    try:
        st = os.stat(path)
    except OSError:
        return None
    return (st.st_dev, st.st_ino, st.st_mtime_ns, st.st_size)


def check_created(path):
    """Raises StateFileError(FILE_SAVE_FAILED, path) when an instance just
    created left no state file at path: its directory could not be made or
    written, so its saves would fail too."""
    if not os.path.isfile(path):
        raise StateFileError(FILE_SAVE_FAILED, path, "cannot create it")


def check_final_save(path, before):
    """Raises StateFileError(FILE_SAVE_FAILED, path) when the save of the
    destruction did not replace the file whose identity was `before`."""
    after = _file_identity(path)
    if after is None or after == before:
        raise StateFileError(FILE_SAVE_FAILED, path, "the save at close did not complete")


def is_sanitizer_build(path):
    """True when the file at path is a sanitizer-instrumented binary."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError:
        return False
    return any(mark in data for mark in _SANITIZER_MARKS)


def _candidates():
    """Paths to try, most specific first."""
    env = os.environ.get("ZODOROROV_LIBRARY")
    if env:
        yield env
        return
    names = _LIBRARY_NAMES.get(sys.platform, ("libzodororov.so", "libzodororov.so.1"))
    here = os.path.dirname(os.path.abspath(__file__))
    for name in names:
        yield os.path.join(here, name)
    # A build tree beside the module's directory: <project>/build/<name>/src,
    # the default build first.
    project = os.path.dirname(here)
    for name in names:
        found = glob.glob(os.path.join(project, "build", "*", "src", name))
        found.sort(key=lambda p: (os.path.basename(os.path.dirname(os.path.dirname(p))) != "default", p))
        for path in found:
            if not is_sanitizer_build(path):
                yield path
    found = ctypes.util.find_library("zodororov")
    if found:
        yield found


_library = None


def load_library(path=None):
    """Loads the library (once) and declares the six exports' signatures.
    The path it was loaded from is in the attribute `zodororov_path`."""
    global _library
    if path is None and _library is not None:
        return _library
    loader = ctypes.CDLL
    # The exports use stdcall on 32-bit Windows.
    if sys.platform == "win32" and ctypes.sizeof(ctypes.c_void_p) == 4:
        loader = ctypes.WinDLL
    tried = []
    lib = None
    for candidate in [path] if path else _candidates():
        # A bare name from find_library is not a file; let the loader search.
        if os.sep in candidate and not os.path.exists(candidate):
            tried.append(candidate + " (missing)")
            continue
        try:
            lib = loader(candidate)
            lib.zodororov_path = candidate
            break
        except OSError as error:
            tried.append("%s (%s)" % (candidate, error))
    if lib is None:
        raise OSError(
            "zodororov library not found; set ZODOROROV_LIBRARY to its path. Tried: "
            + "; ".join(tried or ["nothing"])
        )

    handle = ctypes.c_void_p
    i32 = ctypes.c_int32
    f64 = ctypes.c_double
    lib.Init.argtypes = [f64, i32, i32, i32, i32, i32, i32, ctypes.c_char_p]
    lib.Init.restype = handle
    lib.DeInit.argtypes = [handle]
    lib.DeInit.restype = None
    lib.SetQAV.argtypes = [handle, f64, f64, f64, f64, f64, f64, f64, i32, i32, i32, i32]
    lib.SetQAV.restype = i32
    lib.Update.argtypes = [handle, i32, f64, i32]
    lib.Update.restype = i32
    lib.GetOutputs.argtypes = [handle, i32, i32]
    lib.GetOutputs.restype = f64
    lib.DataFileOp.argtypes = [handle, i32, i32]
    lib.DataFileOp.restype = i32
    if path is None:
        _library = lib
    return lib


def _clamp(value, low, high):
    return low if value < low else high if value > high else value


def _int32(name, value):
    value = int(value)
    if not -(2**31) <= value < 2**31:
        raise ValueError("%s must fit a signed 32-bit integer, got %d" % (name, value))
    return value


class Model(object):
    """One model instance. Close it (or use it as a context manager) to run
    DeInit, which also saves the state file of a persistent instance."""

    def __init__(
        self,
        value_unit=1.0,
        horizon_count=2,
        level_count=8,
        pattern_length=5,
        reset_on_load=False,
        filter_window=5,
        state_dir=None,
        library=None,
    ):
        """Init. With state_dir the learned state persists in that directory
        (see state_file); without it nothing touches the file system. An
        existing state file that cannot be read raises StateFileError before
        anything is created."""
        self._lib = load_library(library)
        self._handle = None
        self.state_file = None
        # Only an instance with storage reads and writes its state file.
        self._persists = bool(state_dir) and float(value_unit) > EPSILON
        if state_dir:
            self.state_file = os.path.join(
                os.fsdecode(state_dir), state_file_name(horizon_count, level_count, pattern_length))
            check_state_file(self.state_file)
        directory = os.fsencode(state_dir) if state_dir else None
        handle = self._lib.Init(
            float(value_unit),
            _int32("horizon_count", horizon_count),
            _int32("level_count", level_count),
            _int32("pattern_length", pattern_length),
            1 if reset_on_load else 0,
            _int32("filter_window", filter_window),
            1 if state_dir else 0,
            directory,
        )
        if not handle:
            raise MemoryError("Init could not create an instance")
        self._handle = handle
        if self._persists:
            try:
                check_created(self.state_file)
            except StateFileError:
                self.close(check=False)
                raise
        # The library clamps the horizon count; the same bounds give the number
        # of horizons that outputs() can read.
        self.horizon_count = _clamp(int(horizon_count), 1, MAX_HORIZONS)

    # Lifetime -------------------------------------------------------------

    def close(self, check=True):
        """DeInit: saves the state file when the instance persists, then frees
        it; raises StateFileError when that save did not complete (the
        instance is freed all the same). Calling it again does nothing."""
        if self._handle is not None:
            handle, self._handle = self._handle, None
            before = _file_identity(self.state_file) if self._persists else None
            self._lib.DeInit(handle)
            if check and self._persists:
                check_final_save(self.state_file, before)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def __del__(self):
        try:
            self.close(check=False)
        except Exception:
            pass

    def _live(self):
        if self._handle is None:
            raise ValueError("the instance is closed")
        return self._handle

    # The exports ------------------------------------------------------------

    def set_qav(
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
        """SetQAV: returns the pattern count (0 for an instance without storage)."""
        return self._lib.SetQAV(
            self._live(),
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

    def update(self, time, value, use_filter=False):
        """Update with a time in seconds (32-bit) and a value: returns the mean
        hit count, or NO_PARAMS before set_qav."""
        return self._lib.Update(
            self._live(), _int32("time", time), float(value), 1 if use_filter else 0
        )

    def get_outputs(self, type, index):
        """GetOutputs: output `type` (0..7) of horizon `index`, or a negative
        OUT_* sentinel."""
        return self._lib.GetOutputs(self._live(), _int32("type", type), _int32("index", index))

    def data_file_op(self, mode, reset=False):
        """DataFileOp: MODE_LOAD or MODE_SAVE the state file now. Returns the
        export's code; raises StateFileError instead of returning
        FILE_LOAD_FAILED or FILE_SAVE_FAILED."""
        code = self._lib.DataFileOp(self._live(), _int32("mode", mode), 1 if reset else 0)
        if code in (FILE_LOAD_FAILED, FILE_SAVE_FAILED):
            raise StateFileError(code, self.state_file)
        return code

    def load(self, reset=False):
        """Loads the state file now. Returns True when a file was found and
        loaded (a file of other sizes loads nothing), False when there is no
        file; raises StateFileError when one exists but cannot be read, and
        ValueError for an instance without state_dir."""
        self._persistent()
        if not check_state_file(self.state_file):
            return False
        self.data_file_op(MODE_LOAD, reset)
        return True

    def save(self):
        """Saves the state file now; raises StateFileError when it cannot be
        written (the previous file is kept), ValueError without state_dir."""
        self._persistent()
        self.data_file_op(MODE_SAVE)

    def _persistent(self):
        if self.state_file is None:
            raise ValueError("the instance has no state_dir, so no state file")

    # Convenience ------------------------------------------------------------

    def outputs(self, index):
        """The eight outputs of horizon `index`, as a dict by OUTPUT_NAMES."""
        return {name: self.get_outputs(t, index) for t, name in enumerate(OUTPUT_NAMES)}

    def output_row(self):
        """All outputs of all horizons, horizon by horizon, in type order."""
        return [
            self.get_outputs(t, h)
            for h in range(self.horizon_count)
            for t in range(len(OUTPUT_NAMES))
        ]


def replay(samples, use_filter=False, qav=None, **init):
    """Feeds (time, value) pairs through a fresh instance and returns one row
    per sample: (time, value, update result, [outputs of every horizon]).

    `init` takes the keyword arguments of Model, `qav` a dict of those of
    set_qav. The instance is closed (and its state saved, with state_dir) at
    the end.
    """
    rows = []
    with Model(**init) as model:
        if model.set_qav(**(qav or {})) <= 0:
            raise ValueError("SetQAV refused: the value unit must exceed 1e-9")
        for time, value in samples:
            result = model.update(time, value, use_filter)
            rows.append((int(time), float(value), result, model.output_row()))
    return rows


def column_names(horizon_count):
    """The column names that zodororov-replay writes for this many horizons."""
    names = ["time", "value", "update"]
    for h in range(1, _clamp(int(horizon_count), 1, MAX_HORIZONS) + 1):
        names += ["h%d_%s" % (h, name) for name in OUTPUT_NAMES]
    return names
