"""Python access to the zodororov shared library through ctypes.

    from zodororov_ctypes import Model

    with Model(10, horizon_count=2) as model:
        model.set_params(prob_threshold=0.55)
        for t, v in samples:
            model.update(t, v)
        print(model.outputs(0).armed_up_sum)

This module drives any build of the library, the Windows DLLs included, and
needs only the standard library (update_many needs NumPy). Its Model has the
API of zodororov.Model, as far as the six exports allow; for speed use the
package `zodororov`, which takes StateFileError, StateOutcome and the rules
for arguments from here (and everything the library defines from its
compiled module).

The library is looked for, in this order: the path in the environment variable
ZODOROROV_LIBRARY; next to this module; in the package zodororov installed by
pip beside it; in a build tree of the project (build/*/src below the module's
parent directory, never a sanitizer build); in the install prefix (<prefix>/lib
for the module in <prefix>/lib/python3.x/...-packages); then on the system's
library path.

Everything the library defines comes from its public header zodororov.h:
the exports' signatures, the constants (FILE_OK, ARMED_UP_SUM, ...), the
output names, the sizes' and the tuning parameters' defaults and ranges. It
is read when the first Model is made or a constant is first asked for: from
the path in
ZODOROROV_HEADER; next to this module; beside pip's build of the library;
in the source tree (include/ beside this module's directory); in the install
prefix (<prefix>/include for <prefix>/lib/python3.x/...-packages); next to the
loaded library or in include/ beside its directory.
"""

import collections
import ctypes
import ctypes.util
import glob
import math
import numbers
import operator
import os
import re
import stat
import sys
import threading

# The names this module exports besides the header's constants and output
# names, which exist once the header has been read (see __getattr__).
_PUBLIC = [
    "Model",
    "Outputs",
    "Parameter",
    "parameters",
    "parse_parameters",
    "parse_header",
    "header",
    "Header",
    "Size",
    "StateFileError",
    "load_library",
    "is_sanitizer_build",
    "StateFileWarning",
    "StateOutcome",
    "check_state_file",
    "state_file_name",
    "state_file_path",
    "replay",
    "column_names",
    "OUTPUT_NAMES",
]

_INT32_MIN = -(2**31)
_INT32_MAX = 2**31 - 1


# --- The library's header: its tables, constants and prototypes -------------

Parameter = collections.namedtuple("Parameter", "name type default lowest highest")
Parameter.__doc__ = """One tuning parameter of SetQAV: its name in Python
(snake_case), its type (float or int), its default, and the range the library
clamps it into (highest inf: no upper limit; level_step is also raised to
level_offset)."""

Size = collections.namedtuple("Size", "name default lowest highest")
Size.__doc__ = """One size of Init: its name in Python (snake_case), its
default and the range Init clamps it into."""

Header = collections.namedtuple("Header", "constants outputs sizes parameters prototypes")
Header.__doc__ = """What the module takes from zodororov.h: `constants`
{NAME: value} (without the ZODOROROV_ prefix, the output types included),
`outputs` (the output names in type order, lower case), `sizes` (Size
tuples in Init's order), `parameters` (Parameter tuples in SetQAV's order)
and `prototypes` {export: (result type, [argument types])} as C type names."""


def snake_case(name):
    """ProbThreshold -> prob_threshold."""
    return re.sub(r"(?<!^)(?=[A-Z])", "_", name).lower()


def _macro_entries(text, name):
    """The entries X(a, b, ...) of the header's list `#define name(X)`, each
    as its list of argument texts (a string literal keeps its quotes)."""
    found = re.search(r"#\s*define\s+%s\(X\)((?:[^\n]*\\\n)*[^\n]*)" % name, text)
    if not found:
        raise ValueError("the header has no %s list" % name)
    body = found.group(1).replace("\\\n", " ")
    token = r'"(?:[^"\\]|\\.)*"|[^,()"]+|[(),]'
    entries, args, depth = [], None, 0
    for part in re.findall(token, body):
        if args is None:
            if part.strip() == "X":
                args = []
            continue
        if part == "(":
            depth += 1
            if depth == 1:
                args.append("")
                continue
        elif part == ")":
            depth -= 1
            if depth == 0:
                entries.append([a.strip() for a in args])
                args = None
                continue
        elif part == "," and depth == 1:
            args.append("")
            continue
        args[-1] += part
    return entries


