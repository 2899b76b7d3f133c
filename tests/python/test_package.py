"""The package zodororov against the C exports of the shared library (through
zodororov_ctypes), against the replay tool's CSV, and its errors, lifetime,
threads and memory."""

import ast
import calendar
import csv
import datetime
import importlib.util
import inspect
import os
import re
import shutil
import subprocess
import sys
import threading
import time
import tracemalloc
import unittest
import warnings
from unittest import mock

import numpy as np

import zodororov
import zodororov_ctypes

EXAMPLE = os.environ.get("ZODOROROV_EXAMPLE_CSV")
TOOL = os.environ.get("ZODOROROV_REPLAY_EXE")

try:
    import pandas
except ImportError:
    pandas = None


def test_dir(name):
    base = os.environ.get("ZODOROROV_TEST_TMP")
    path = os.path.join(base, "package_" + name)
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    return path


def stream(n, seed=7, finite=False):
    """A random walk with jumps, repeated and backward time stamps, and
    (unless finite) a NaN and an infinity near the end: every branch the
    samples can take."""
    rng = np.random.default_rng(seed)
    steps = rng.choice([60, 60, 60, 0, 300, 3600, -60], size=n)
    times = (1_000_000 + np.cumsum(steps)).astype(np.int64)
    values = 100 + np.cumsum(rng.standard_normal(n) * 2 + rng.choice([0, 0, 0, 9, -9], size=n))
    if not finite:
        values[n - 15] = np.nan
        values[n - 5] = np.inf
    return times, values


def through_exports(init, params, times, values, use_filter=False):
    """Every sample through Update and all 8 x H GetOutputs of the .so."""
    with zodororov_ctypes.Model(**init) as model:
        model.set_params(**params)
        results, rows = [], []
        for t, v in zip(times.tolist(), values.tolist()):
            results.append(model.update(t, v, use_filter, allow_nonfinite=True))
            rows.append(model.output_row())
    return (np.array(results, dtype=np.int32),
            np.array(rows, dtype=np.float64).reshape(len(results), model.horizon_count,
                                                     zodororov.OUTPUT_COUNT))


def assert_same_bits(test, got, want):
    test.assertEqual(got.dtype, want.dtype)
    test.assertEqual(got.shape, want.shape)
    unsigned = {4: np.uint32, 8: np.uint64}[got.dtype.itemsize]
    diff = np.flatnonzero(got.view(unsigned) != want.view(unsigned))
    test.assertEqual(diff.size, 0, "first difference at flat index %s: %r vs %r" % (
        diff[:1], got.ravel()[diff[:1]], want.ravel()[diff[:1]]))


# Sizes and parameters that reach the filter, the delays, both norm modes,
# idle decay, the largest pattern length and every horizon count.
CASES = [
    (dict(value_unit=1, horizon_count=2, level_count=16, pattern_length=10), {}, False),
    (dict(value_unit=2, horizon_count=3, level_count=8, pattern_length=5, filter_window=7),
     dict(arm_delay=5, resolve_delay=30, norm_mode=1, min_hits=2), True),
    (dict(value_unit=0.5, horizon_count=4, level_count=4, pattern_length=3),
     dict(prob_threshold=0.3, score_decay=1.5, signal_decay=3, move_step=2, decay_idle=1), False),
    (dict(value_unit=1, horizon_count=1, level_count=2, pattern_length=16), {}, True),
]