def _number(token, constants):
    named = {"HUGE_VAL": math.inf, "INT32_MAX": _INT32_MAX, "INT32_MIN": _INT32_MIN}
    if token in named:
        return named[token]
    if token.startswith("ZODOROROV_") and token[len("ZODOROROV_"):] in constants:
        return constants[token[len("ZODOROROV_"):]]
    return float(token)


def _c_type(declaration):
    """The type of a declaration "const char* DataDir" or of a result type."""
    words = declaration.replace("*", "* ").split()
    if len(words) > 1 and not words[-1].endswith("*") and words[-1] not in ("void",):
        words = words[:-1]
    return " ".join(words).replace("* ", "*").replace(" *", "*")


def parse_header(text):
    """The Header of zodororov.h's text."""
    code = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    constants = {}
    for name, value in re.findall(
            r"^\s*#\s*define\s+ZODOROROV_(\w+)\s+\(?\s*(-?[0-9][0-9.eE+-]*)\s*\)?\s*$",
            code, flags=re.M):
        constants[name] = float(value) if re.search(r"[.eE]", value) else int(value)
    for name, value in re.findall(r"\bZODOROROV_(\w+)\s*=\s*(-?[0-9]+)\s*[,}]", code):
        constants[name] = int(value)
    outputs = []
    for kind, (name, _meaning) in enumerate(_macro_entries(code, "ZODOROROV_OUTPUTS")):
        constants[name] = kind
        outputs.append(name.lower())
    constants["OUTPUT_COUNT"] = len(outputs)
    sizes = tuple(Size(snake_case(name), *(int(_number(t, constants)) for t in numbers_))
                  for name, *numbers_, _meaning in _macro_entries(code, "ZODOROROV_SIZES"))
    table = []
    for name, kind, *numbers_, _meaning in _macro_entries(code, "ZODOROROV_PARAMETERS"):
        cast = float if kind == "double" else int
        table.append(Parameter(snake_case(name), cast,
                               *(cast(_number(t, constants)) for t in numbers_)))
    prototypes = {}
    for result, name, args in re.findall(
            r"ZODOROROV_API\s+([\w\s*]+?)\s*ZODOROROV_CALL\s+(\w+)\s*\(([^)]*)\)\s*;", code):
        prototypes[name] = (_c_type(result), [_c_type(a) for a in args.split(",")])
    return Header(constants, tuple(outputs), sizes, tuple(table), prototypes)


def parse_parameters(text):
    """The tuning parameters of the header text's ZODOROROV_PARAMETERS list,
    as a tuple of Parameter in SetQAV's order."""
    return parse_header(text).parameters


def _header_candidates(library):
    env = os.environ.get("ZODOROROV_HEADER")
    if env:
        yield env
        return
    here = os.path.dirname(os.path.abspath(__file__))
    yield os.path.join(here, "zodororov.h")
    yield os.path.join(here, "zodororov", "_install", "include", "zodororov.h")
    yield os.path.join(here, os.pardir, "include", "zodororov.h")
    yield os.path.join(here, os.pardir, os.pardir, os.pardir, "include", "zodororov.h")
    if library and os.path.isfile(library):
        where = os.path.dirname(os.path.abspath(library))
        yield os.path.join(where, "zodororov.h")
        yield os.path.join(where, os.pardir, "include", "zodororov.h")


_header = None


def header(library=None):
    """The library's header as a Header, read once: from ZODOROROV_HEADER,
    beside this module, in the source tree or the install prefix, or beside
    `library` (the path of a loaded library; default: the one load_library
    found, or finds). FileNotFoundError when there is none to read."""
    global _header
    if _header is None:
        if library is None and _library is None:
            try:
                load_library()  # reads the header found beside it
            except OSError:
                pass
            if _header is not None:
                return _header
        library = library or getattr(_library, "zodororov_path", None)
        tried = []
        for path in _header_candidates(library):
            path = os.path.normpath(path)
            tried.append(path)
            if os.path.isfile(path):
                with open(path) as f:
                    _header = parse_header(f.read())
                break
        else:
            raise FileNotFoundError(
                "zodororov.h, the library's header, not found (it gives the constants, the "
                "output names, the sizes and the tuning parameters); set ZODOROROV_HEADER to "
                "its path. Tried: " + "; ".join(tried))
    return _header


def _constant(name):
    return header().constants[name]


_outputs_type = None


def _outputs():
    """Outputs, the named tuple of one horizon's outputs, made once."""
    global _outputs_type
    if _outputs_type is None:
        _outputs_type = collections.namedtuple("Outputs", header().outputs)
        _outputs_type.__doc__ = """The outputs of one horizon, in output-type
order, named as in the header's ZODOROROV_OUTPUTS (armed_up_sum, ...). The
down shares are -0.0 when nothing counts."""
        _outputs_type.__module__ = __name__
    return _outputs_type


def __getattr__(name):
    # The header's constants, its output names and Outputs, read when first
    # asked for, so that importing this module reads no file.
    if name == "__all__":
        return _PUBLIC + sorted(header().constants)
    if name == "OUTPUT_NAMES":
        return header().outputs
    if name == "Outputs":
        return _outputs()
    if name.isupper() and not name.startswith("_"):
        try:
            return header().constants[name]
        except KeyError:
            pass
    raise AttributeError("module %r has no attribute %r" % (__name__, name))


def _load_failed_code():
    # The compiled package's constant where it is loaded (it may have no
    # header beside it), else the header's.
    native = sys.modules.get("zodororov._native")
    if native is not None:
        return native.CONSTANTS["FILE_LOAD_FAILED"]
    return _constant("FILE_LOAD_FAILED")


class StateFileError(OSError):
    """A state file could not be read (code FILE_LOAD_FAILED, -111) or
    written (FILE_SAVE_FAILED, -112); `path` names the file. After a failed
    save the previous file is unchanged. `outcome` is the library's
    StateOutcome where one is known (the compiled package), and the message
    is then the library's own."""

    def __init__(self, code, path, reason=None, outcome=None):
        self.code = code
        self.path = path
        self.outcome = outcome
        if outcome is not None:
            text = "%s (%d)" % (outcome.message, code)
        else:
            what = "cannot load" if code == _load_failed_code() else "cannot save"
            text = "%s state file %s (%d)%s" % (what, path, code, ": " + reason if reason else "")
        super().__init__(text)

    def __reduce__(self):
        return (type(self), (self.code, self.path, None, self.outcome))


class StateFileWarning(UserWarning):
    """A state file that could not be taken whole (other sizes, a line out
    of place, a file that ends early) was kept aside; the warning says where."""


class StateOutcome(collections.namedtuple(
        "StateOutcome", ("kind", "path", "kept", "message", "reason", "errno", "ok", "code"))):
    """What a load or a save of the state file did, as the library decided
    it: `kind` ("loaded", "no file", "empty", "other sizes", "damaged", "read
    error", "refused", "saved", "unsaved", "skipped", "guarded"), `path` (the
    state file as the system names it), `kept` (where a damaged file or one
    of other sizes was kept aside, else None), `message` (the library's
    sentence), `reason` (why it failed, else None), `errno` (the system's
    error code, else None), `ok` (the learned state is safe: in the model, in
    the file or kept aside) and `code` (what DataFileOp answers). True when a
    state file was found and read."""

    __slots__ = ()

    @classmethod
    def from_dict(cls, d):
        return cls(*(d[name] for name in cls._fields))

    def __bool__(self):
        return self.kind in ("loaded", "other sizes", "damaged", "empty")


def state_file_name(horizon_count, level_count, pattern_length):
    """The name of the state file, QAV_<H><N><L>_<P>.txt, of these sizes
    (clamped as Init clamps them)."""
    sizes = header().sizes
    h, n, length = (_clamp(int(x), size.lowest, size.highest)
                    for x, size in zip((horizon_count, level_count, pattern_length), sizes))
    return "QAV_%d%d%d_%d.txt" % (h, n, length, 2 ** (length - 1))


def state_file_path(state_dir, horizon_count, level_count, pattern_length):
    """The path of the state file of these sizes in state_dir as the library
    names it: state_dir + "\\" + the name, where "\\" and "/" both
    separate ("" is the current directory, as DataDir "" in the C API)."""
    name = state_file_name(horizon_count, level_count, pattern_length)
    state_dir = os.fsdecode(state_dir)
    path = state_dir + "\\" + name if state_dir else name
    return path.replace("/", "\\") if os.sep == "\\" else path.replace("\\", "/")


def check_state_file(path):
    """Raises StateFileError(FILE_LOAD_FAILED, path) when something exists at
    path that a load could not read: not a regular file, or not readable.
    Returns whether a state file exists there."""
    try:
        mode = os.stat(path).st_mode
    except (FileNotFoundError, NotADirectoryError):
        return False
    except OSError as error:
        raise StateFileError(_constant("FILE_LOAD_FAILED"), path, error.strerror)
    if not stat.S_ISREG(mode):
        raise StateFileError(_constant("FILE_LOAD_FAILED"), path, "not a regular file")
    if not os.access(path, os.R_OK):
        raise StateFileError(_constant("FILE_LOAD_FAILED"), path, "not readable")
    return True