class SameAsTheExportsTest(unittest.TestCase):
    def test_update_many_is_bit_identical_to_one_sample_at_a_time(self):
        times, values = stream(2000)
        for init, params, use_filter in CASES:
            with self.subTest(init=init, params=params, use_filter=use_filter):
                want_r, want_o = through_exports(init, params, times, values, use_filter)
                # The stream must reach the signals, or the comparison proves little.
                self.assertGreater(np.count_nonzero(want_o[:-20]), want_o[:-20].size // 4)
                with zodororov.Model(**init) as model:
                    self.assertIs(model.set_params(**params), model)
                    results, outputs = model.update_many(times, values, use_filter,
                                                         allow_nonfinite=True)
                assert_same_bits(self, results, want_r)
                assert_same_bits(self, outputs, want_o)

    def test_batches_and_single_updates_continue_one_another(self):
        init, params, use_filter = CASES[1]
        times, values = stream(1200, seed=3, finite=True)
        want_r, want_o = through_exports(init, params, times, values, use_filter)
        with zodororov.Model(**init) as model:
            model.set_params(**params)
            first = model.update_many(times[:500], values[:500], use_filter)
            singles_r, singles_o = [], []
            for t, v in zip(times[500:510], values[500:510]):
                singles_r.append(model.update(t, v, use_filter))
                singles_o.append([list(model.outputs(h)) for h in range(model.horizon_count)])
            empty = model.update_many(times[:0], values[:0], use_filter)
            rest = model.update_many(times[510:], values[510:], use_filter)
        self.assertEqual(empty[0].shape, (0,))
        self.assertEqual(empty[1].shape, (0, 3, zodororov.OUTPUT_COUNT))
        results = np.concatenate([first[0], np.array(singles_r, np.int32), rest[0]])
        outputs = np.concatenate([first[1], np.array(singles_o), rest[1]])
        assert_same_bits(self, results, want_r)
        assert_same_bits(self, outputs, want_o)

    def test_every_integer_dtype_and_strided_input_give_the_same_numbers(self):
        times = np.arange(120, dtype=np.int64)  # fits every integer dtype
        values = np.sin(np.arange(120) / 3.0) * 5
        init = dict(horizon_count=2, level_count=4, pattern_length=4)
        want = zodororov.replay(times, values, **init)
        for dtype in (np.int8, np.uint8, np.int16, np.uint16, np.int32, np.uint32, np.uint64,
                      np.longlong, np.ulonglong):
            with self.subTest(dtype=dtype):
                got = zodororov.replay(times.astype(dtype), values, **init)
                assert_same_bits(self, got[0], want[0])
                assert_same_bits(self, got[1], want[1])
        # Every other element of arrays twice as long, the other byte order,
        # and plain lists.
        wide_t = np.repeat(times, 2)
        wide_v = np.repeat(values, 2)
        swapped = (times.astype(times.dtype.newbyteorder()),
                   values.astype(values.dtype.newbyteorder()))
        for t, v in ((wide_t[::2], wide_v[::2]), swapped, (times.tolist(), values.tolist())):
            got = zodororov.replay(t, v, **init)
            assert_same_bits(self, got[1], want[1])


def tool_defaults():
    """{option name with "_": default} of the numeric options in the tool's --help."""
    text = subprocess.run([TOOL, "--help"], capture_output=True, text=True, check=True).stdout
    defaults = {}
    for name, description in re.findall(r"^  --([a-z-]+)([^\n]*(?:\n {10,}[^\n]*)*)",
                                         text, flags=re.M):
        found = re.findall(r"\((?:default )?(-?[0-9.e]+)\)", description)
        if found:
            defaults[name.replace("-", "_")] = float(found[-1])
    return defaults


class ReplayToolTest(unittest.TestCase):
    @unittest.skipUnless(TOOL, "needs zodororov-replay")
    def test_defaults_are_the_tools(self):
        defaults = tool_defaults()
        self.assertGreaterEqual(len(defaults), 16, defaults)
        for p in zodororov.parameters():
            with self.subTest(name=p.name):
                self.assertEqual(p.default, defaults[p.name])
        # The ctypes Model's sizes left out (None) take the header's defaults.
        sizes = {s.name: s.default for s in zodororov_ctypes.header().sizes}
        for function in (zodororov.Model.__init__, zodororov_ctypes.Model.__init__):
            for name, parameter in inspect.signature(function).parameters.items():
                if name in defaults:
                    with self.subTest(function=function.__module__, name=name):
                        default = parameter.default
                        self.assertEqual(sizes[name] if default is None else default,
                                         defaults[name])

    @unittest.skipUnless(EXAMPLE and TOOL, "needs the example series and zodororov-replay")
    def test_the_example_replays_to_the_tools_csv(self):
        out = os.path.join(test_dir("tool"), "replay.csv")
        subprocess.run([TOOL, "--quiet", "--value-unit", "10", "--horizon-count", "3",
                        "--resolve-delay", "1440", "--filter", EXAMPLE, "--out", out],
                       check=True)
        with open(out, newline="") as f:
            table = list(csv.reader(f))
        header, rows = table[0], table[1:]
        tool_r = np.array([int(r[2]) for r in rows], dtype=np.int32)
        tool_o = np.array([[float(x) for x in r[3:]] for r in rows]).reshape(
            len(rows), 3, zodororov.OUTPUT_COUNT)

        times, values = [], []
        with open(EXAMPLE, newline="") as f:
            for row in csv.DictReader(f):
                times.append(calendar.timegm(time.strptime(row["date"], "%Y-%m-%d")))
                values.append(float(row["close"]))
        results, outputs = zodororov.replay(
            times, values, use_filter=True, params=dict(resolve_delay=1440),
            value_unit=10, horizon_count=3)
        assert_same_bits(self, results, tool_r)
        assert_same_bits(self, outputs, tool_o)
        self.assertEqual(header, zodororov.column_names(3))

        if pandas is None:
            return
        # The time from a column, a naive DatetimeIndex, a tz-aware one (the
        # same instants in New York) and integer seconds in the index.
        df = pandas.read_csv(EXAMPLE, parse_dates=["date"])
        by_date = df.set_index("date")
        in_new_york = by_date.tz_localize("UTC").tz_convert("America/New_York")
        by_seconds = df.set_index(pandas.Index(times, name="t")).drop(columns="date")
        frames = {"column": (df, dict(time="date")), "naive index": (by_date, {}),
                  "tz-aware index": (in_new_york, dict(time=None)),
                  "integer index": (by_seconds, {})}
        for name, (given, where) in frames.items():
            with self.subTest(frame=name):
                frame = zodororov.replay_frame(given, value="close", use_filter=True,
                                               params=dict(resolve_delay=1440), value_unit=10,
                                               horizon_count=3, **where)
                self.assertEqual(list(frame.columns), header)
                self.assertTrue(frame.index.equals(given.index))
                self.assertEqual(frame["time"].tolist(), [int(r[0]) for r in rows])
                self.assertEqual(frame["value"].tolist(), values)
                assert_same_bits(self, frame["update"].to_numpy(), tool_r)
                assert_same_bits(self, frame[header[3:]].to_numpy(),
                                 tool_o.reshape(len(rows), -1))


    def test_both_modules_name_the_tools_columns_alike_at_every_clamp(self):
        # The compiled package takes them from the tool's own writer; the
        # ctypes module, which a host may copy alone, spells the rule out.
        for h in (-3, 0, 1, 4, 10**6, 2**40):
            with self.subTest(horizon_count=h):
                self.assertEqual(zodororov.column_names(h), zodororov_ctypes.column_names(h))


@unittest.skipIf(pandas is None, "pandas is not installed")
class ReplayFrameTest(unittest.TestCase):
    def test_time_columns_and_indexes_of_every_kind_give_the_same_seconds(self):
        seconds = np.array([-86400 * 400, 0, 59, 3600, 2_000_000_000], dtype=np.int64)
        naive = pandas.to_datetime(seconds, unit="s")
        east = datetime.timezone(datetime.timedelta(hours=2))
        aware = naive.tz_localize("UTC").tz_convert(east)
        values = [1.0, 2.0, 4.0, 1.0, 3.0]
        for stamps in (seconds, seconds.astype(np.int32), seconds.astype(np.float64), naive,
                       aware):
            kind = str(getattr(stamps, "dtype", type(stamps)))
            with self.subTest(column=kind):
                df = pandas.DataFrame({"t": stamps, "v": values}, index=list("abcde"))
                frame = zodororov.replay_frame(df, time="t", value="v")
                self.assertEqual(frame["time"].tolist(), seconds.tolist())
                self.assertEqual(list(frame.index), list("abcde"))
            with self.subTest(index=kind):
                df = pandas.DataFrame({"v": values}, index=pandas.Index(stamps, name="when"))
                for where in ("when", None, "time"):  # by name, asked for, no such column
                    frame = zodororov.replay_frame(df, time=where, value="v")
                    self.assertEqual(frame["time"].tolist(), seconds.tolist())
                    self.assertTrue(frame.index.equals(df.index))

    def test_a_series_with_a_datetimeindex_goes_in_as_it_is(self):
        # What a pandas user holds: closes by date, as read_csv(index_col=...) gives them.
        times, values = stream(200, finite=True)
        index = pandas.DatetimeIndex(pandas.to_datetime(times, unit="s"), name="date")
        close = pandas.Series(values, index=index, name="close")
        want = zodororov.replay(times, values)
        frames = [zodororov.replay_frame(close),
                  zodororov.replay_frame(close.to_frame()),            # its one column
                  zodororov.replay_frame(close.to_frame(), value="close")]
        for frame in frames:
            self.assertTrue(frame.index.equals(index))
            self.assertEqual(frame["time"].tolist(), times.tolist())
            assert_same_bits(self, frame.iloc[:, 3:].to_numpy(),
                             want[1].reshape(200, 2 * zodororov.OUTPUT_COUNT))
        # update_many given the index (or its NumPy datetimes) and the Series.
        for stamps in (close.index, close.index.tz_localize("UTC"), close.index.to_numpy(),
                       close.index.to_series()):
            with self.subTest(stamps=type(stamps).__name__), zodororov.Model() as model:
                got = model.update_many(stamps, close)
                assert_same_bits(self, got[1], want[1])
        two = close.to_frame().assign(volume=1.0)
        with self.assertRaisesRegex(KeyError, r"no column 'value' \(columns: close, volume\): "
                                              r"pass value=<column>"):
            zodororov.replay_frame(two)

    def test_times_that_repeat_or_go_back_draw_the_tools_warning(self):
        times = np.array([60, 120, 120, 180, 100], dtype=np.int64)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            results, _ = zodororov.replay(times, np.arange(5.0))
        self.assertEqual(len(results), 5)  # fed all the same, in input order
        self.assertEqual([w.category for w in caught], [zodororov.series.SeriesWarning])
        self.assertIn("time stamps repeat at sample 3 (1970-01-01 00:02:00 then "
                      "1970-01-01 00:02:00)", str(caught[0].message))
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            zodororov.replay(times[:2], np.arange(2.0))
        self.assertEqual(caught, [])

    def test_time_stamps_that_are_no_whole_seconds_are_refused(self):
        stamps = pandas.to_datetime([0, 60, 120], unit="s")
        cases = [
            (stamps + pandas.to_timedelta([0, 0, 999], unit="ms"), ValueError,
             r"time stamp 2 .* not a whole second"),
            (pandas.to_datetime(["2020-01-01", None, "2020-01-02"]), ValueError,
             "time stamp 1 is missing"),
            ([0.0, 60.5, 120.0], ValueError, r"times\[1\] = 60.5 is not a whole number"),
            ([0, 2**31, 3], ValueError, r"times\[1\] = 2147483648 is outside"),
            (["2020-01-01", "2020-01-02", "2020-01-03"], TypeError, "to_datetime"),
        ]
        for stamps, error, message in cases:
            with self.subTest(stamps=list(stamps)):
                df = pandas.DataFrame({"time": stamps, "value": [1.0, 2.0, 3.0]})
                with self.assertRaisesRegex(error, message):
                    zodororov.replay_frame(df)

    def test_missing_values_are_refused_with_their_row_unless_allowed(self):
        df = pandas.DataFrame({"time": [0, 60, 120, 180],
                               "value": pandas.array([1.0, 2.0, None, 3.0], dtype="Float64")})
        with self.assertRaisesRegex(ValueError, r"values\[2\] = nan is not finite"):
            zodororov.replay_frame(df)
        frame = zodororov.replay_frame(df, allow_nonfinite=True)
        self.assertTrue(np.isnan(frame["value"][2]))

    def test_bad_columns_and_indexes_are_refused(self):
        df = pandas.DataFrame({"time": [0, 60], "value": [1.0, 2.0]})
        with self.assertRaisesRegex(KeyError, "no column 'date'"):
            zodororov.replay_frame(df, time="date")
        # Without a time column the default index holds row numbers, not times.
        with self.assertRaisesRegex(KeyError, "RangeIndex"):
            zodororov.replay_frame(df.drop(columns="time"))
        self.assertEqual(zodororov.replay_frame(df.drop(columns="time"), time=None)["time"]
                         .tolist(), [0, 1])
        two_levels = df.set_index(["time", "value"], drop=False)
        with self.assertRaisesRegex(TypeError, "MultiIndex"):
            zodororov.replay_frame(two_levels.drop(columns="time"), time=None)
        with zodororov.Model() as model:
            with self.assertRaises(TypeError):
                zodororov.replay_frame(df, model=model, horizon_count=3)

    def test_an_open_model_goes_on_where_it_stopped(self):
        times, values = stream(300, finite=True)
        df = pandas.DataFrame({"time": times, "value": values})
        whole = zodororov.replay(times, values)
        with zodororov.Model() as model:
            a = zodororov.replay_frame(df.iloc[:100], model=model)
            b = zodororov.replay_frame(df.iloc[100:], model=model)
        got = pandas.concat([a, b])
        assert_same_bits(self, got.iloc[:, 3:].to_numpy(), whole[1].reshape(300, 2 * zodororov.OUTPUT_COUNT))

    def test_the_package_imports_without_pandas(self):
        code = ("import sys; sys.modules['pandas'] = None\n"
                "import zodororov\n"
                "print(zodororov.replay([60], [1.0])[0][0])\n"
                "try:\n"
                "    zodororov.replay_frame(None)\n"
                "except ImportError:\n"
                "    print('no pandas')\n")
        done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout.split(), ["0", "no", "pandas"])


def stub_names(tree):
    """Top-level names a stub declares, and the methods of its classes."""
    names, methods = set(), {}
    for node in tree.body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            names.add(node.name)
            if isinstance(node, ast.ClassDef):
                methods[node.name] = {n.name for n in node.body if isinstance(n, ast.FunctionDef)}
        elif isinstance(node, ast.AnnAssign):
            names.add(node.target.id)
        elif isinstance(node, ast.Assign):
            names.update(t.id for t in node.targets)
        elif isinstance(node, ast.ImportFrom):
            names.update(a.asname or a.name for a in node.names)
    return names, methods


class StubsAndDocsTest(unittest.TestCase):
    def test_every_public_name_has_a_stub_and_a_docstring(self):
        # The modules the package imports for itself (NumPy, os, warnings)
        # are not public names of its modules; its own submodules are.
        import types

        for module in (zodororov, zodororov.series, zodororov.live, zodororov.evaluation,
                       zodororov.sweeps):
            with self.subTest(module=module.__name__):
                imported = {n for n, v in vars(module).items() if not n.startswith("_")
                            and isinstance(v, types.ModuleType)
                            and not v.__name__.startswith("zodororov.")}
                self.assertEqual(imported, set())
        stub = os.path.join(os.path.dirname(zodororov.__file__), "__init__.pyi")
        with open(stub) as f:
            names, methods = stub_names(ast.parse(f.read()))
        for name in zodororov.__all__:
            with self.subTest(name=name):
                self.assertIn(name, names)
                thing = getattr(zodororov, name)
                if callable(thing):
                    self.assertTrue((thing.__doc__ or "").strip(), name)
        public = {m for m in vars(zodororov.Model) if not m.startswith("_")}
        self.assertEqual(public - methods["Model"], set())
        for method in public:
            self.assertTrue((getattr(zodororov.Model, method).__doc__ or "").strip(), method)

    def test_the_stubs_list_the_parameters_and_outputs_of_the_library(self):
        # The package's stub spells the parameters and the outputs out for
        # type checkers; they must be the library's lists, in their order and
        # with their types.
        where = os.path.dirname(zodororov.__file__)
        with open(os.path.join(where, "__init__.pyi")) as f:
            tree = ast.parse(f.read())
        tables = {
            "_Params": [(p.name, p.type.__name__) for p in zodororov.parameters()],
            "Outputs": [(name, "float") for name in zodororov.OUTPUT_NAMES],
        }
        self.assertTrue(tables["_Params"])  # the module reads the table
        self.assertEqual(len(tables["Outputs"]), zodororov.OUTPUT_COUNT)
        for name, table in tables.items():
            typed = next(n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == name)
            fields = [(n.target.id, n.annotation.id) for n in typed.body
                      if isinstance(n, ast.AnnAssign)]
            self.assertEqual(fields, table, name)
        # Model's constructor ends with them, and set_params starts with them,
        # as keywords that a type checker can hold a call to.
        model = next(n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == "Model")
        methods = {n.name: n.args for n in model.body if isinstance(n, ast.FunctionDef)}
        keywords = {name: [(a.arg, getattr(a.annotation, "id", None)) for a in args.kwonlyargs]
                    for name, args in methods.items()}
        n = len(tables["_Params"])
        self.assertEqual(keywords["__init__"][-n:], tables["_Params"])
        self.assertEqual(keywords["set_params"][:n], tables["_Params"])
        self.assertIsNone(methods["set_params"].kwarg)

    @unittest.skipUnless(importlib.util.find_spec("mypy"), "no mypy (Debian's python3-mypy)")
    def test_a_type_checker_catches_a_misspelt_parameter_without_options(self):
        work = test_dir("mypy")
        check = os.path.join(work, "check.py")
        with open(check, "w") as f:
            f.write("import zodororov\n"
                    "with zodororov.Model(10, horizon_count=3, resolve_delay=1440.0) as m:\n"
                    "    m.set_params(prob_threshold=0.5, min_hits=2)\n"
                    "    m.set_params(prob_treshold=0.5)\n"
                    "    zodororov.Model(**m.get_params())\n")
        site = os.path.dirname(os.path.dirname(zodororov.__file__))
        env = dict(os.environ, MYPYPATH=site)
        done = subprocess.run([sys.executable, "-m", "mypy", "--no-error-summary",
                               "--cache-dir", os.path.join(work, "cache"), check],
                              capture_output=True, text=True, env=env, cwd=work)
        errors = [line for line in done.stdout.splitlines() if ": error:" in line]
        self.assertEqual(len(errors), 1, done.stdout + done.stderr)
        self.assertIn('check.py:4: error: Unexpected keyword argument "prob_treshold"', errors[0])

    def test_the_binding_takes_one_value_per_parameter_of_its_type(self):
        from zodororov import _native
        table = _native.PARAMETERS
        defaults = [p[2] for p in table]
        # A float where the table's first int parameter is.
        k = next(i for i, p in enumerate(table) if not p[1])
        model = _native.NativeModel(1.0, 1, 2, 2, 0, 3, 0, "")
        try:
            self.assertEqual(model.set_params(defaults), 2)
            before = model.params()
            count = "takes %d values" % len(table)
            for values, error in [(defaults[:-1], count),
                                  (defaults + [0], count),
                                  (defaults[:k] + [0.5] + defaults[k + 1:],
                                   "bad value for " + table[k][0]),
                                  (["x"] + defaults[1:], "bad value for " + table[0][0])]:
                with self.subTest(values=values):
                    with self.assertRaisesRegex(TypeError, error):
                        model.set_params(values)
                    self.assertEqual(model.params(), before)
        finally:
            model.close()