_LIBRARY_NAMES = {
    "win32": ("ZODOROROV.dll", "zodororov.dll", "libzodororov.dll"),
    "darwin": ("libzodororov.dylib",),
}


# Symbols only a sanitizer-instrumented binary holds. Such a library cannot be
# loaded into an uninstrumented interpreter (or aborts it), so the search
# never takes one; ZODOROROV_LIBRARY or an explicit path still may.
_SANITIZER_MARKS = (b"__asan_init", b"__ubsan_handle_", b"__tsan_init", b"__msan_init")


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
    # pip's build of the library, inside the package zodororov.
    for name in names:
        yield os.path.join(here, "zodororov", "_install", "lib", name)
    # A build tree beside the module's directory: <project>/build/<name>/src,
    # the default build first.
    project = os.path.dirname(here)
    for name in names:
        found = glob.glob(os.path.join(project, "build", "*", "src", name))
        found.sort(key=lambda p: (os.path.basename(os.path.dirname(os.path.dirname(p))) != "default", p))
        for path in found:
            if not is_sanitizer_build(path):
                yield path
    # The install prefix's, for <prefix>/lib/python3.x/...-packages.
    for name in names:
        yield os.path.normpath(os.path.join(here, os.pardir, os.pardir, name))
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

    if path is None:
        _library = lib
    for name, (result, args) in header(lib.zodororov_path).prototypes.items():
        function = getattr(lib, name)
        function.restype = _C_TYPES[result]
        function.argtypes = [_C_TYPES[a] for a in args]
    return lib


# The C types of the exports' prototypes.
_C_TYPES = {
    "void": None,
    "double": ctypes.c_double,
    "int32_t": ctypes.c_int32,
    "const char*": ctypes.c_char_p,
    "zodororov_handle": ctypes.c_void_p,
}


def _clamp(value, low, high):
    return low if value < low else high if value > high else value


# --- The rules both modules share: sizes, parameters, times and values -------

# Every integer of at most this magnitude is a double; not every larger one is.
_EXACT_INTEGER = 2**53


def _is_bool(x):
    # NumPy's bool is no int, but still converts to one.
    return isinstance(x, bool) or type(x).__name__ in ("bool_", "bool8")


def _type_name(x):
    return type(x).__name__


def exact_count(name, x):
    """x as an int for a size or an integer parameter: an int (or NumPy
    integer), never a bool or a float. Values beyond the 32-bit range are
    brought to its ends, as the library's clamping would."""
    if _is_bool(x):
        raise TypeError("%s must be an int, got a bool" % name)
    try:
        i = operator.index(x)
    except TypeError:
        raise TypeError("%s must be an int, got %s %r" % (name, _type_name(x), x)) from None
    return _clamp(i, _INT32_MIN, _INT32_MAX)


def exact_value(x, allow_nonfinite=False, where="value"):
    """x as a float when it converts to one exactly: a float as it is, a
    NumPy float32 or float16 widened, an integer of magnitude up to 2**53;
    anything else is refused with the reason (TypeError for what is not a
    real number, bools included; ValueError for an inexact one). NaN and the
    infinities are refused too unless allow_nonfinite."""
    if type(x) is float:
        v = x
    elif _is_bool(x):
        raise TypeError("%s must be a real number, got a bool" % where)
    else:
        try:
            i = operator.index(x)
        except TypeError:
            if not isinstance(x, numbers.Real):
                raise TypeError("%s must be a real number, got %s %r" % (
                    where, _type_name(x), x)) from None
            v = float(x)
            if v != x and x == x:
                raise ValueError("%s = %r is not exactly a float64 (it would become %r)" % (
                    where, x, v))
        else:
            if abs(i) > _EXACT_INTEGER:
                raise ValueError("%s = %d is not exactly a float64: integers are taken up to "
                                 "2**53 in magnitude" % (where, i))
            v = float(i)
    if not allow_nonfinite and not math.isfinite(v):
        raise ValueError("%s = %r is not finite (allow_nonfinite=True feeds it to the model)"
                         % (where, v))
    return v