class ArgumentsTest(unittest.TestCase):
    def test_update_many_refuses_what_it_cannot_take_and_feeds_nothing(self):
        t = np.arange(10, dtype=np.int64) * 60
        v = np.ones(10)
        cases = [
            (t, v[:9], ValueError, "differ in length"),
            (t.reshape(2, 5), v.reshape(2, 5), ValueError, "one-dimensional"),
            (np.int64(5), np.float64(1.0), ValueError, "one-dimensional"),
            (t + 0.5, v, ValueError, r"times\[0\] = 0.5 is not a whole number"),
            (t.astype(bool), v, TypeError, "times must be numbers"),
            (t.astype("datetime64[ms]") + np.timedelta64(500, "ms"), v, ValueError,
             r"times\[0\] = 1970-01-01T00:00:00.500 is not a whole second"),
            (np.r_[t[:5].astype("datetime64[s]"), np.datetime64("NaT", "s")], v[:6], ValueError,
             r"times\[5\] is missing \(NaT\)"),
            (t.astype(str), v, TypeError, "times must be numbers"),
            (t, v.astype(bool), TypeError, "values must be real numbers"),
            (t, v.astype(complex), TypeError, "values must be real numbers"),
            (t, np.r_[np.ones(9, np.int64), 2**53 + 1], ValueError,
             r"values\[9\] = 9007199254740993 is not exactly a float64"),
            (t, np.r_[v[:3], np.nan, v[4:]], ValueError,
             r"values\[3\] = nan is not finite \(allow_nonfinite=True"),
            (t, np.r_[v[:9], -np.inf], ValueError, r"values\[9\] = -inf is not finite"),
            (np.array([0, 2**31], dtype=np.int64), v[:2], ValueError, r"times\[1\] = 2147483648"),
            (np.array([0, np.nan]), v[:2], ValueError, r"times\[1\] = nan is not finite"),
            (np.array([-(2**31) - 1], dtype=np.int64), v[:1], ValueError, "32-bit range"),
            (np.array([2**63], dtype=np.uint64), v[:1], ValueError, "32-bit range"),
            (np.array([2**32 - 1], dtype=np.uint32), v[:1], ValueError, "32-bit range"),
        ]
        with zodororov.Model() as model:
            for times, values, error, message in cases:
                with self.subTest(message=message, dtype=str(np.asarray(times).dtype)):
                    with self.assertRaisesRegex(error, message):
                        model.update_many(times, values)
            # Nothing was fed: the model goes on as a fresh one.
            got = model.update_many(t, v)
        assert_same_bits(self, got[1], zodororov.replay(t, v)[1])
        # The edges of the range are taken.
        edges = np.array([-(2**31), 2**31 - 1], dtype=np.int64)
        self.assertEqual(zodororov.replay(edges, v[:2])[0].shape, (2,))

    def test_exact_conversions_give_the_numbers_of_float64_and_int64(self):
        t = np.arange(40, dtype=np.int64) * 60
        v = np.round(np.sin(np.arange(40) / 3.0) * 50)  # whole numbers, exact in every dtype
        want = zodororov.replay(t, v)
        for times, values in ((t.astype(np.float64), v), (t.astype(np.float32), v),
                              (t, v.astype(np.float32)), (t, v.astype(np.float16)),
                              (t, v.astype(np.int64)), (t, v.astype(np.int8)),
                              (t.astype(object), v.astype(object)), (list(t), list(v))):
            with self.subTest(times=str(np.asarray(times).dtype),
                              values=str(np.asarray(values).dtype)):
                got = zodororov.replay(times, values)
                assert_same_bits(self, got[0], want[0])
                assert_same_bits(self, got[1], want[1])

    def test_misuse_raises(self):
        with self.assertRaisesRegex(ValueError, "value_unit"):
            zodororov.Model(value_unit=1e-9)
        with zodororov.Model(horizon_count=9, level_count=1, pattern_length=40) as model:
            self.assertEqual((model.horizon_count, model.level_count, model.pattern_length),
                             (zodororov.MAX_HORIZONS, zodororov.MIN_LEVELS,
                              zodororov.MAX_PATTERN_LENGTH))
            with self.assertRaisesRegex(ValueError, "32-bit"):
                model.update(2**31, 1.0)
            for horizon in (-1, zodororov.MAX_HORIZONS):
                with self.assertRaises(IndexError):
                    model.outputs(horizon)
            with self.assertRaisesRegex(ValueError, "state_dir"):
                model.save()
            with self.assertRaisesRegex(ValueError, "state_dir"):
                model.load()


class StateFileTest(unittest.TestCase):
    def test_context_manager_saves_and_closes_also_on_an_exception(self):
        state = test_dir("context")
        times, values = stream(400, finite=True)
        path = None
        with self.assertRaises(KeyError):
            with zodororov.Model(pattern_length=4, state_dir=state) as model:
                path = model.state_file
                self.assertEqual(os.listdir(state), [os.path.basename(path)])
                with open(path) as f:
                    fresh = f.read()
                model.set_params()
                model.update_many(times, values)
                raise KeyError("leaves the block")
        self.assertTrue(model.closed)
        with open(path) as f:
            self.assertNotEqual(f.read(), fresh)
        for call in (lambda: model.update(60, 1.0), model.save, lambda: model.outputs(0)):
            with self.assertRaisesRegex(ValueError, "closed"):
                call()
        model.close()  # a second close does nothing

        # The saved state goes on where it stopped (the file keeps 15 digits).
        more_t, more_v = times[-1] + 60 * np.arange(1, 201), values[:200]
        with zodororov.Model(pattern_length=4, state_dir=state) as resumed:
            resumed.set_params()
            got = resumed.update_many(more_t, more_v)[1]
        with zodororov.Model(pattern_length=4) as whole:
            whole.set_params()
            whole.update_many(times, values)
            want = whole.update_many(more_t, more_v)[1]
        np.testing.assert_allclose(got, want, rtol=0, atol=1e-9)
        self.assertGreater(np.count_nonzero(want), want.size // 4)

    def test_load_says_whether_it_found_a_file(self):
        state = test_dir("load")
        with zodororov.Model(pattern_length=3, state_dir=state) as model:
            os.remove(model.state_file)
            self.assertFalse(model.load())
            model.save()
            self.assertTrue(model.load())

    def test_failures_raise_state_file_error_with_code_and_path(self):
        base = test_dir("errors")
        # A state file that is a directory, or a FIFO (which must not block).
        for kind in ("directory", "fifo"):
            with self.subTest(kind=kind):
                state = os.path.join(base, kind)
                os.makedirs(state)
                path = os.path.join(state, zodororov.state_file_name(2, 8, 5))
                os.mkdir(path) if kind == "directory" else os.mkfifo(path)
                with self.assertRaises(zodororov.StateFileError) as caught:
                    zodororov.Model(state_dir=state)
                self.assertEqual((caught.exception.code, caught.exception.path),
                                 (zodororov.FILE_LOAD_FAILED, path))
                # The same when it appears after creation.
                os.rmdir(path) if kind == "directory" else os.remove(path)
                with zodororov.Model(state_dir=state) as model:
                    os.remove(path)
                    os.mkdir(path) if kind == "directory" else os.mkfifo(path)
                    with self.assertRaises(zodororov.StateFileError) as caught:
                        model.load()
                    self.assertEqual(caught.exception.code, zodororov.FILE_LOAD_FAILED)
                    os.rmdir(path) if kind == "directory" else os.remove(path)
        # A state directory that cannot be made refuses the model.
        blocker = os.path.join(base, "a_file")
        open(blocker, "w").close()
        with self.assertRaises(zodororov.StateFileError) as caught:
            zodororov.Model(state_dir=os.path.join(blocker, "sub"))
        self.assertEqual(caught.exception.code, zodororov.FILE_SAVE_FAILED)
        # A directory that goes away: save() and the save of close() say so.
        state = os.path.join(base, "gone")
        model = zodororov.Model(state_dir=state)
        shutil.rmtree(state)
        open(state, "w").close()
        for call in (model.save, model.close):
            with self.assertRaises(zodororov.StateFileError) as caught:
                call()
            error = caught.exception
            self.assertIsInstance(error, OSError)
            self.assertEqual((error.code, error.path), (zodororov.FILE_SAVE_FAILED,
                                                        model.state_file))
            self.assertIn(model.state_file, str(error))
        self.assertTrue(model.closed)


    def test_the_package_needs_no_header_for_its_errors(self):
        # The compiled module knows the codes: no header need lie beside it.
        code = ("import zodororov\n"
                "print(zodororov.StateFileError(zodororov.FILE_LOAD_FAILED, 'f', 'why'))\n")
        env = dict(os.environ, ZODOROROV_HEADER=os.devnull + "-missing")
        done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                              env=env)
        self.assertEqual((done.returncode, done.stdout.strip()),
                         (0, "cannot load state file f (%d): why" % zodororov.FILE_LOAD_FAILED),
                         done.stderr)

    def test_a_native_load_failure_raises_with_the_librarys_reason(self):
        # The file turns into a directory after the model was made: the
        # library's own failure and reason surface, with no check of ours.
        state = test_dir("swapped")
        with zodororov.Model(pattern_length=3, state_dir=state) as model:
            os.remove(model.state_file)
            os.mkdir(model.state_file)
            with self.assertRaises(zodororov.StateFileError) as caught:
                model.load()
            self.assertEqual((caught.exception.code, caught.exception.path),
                             (zodororov.FILE_LOAD_FAILED, model.state_file))
            self.assertEqual(caught.exception.outcome.kind, "refused")
            self.assertIn("not a regular file", str(caught.exception))
            os.rmdir(model.state_file)
            model.save()  # a file again for the save of close()