def exact_time(x, where="time"):
    """x as an int of seconds when it is one exactly: an integer, or a real
    number without a fraction, within the 32-bit range of the library's time
    stamps. TypeError for what is not a real number (bools included),
    ValueError for NaN, infinity, a fraction or a time out of range."""
    if _is_bool(x):
        raise TypeError("%s must be a number of seconds, got a bool" % where)
    try:
        i = operator.index(x)
    except TypeError:
        if not isinstance(x, numbers.Real):
            raise TypeError("%s must be a number of seconds, got %s %r" % (
                where, _type_name(x), x)) from None
        if not math.isfinite(x):
            raise ValueError("%s = %r is not finite" % (where, x))
        i = int(x)
        if i != x:
            raise ValueError("%s = %r is not a whole number of seconds" % (where, x))
    if not _INT32_MIN <= i <= _INT32_MAX:
        raise ValueError("%s = %d is outside the 32-bit range of time stamps" % (where, i))
    return i


def _value_unit(x, epsilon):
    unit = exact_value(x, allow_nonfinite=True, where="value_unit")
    if not unit > epsilon:
        raise ValueError("value_unit must exceed %g, got %r" % (epsilon, unit))
    return unit


def clamped_sizes(table, given):
    """The sizes {name: value} of `given` as Init clamps them, by the table
    of Size tuples; TypeError for a size that is not an int."""
    return {size.name: _clamp(exact_count(size.name, given[size.name]), size.lowest,
                              size.highest) for size in table}


def parameters(library=None):
    """The tuning parameters (a tuple of Parameter, in SetQAV's order), from
    the library's header (see header())."""
    return header(library).parameters


def changed_params(table, current, changes):
    """current {name: value} with changes applied, each checked for its type:
    TypeError for an unknown name (naming the valid ones) or a value of the
    wrong type. Nothing is clamped here."""
    by_name = {p.name: p for p in table}
    unknown = sorted(set(changes) - set(by_name))
    if unknown:
        raise TypeError("unknown parameter%s %s; the parameters are %s" % (
            "s" if len(unknown) > 1 else "", ", ".join(map(repr, unknown)),
            ", ".join(by_name)))
    merged = dict(current)
    for name, x in changes.items():
        if by_name[name].type is int:
            merged[name] = exact_count(name, x)
        else:
            merged[name] = exact_value(x, allow_nonfinite=True, where=name)
    return merged


# --- The model ----------------------------------------------------------------


def _kept_if_same(given, got):
    """given itself where it is what the model got, to the type and the bit,
    so that a model made from get_params() holds the very objects passed to
    it (scikit-learn's clone checks that); else what the model got."""
    if type(given) is type(got) and given == got and (
            not isinstance(got, float) or math.copysign(1.0, given) == math.copysign(1.0, got)):
        return given
    return got


class _ModelBase(object):
    """What this module's Model and the compiled package's share: the sizes,
    as Init clamped them, read from the model's _sizes mapping; the
    constructor's arguments as get_params() gives them, and set_params'
    answer to them; and the `with` block that closes it.

    A subclass's constructor calls _remember with its arguments (the
    tuning parameters apart), and gives _tuning() (the parameters in use)
    and _set_tuning(changes)."""

    # The constructor's arguments besides the tuning parameters, which the
    # model takes as they are given.
    _KEPT_ARGUMENTS: tuple = ("state_dir", "reset_on_load")

    def _remember(self, arguments, params):
        self._given = dict(arguments)
        self._given_params = dict(params)

    def get_params(self, deep=True):
        """Every argument of the constructor, as a dict {name: value}:
        value_unit and the sizes as Init clamped them, the other arguments as
        given, then the eleven tuning parameters in SetQAV's order. A value
        the model took unchanged is the very object given.

        Parameters
        ----------
        deep : bool
            Taken for scikit-learn's sake; a Model holds no other estimator,
            so both give the same.

        Returns
        -------
        dict
            ``type(model)(**model.get_params())`` makes a model set up as this
            one (with the same state_dir, hence the same state file), and
            ``sklearn.base.clone(model)`` works.
        """
        self._live()
        got = {"value_unit": self.value_unit}
        for name in ("horizon_count", "level_count", "pattern_length", "filter_window"):
            got[name] = getattr(self, name)
        params = {name: _kept_if_same(self._given.get(name), value)
                  for name, value in got.items()}
        params.update((name, self._given[name]) for name in self._KEPT_ARGUMENTS)
        params.update((name, _kept_if_same(self._given_params.get(name), value))
                      for name, value in self._tuning().items())
        return params

    def set_params(self, **changes):
        """SetQAV with the tuning parameters named changed and the others as
        they are; returns the model, so calls chain::

            model.set_params(prob_threshold=0.55).set_params(score_decay=3)

        Parameters
        ----------
        **changes
            Tuning parameters by name (see parameters()), each clamped into
            its range as SetQAV clamps it (a NaN takes the lowest). The
            constructor's other arguments are taken too when they are what
            get_params() gives, so that ``set_params(**other.get_params())``
            works between models of the same sizes.

        Returns
        -------
        Model
            The model itself.

        Raises
        ------
        TypeError
            An unknown name (the message lists the valid ones), a value of the
            wrong type (a float for an int parameter, a string), or a changed
            size or other constructor argument, which only a new model takes.
            Nothing is changed then.
        """
        self._live()
        current = self.get_params()
        tuning = self._tuning()
        fixed = {name: x for name, x in changes.items() if name in current and name not in tuning}
        for name, x in fixed.items():
            if not (x is current[name] or x == current[name]):
                raise TypeError("%s is fixed when the model is made (it is %r): make a new "
                                "one, Model(**dict(model.get_params(), %s=...))"
                                % (name, current[name], name))
        changes = {name: x for name, x in changes.items() if name not in fixed}
        self._set_tuning(changes)
        self._given_params.update(changes)
        return self

    value_unit = property(lambda self: self._sizes["value_unit"], doc="The unit of the values.")
    horizon_count = property(lambda self: self._sizes["horizon_count"],
                             doc="H, the number of horizons.")
    level_count = property(lambda self: self._sizes["level_count"],
                           doc="N, the number of threshold levels.")
    pattern_length = property(lambda self: self._sizes["pattern_length"],
                              doc="L, the length of a level history.")
    filter_window = property(lambda self: self._sizes["filter_window"],
                             doc="The window of the median filter.")
    pattern_count = property(lambda self: self._sizes["pattern_count"],
                             doc="P = 2**(pattern_length - 1), the pattern slots per horizon.")

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False


class Model(_ModelBase):
    """One model instance (Init), with the API of zodororov.Model.

    Model(value_unit, *, horizon_count, level_count, pattern_length,
    filter_window, state_dir, reset_on_load) makes it: sizes out of range
    are clamped as Init clamps them and are the attributes of the same names;
    a size that is not an int is a TypeError, a value_unit not above EPSILON
    a ValueError. A size left out (None) takes the header's default. The
    model starts with the default parameters (see parameters()); set_params
    changes them, and SetQAV clamps them; get_params reads them as given
    (the exports do not tell what SetQAV made of them: zodororov.Model
    reads the clamped values).

    With state_dir the learned state persists in that directory (see
    state_file; "" is the current directory, as DataDir "" in the C API;
    None turns persistence off); without it nothing touches the file system.
    A state directory where no file could be made or written, a state file
    that could not be written, and an existing one that the library cannot
    read raise StateFileError, and the file is left as it is. library: the
    path of the library to load (default: the search of load_library). Close
    it (or use it as a context manager) to run DeInit, which saves the state
    file of a persistent instance by DeInit's own rules. Calls on one model from several
    threads are serialised: close() waits for a call in flight, and a call
    after close() raises ValueError. A Model
    of this module cannot be pickled: the exports give no exact copy of its
    learned state."""

    def __init__(
        self,
        value_unit=1.0,
        *,
        horizon_count=None,
        level_count=None,
        pattern_length=None,
        filter_window=None,
        state_dir=None,
        reset_on_load=False,
        library=None,
        **params,
    ):
        self._handle = None
        self._lock = threading.Lock()
        self._lib = load_library(library)
        table = header(self._lib.zodororov_path)
        self._table = table.parameters
        defaults = {p.name: p.default for p in self._table}
        tuning = changed_params(self._table, defaults, params)
        self._remember(dict(value_unit=value_unit, horizon_count=horizon_count,
                            level_count=level_count, pattern_length=pattern_length,
                            filter_window=filter_window, state_dir=state_dir,
                            reset_on_load=reset_on_load, library=library), params)
        unit = _value_unit(value_unit, table.constants["EPSILON"])
        given = dict(horizon_count=horizon_count, level_count=level_count,
                     pattern_length=pattern_length, filter_window=filter_window)
        sizes = clamped_sizes(table.sizes, {
            size.name: size.default if given[size.name] is None else given[size.name]
            for size in table.sizes})
        self.state_file = None
        self._persists = state_dir is not None
        if self._persists:
            self.state_file = state_file_path(
                state_dir, sizes["horizon_count"], sizes["level_count"], sizes["pattern_length"])
        directory = os.fsencode(state_dir) if self._persists else None
        handle = self._lib.Init(
            unit,
            sizes["horizon_count"],
            sizes["level_count"],
            sizes["pattern_length"],
            1 if reset_on_load else 0,
            sizes["filter_window"],
            1 if self._persists else 0,
            directory,
        )
        if not handle:
            raise MemoryError("Init could not create an instance")
        self._handle = handle
        if self._persists:
            try:
                self._check_created(reset_on_load)
            except StateFileError:
                self.close()
                raise
        self._sizes = dict(sizes, value_unit=unit)
        self._params = defaults
        self._set_tuning(tuning)
        # SetQAV answers the pattern count: the library's own word on the size.
        self._sizes["pattern_count"] = self._pattern_count

    def _check_created(self, reset_on_load):
        # The exports do not tell how the load at creation went; a second load
        # of the same file answers the same (a damaged file kept aside is
        # found kept already), and it is what DeInit's guard went by.
        code = self._lib.DataFileOp(self._handle, _constant("MODE_LOAD"),
                                    1 if reset_on_load else 0)
        if code == _constant("FILE_LOAD_FAILED"):
            if os.path.lexists(self.state_file):
                raise StateFileError(code, self.state_file, "the library cannot read it")
            raise StateFileError(_constant("FILE_SAVE_FAILED"), self.state_file,
                                 "cannot create it")
        directory = os.path.dirname(self.state_file) or os.curdir
        effective = os.access in os.supports_effective_ids
        for path, what in ((directory, "the directory cannot be written"),
                           (self.state_file, "the file cannot be written")):
            if not os.access(path, os.W_OK, effective_ids=effective):
                raise StateFileError(_constant("FILE_SAVE_FAILED"), self.state_file, what)

    # Lifetime -------------------------------------------------------------

    def close(self):
        """DeInit: the library saves the state file of a persistent instance
        as DeInit does (not when nothing changed since the last load or save,
        nor over a file that the last load could not read), then frees it.
        The exports do not report how that save went: call save() first to
        learn it (DeInit then writes the same state no more). Waits for a
        call in flight on another thread. Calling it again does nothing."""
        with self._lock:
            if self._handle is None:
                return
            handle, self._handle = self._handle, None
            self._lib.DeInit(handle)

    @property
    def closed(self):
        """True once close() has run."""
        return self._handle is None

    def __del__(self):
        try:
            self.close()
        except Exception:
            pass

    def __reduce__(self):
        raise TypeError("a zodororov_ctypes.Model cannot be pickled: the exports give no exact "
                        "copy of its learned state (zodororov.Model can be pickled)")

    def __repr__(self):
        return "<zodororov_ctypes.Model H=%d N=%d L=%d%s%s>" % (
            self.horizon_count, self.level_count, self.pattern_length,
            " state_file=%r" % self.state_file if self.state_file else "",
            " closed" if self.closed else "")

    def _live(self):
        if self._handle is None:
            raise ValueError("the model is closed")
        return self._handle

    def _call(self, export, *args):
        """Calls an export on the live instance, one call at a time."""
        with self._lock:
            return export(self._live(), *args)

    # Parameters and samples -------------------------------------------------

    _KEPT_ARGUMENTS: tuple = ("state_dir", "reset_on_load", "library")

    def _tuning(self):
        # As given to SetQAV: the exports do not tell what it made of them.
        return dict(self._params)

    def _set_tuning(self, changes):
        merged = changed_params(self._table, self._params, changes)
        self._pattern_count = self._call(self._lib.SetQAV, *(merged[p.name] for p in self._table))
        self._params = merged

    def update(self, time, value, use_filter=False, allow_nonfinite=False):
        """Update: feeds one sample (time in whole seconds within the 32-bit
        range; value) and returns the mean hit count of the cells with hits.
        With use_filter the model learns from the running median of the last
        filter_window values. A time or value that does not convert exactly
        is refused (see exact_time, exact_value), and so is a NaN or
        infinite value unless allow_nonfinite, with nothing fed."""
        self._live()
        t = exact_time(time)
        v = exact_value(value, allow_nonfinite)
        return self._call(self._lib.Update, t, v, 1 if use_filter else 0)

    def update_many(self, times, values, use_filter=False, allow_nonfinite=False):
        """Feeds the samples times[i], values[i] in order through Update and
        returns (results, outputs) as zodororov.Model.update_many does: NumPy
        arrays of shape (n,) and (n, horizon_count, 8). Every sample is
        checked before the first is fed. Needs NumPy."""
        import numpy as np

        self._live()
        times, values = list(times), list(values)
        if len(times) != len(values):
            raise ValueError("times and values differ in length: %d and %d" % (
                len(times), len(values)))
        ts = [exact_time(t, "times[%d]" % i) for i, t in enumerate(times)]
        vs = [exact_value(v, allow_nonfinite, "values[%d]" % i) for i, v in enumerate(values)]
        flag = 1 if use_filter else 0
        results = np.empty(len(ts), dtype=np.int32)
        count = _constant("OUTPUT_COUNT")
        outputs = np.empty((len(ts), self.horizon_count, count))
        for i, (t, v) in enumerate(zip(ts, vs)):
            results[i] = self._call(self._lib.Update, t, v, flag)
            outputs[i] = np.reshape(self.output_row(), (self.horizon_count, count))
        return results, outputs

    def outputs(self, horizon):
        """GetOutputs: the eight outputs of horizon `horizon` (0-based) as of
        the latest update, as an Outputs named tuple. IndexError for a horizon
        outside 0..horizon_count-1."""
        self._live()
        h = operator.index(horizon)
        if not 0 <= h < self.horizon_count:
            raise IndexError("horizon %d is outside 0..%d" % (h, self.horizon_count - 1))
        return _outputs()(*(self.get_outputs(t, h) for t in range(_constant("OUTPUT_COUNT"))))

    def output_row(self):
        """All outputs of all horizons, horizon by horizon, in type order."""
        return [
            self.get_outputs(t, h)
            for h in range(self.horizon_count)
            for t in range(_constant("OUTPUT_COUNT"))
        ]

    # The exports as they are --------------------------------------------------

    def get_outputs(self, type, index):
        """GetOutputs: output `type` (0..7) of horizon `index`, or a negative
        OUT_* sentinel."""
        return self._call(self._lib.GetOutputs, exact_count("type", type),
                          exact_count("index", index))

    def data_file_op(self, mode, reset=False):
        """DataFileOp: MODE_LOAD or MODE_SAVE the state file now. Returns the
        export's code; raises StateFileError instead of returning
        FILE_LOAD_FAILED or FILE_SAVE_FAILED."""
        code = self._call(self._lib.DataFileOp, exact_count("mode", mode), 1 if reset else 0)
        if code in (_constant("FILE_LOAD_FAILED"), _constant("FILE_SAVE_FAILED")):
            raise StateFileError(code, self.state_file)
        return code

    # The state file ---------------------------------------------------------

    def load(self, reset=False):
        """Loads the state file now. Returns True when a file was found and
        loaded (a file of other sizes loads nothing; a damaged one, or one of
        other sizes, is kept aside by the library, which the exports do not
        report), False when there is no file; raises StateFileError when one
        exists but cannot be read, and ValueError for an instance without
        state_dir."""
        self._persistent()
        try:
            self.data_file_op(_constant("MODE_LOAD"), reset)
        except StateFileError:
            # -111 also means that nothing is there.
            if not os.path.lexists(self.state_file):
                return False
            raise
        return True

    def save(self):
        """Saves the state file now; raises StateFileError when it cannot be
        written (the previous file is kept), ValueError without state_dir."""
        self._persistent()
        self.data_file_op(_constant("MODE_SAVE"))

    def _persistent(self):
        self._live()
        if self.state_file is None:
            raise ValueError("the model has no state_dir, so no state file")


def replay(samples, use_filter=False, params=None, allow_nonfinite=False, **init):
    """Feeds (time, value) pairs through a fresh Model(**init) after
    set_params(**params) and returns one row per sample: (time, value, update
    result, [outputs of every horizon]). The model is closed (and its state
    saved, with state_dir) at the end."""
    rows = []
    with Model(**init) as model:
        model.set_params(**(params or {}))
        for time, value in samples:
            result = model.update(time, value, use_filter, allow_nonfinite)
            rows.append((exact_time(time), exact_value(value, True), result, model.output_row()))
    return rows


def column_names(horizon_count):
    """The column names that zodororov-replay writes for this many horizons."""
    horizons = header().sizes[0]
    return columns_of(header().outputs, _clamp(int(horizon_count), horizons.lowest,
                                               horizons.highest))


def columns_of(outputs, horizon_count):
    """The replay tool's columns for these output names and this many horizons."""
    names = ["time", "value", "update"]
    for h in range(1, horizon_count + 1):
        names += ["h%d_%s" % (h, name) for name in outputs]
    return names