class ThreadsAndMemoryTest(unittest.TestCase):
    def test_update_many_lets_other_threads_run_and_refuses_a_second_call(self):
        times, values = stream(60000, finite=True)
        model = zodororov.Model(horizon_count=4, level_count=16, pattern_length=8)
        window = {}
        result = {}

        def work():
            window["start"] = time.perf_counter()
            result["out"] = model.update_many(times, values)
            window["stop"] = time.perf_counter()

        worker = threading.Thread(target=work)
        ticks, refused = [], 0
        worker.start()
        while worker.is_alive():
            ticks.append(time.perf_counter())
            try:
                model.outputs(0)
            except RuntimeError:
                refused += 1
        worker.join()
        model.close()
        # This thread ran all through the call: no long gap between its ticks.
        start, stop = window["start"], window["stop"]
        marks = [start] + [t for t in ticks if start < t < stop] + [stop]
        self.assertLess(max(b - a for a, b in zip(marks, marks[1:])), (stop - start) / 4)
        self.assertGreater(refused, 0)
        want = zodororov.replay(times, values, horizon_count=4, level_count=16, pattern_length=8)
        assert_same_bits(self, result["out"][1], want[1])

    def test_the_result_arrays_are_the_only_memory_in_proportion_to_n(self):
        n = 50000
        times = (np.arange(n) % 30000).astype(np.int16)
        values = np.cos(np.arange(n) / 7.0)
        with zodororov.Model(horizon_count=2) as model:
            model.update_many(times[:10], values[:10])
            tracemalloc.start()
            results, outputs = model.update_many(times, values)
            peak = tracemalloc.get_traced_memory()[1]
            tracemalloc.stop()
        # NumPy reports its arrays to tracemalloc, so the peak holds them.
        self.assertGreaterEqual(peak, results.nbytes + outputs.nbytes)
        self.assertLess(peak - results.nbytes - outputs.nbytes, 16384)


if __name__ == "__main__":
    unittest.main()
