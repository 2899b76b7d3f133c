"""One API in both modules: one mixin of constructor calls, parameter calls
and sample conversions runs against zodororov.Model and
zodororov_ctypes.Model, which must agree with each other (and the library)
to the bit; and pickling, which only the package can do."""

import copy
import fractions
import inspect
import math
import os
import pickle
import struct
import subprocess
import sys
import unittest

import numpy as np

import zodororov
import zodororov_ctypes

try:
    import pandas
except ImportError:
    pandas = None

try:
    import distributed
except ImportError:
    distributed = None

try:
    import sklearn.base
except ImportError:
    sklearn = None

MODULES = (zodororov, zodororov_ctypes)
DEFAULTS = {p.name: p.default for p in zodororov.parameters()}
INT32_MAX = 2**31 - 1


def bits(x):
    """A value as something that compares equal only to the same bits."""
    return struct.pack("<d", x) if isinstance(x, float) else x


def same_params(a, b):
    """The tuning parameters of a are b's, in order, to the bit and the type
    (get_params() gives the constructor's other arguments too)."""
    a, b = ({k: v for k, v in d.items() if k in DEFAULTS} for d in (a, b))
    return list(a) == list(b) and all(bits(a[k]) == bits(b[k]) and type(a[k]) is type(b[k])
                                      for k in a)


def series(n, seed=5):
    rng = np.random.default_rng(seed)
    times = (60 * np.arange(n) + rng.choice([0, 0, 3600], size=n).cumsum()).astype(np.int64)
    values = 100 + np.cumsum(rng.standard_normal(n) * 3)
    return times, values


def given(name, x):
    """What set_params takes x for: the parameter's type, ints within 32 bits."""
    if isinstance(DEFAULTS[name], float):
        return float(x)
    return min(max(int(x), -(2**31)), INT32_MAX)


# Each case: a list of set_params calls, then what get_params must show
# (changes to the defaults) or the error of the last call.
PARAMETER_CASES = [
    ("partial updates keep the rest",
     [dict(prob_threshold=0.55), dict(score_decay=3.0)],
     dict(prob_threshold=0.55, score_decay=3.0)),
    ("no changes", [dict()], dict()),
    ("ints where reals are meant", [dict(arm_delay=5, signal_decay=np.int64(3))],
     dict(arm_delay=5.0, signal_decay=3.0)),
    ("NumPy scalars", [dict(prob_threshold=np.float32(0.5), move_step=np.int16(4))],
     dict(prob_threshold=0.5, move_step=4)),
    ("the probability into 0..1", [dict(prob_threshold=-0.5)], dict(prob_threshold=0.0)),
    ("above 1", [dict(prob_threshold=1.5)], dict(prob_threshold=1.0)),
    ("NaN takes the lowest", [dict(prob_threshold=math.nan, signal_decay=math.nan)],
     dict(prob_threshold=0.0, signal_decay=1.0)),
    ("infinity", [dict(prob_threshold=math.inf, resolve_delay=math.inf)],
     dict(prob_threshold=1.0, resolve_delay=math.inf)),
    ("negative zero stays", [dict(level_offset=-0.0, arm_delay=-0.0)],
     dict(level_offset=-0.0, arm_delay=-0.0)),
    ("the step is raised to the offset", [dict(level_step=0.2, level_offset=0.5)],
     dict(level_step=0.5, level_offset=0.5)),
    ("both negative", [dict(level_step=-1, level_offset=-1)],
     dict(level_step=0.0, level_offset=0.0)),
    ("the kept step is raised by a later offset", [dict(level_step=0.7), dict(level_offset=2)],
     dict(level_step=2.0, level_offset=2.0)),
    ("decays below 1", [dict(score_decay=0.5, signal_decay=1)],
     dict(score_decay=1.0, signal_decay=1.0)),
    ("integers below their lowest",
     [dict(move_step=0, min_hits=-5, norm_mode=-3)], dict(move_step=1, min_hits=1, norm_mode=0)),
    ("norm mode above 1", [dict(norm_mode=7)], dict(norm_mode=1)),
    ("beyond 32 bits", [dict(min_hits=2**40, decay_idle=-(2**40))],
     dict(min_hits=INT32_MAX, decay_idle=-(2**31))),
    ("decay_idle as given", [dict(decay_idle=-7)], dict(decay_idle=-7)),
    ("an unknown name changes nothing",
     [dict(prob_threshold=0.3), dict(prob_threshold=0.9, score_dcay=2.0)],
     (TypeError, r"unknown parameter 'score_dcay'; the parameters are prob_threshold, "
                 r"level_step, .*, decay_idle")),
    ("a float count", [dict(move_step=2.0)], (TypeError, "move_step must be an int")),
    ("a bool", [dict(norm_mode=True)], (TypeError, "norm_mode must be an int")),
    ("a string", [dict(prob_threshold="0.5")], (TypeError, "prob_threshold must be a real")),
    ("an inexact real", [dict(arm_delay=fractions.Fraction(1, 3))],
     (ValueError, "arm_delay = Fraction.* is not exactly a float64")),
]


# The conversion rule: (time, value, exact (time, value) or the error).
SAMPLE_CASES = [
    (60, 1.5, (60, 1.5)),
    (60.0, 2, (60, 2.0)),
    (np.float32(120), np.float32(0.1), (120, float(np.float32(0.1)))),
    (np.uint16(7), np.float16(2.5), (7, 2.5)),
    (np.int64(-(2**31)), np.int64(2**53), (-(2**31), 2.0**53)),
    (60, fractions.Fraction(1, 4), (60, 0.25)),
    (60, 2**53 + 1, (ValueError, r"value = 9007199254740993 is not exactly a float64")),
    (60, np.uint64(2**63), (ValueError, "is not exactly a float64")),
    (60, fractions.Fraction(1, 3), (ValueError, "is not exactly a float64")),
    (60, np.longdouble(1) / 3, (ValueError, "is not exactly a float64")),
    (60, math.nan, (ValueError, r"value = nan is not finite \(allow_nonfinite=True")),
    (60, math.inf, (ValueError, "value = inf is not finite")),
    (60, np.float32("-inf"), (ValueError, "value = -inf is not finite")),
    (1.5, 1.0, (ValueError, "time = 1.5 is not a whole number of seconds")),
    (math.nan, 1.0, (ValueError, "time = nan is not finite")),
    (2**31, 1.0, (ValueError, "time = 2147483648 is outside the 32-bit range")),
    (np.uint32(2**32 - 1), 1.0, (ValueError, "outside the 32-bit range")),
    (True, 1.0, (TypeError, "time must be a number of seconds, got a bool")),
    ("60", 1.0, (TypeError, "time must be a number of seconds, got str")),
    (60, np.bool_(True), (TypeError, "value must be a real number, got a bool")),
    (60, "1.0", (TypeError, "value must be a real number, got str")),
    (60, None, (TypeError, "value must be a real number, got NoneType")),
    (60, 1j, (TypeError, "value must be a real number")),
]


def feed_one_by_update(module, t, v, allow=False):
    with module.Model(1, horizon_count=1) as model:
        model.update(0, 5.0)
        return model.update(t, v, allow_nonfinite=allow), tuple(model.outputs(0))


def feed_one_by_update_many(module, t, v, allow=False):
    with module.Model(1, horizon_count=1) as model:
        model.update(0, 5.0)
        r, o = model.update_many(np.array([t]), np.array([v]), allow_nonfinite=allow)
        return int(r[0]), tuple(o[0, 0])


def feed_one_by_replay_frame(module, t, v, allow=False):
    with module.Model(1, horizon_count=1) as model:
        model.update(0, 5.0)
        frame = zodororov.replay_frame(pandas.DataFrame({"time": [t], "value": [v]}),
                                       model=model, allow_nonfinite=allow)
        return int(frame["update"][0]), tuple(frame.iloc[0, 3:])


FEEDS = [feed_one_by_update, feed_one_by_update_many]
if pandas is not None:
    FEEDS.append(feed_one_by_replay_frame)


class ModelSurface(object):
    """The one API of both Models, run against the module of the subclass."""

    module = None

    def test_sizes_are_clamped_as_init_clamps_them_and_shown(self):
        cases = [
            (dict(), (2, 8, 5, 5, 16)),
            (dict(horizon_count=0, level_count=1, pattern_length=1, filter_window=0),
             (1, 2, 2, 2, 2)),
            (dict(horizon_count=9, level_count=100, pattern_length=40, filter_window=7),
             (4, 32, 16, 7, 32768)),
            (dict(horizon_count=-5, level_count=-(2**40), pattern_length=np.int8(3)),
             (1, 2, 3, 5, 4)),
        ]
        for sizes, want in cases:
            with self.subTest(sizes=sizes):
                with self.module.Model(2.5, **sizes) as model:
                    self.assertEqual((model.horizon_count, model.level_count,
                                      model.pattern_length, model.filter_window,
                                      model.pattern_count), want)
                    self.assertEqual(model.value_unit, 2.5)
                    self.assertEqual(model.outputs(want[0] - 1),
                                     (0.0,) * self.module.OUTPUT_COUNT)

    def test_a_model_made_from_its_params_and_a_clone_go_on_as_it_does(self):
        times, values = series(600)
        made = dict(horizon_count=3, level_count=6, filter_window=4, resolve_delay=90.0,
                    min_hits=2, prob_threshold=1.5)
        with self.module.Model(2, **made) as model:
            params = model.get_params()
            # Every argument of the constructor, the tuning parameters last.
            init = [name for name in inspect.signature(self.module.Model.__init__).parameters
                    if name not in ("self", "params")]
            self.assertEqual(list(params), init + list(DEFAULTS))
            self.assertEqual(params["horizon_count"], 3)
            want = 1.0 if self.reports_clamped else 1.5
            self.assertEqual(params["prob_threshold"], want)
            copies = [self.module.Model(**params)]
            if sklearn is not None:
                copies.append(sklearn.base.clone(model))
            # A settings round trip between models: the unchanged sizes are taken.
            self.assertIs(copies[0].set_params(**params), copies[0])
            with self.assertRaisesRegex(TypeError, "horizon_count is fixed when the model is made"):
                copies[0].set_params(horizon_count=2, min_hits=5)
            self.assertEqual(copies[0].get_params()["min_hits"], 2)
            with self.assertRaisesRegex(TypeError, "unknown parameter 'min_hit'"):
                self.module.Model(2, min_hit=2)
            want = model.update_many(times, values)
            for other in copies:
                with other, self.subTest(copy=type(other).__name__):
                    self.assertIs(type(other), type(model))
                    self.assertTrue(same_params(other.get_params(), params))
                    got = other.update_many(times, values)
                    np.testing.assert_array_equal(got[1].view(np.uint64), want[1].view(np.uint64))
            self.assertGreater(np.count_nonzero(want[1]), want[1].size // 4)

    def test_wrong_types_and_values_are_refused(self):
        cases = [
            ((1.0,), dict(horizon_count="3"), TypeError, "horizon_count must be an int"),
            ((1.0,), dict(level_count=8.0), TypeError, "level_count must be an int"),
            ((1.0,), dict(pattern_length=True), TypeError, "pattern_length must be an int"),
            (("10",), {}, TypeError, "value_unit must be a real number"),
            ((1.0, 3), {}, TypeError, "positional"),
            ((1e-9,), {}, ValueError, "value_unit must exceed"),
            ((math.nan,), {}, ValueError, "value_unit must exceed"),
        ]
        for args, kwargs, error, message in cases:
            with self.subTest(args=args, kwargs=kwargs):
                with self.assertRaisesRegex(error, message):
                    self.module.Model(*args, **kwargs)

    def test_parameter_calls(self):
        for name, calls, want in PARAMETER_CASES:
            with self.subTest(case=name):
                with self.module.Model(1) as model:
                    self.assertTrue(same_params(model.get_params(), DEFAULTS))
                    for call in calls[:-1]:
                        self.assertIs(model.set_params(**call), model)
                    before = model.get_params()
                    if isinstance(want, tuple):
                        with self.assertRaisesRegex(*want):
                            model.set_params(**calls[-1])
                        self.assertTrue(same_params(model.get_params(), before))
                        continue
                    self.assertIs(model.set_params(**calls[-1]), model)
                    if not self.reports_clamped:
                        want = {k: given(k, v) for call in calls for k, v in call.items()}
                    self.assertTrue(same_params(model.get_params(), dict(DEFAULTS, **want)),
                                    model.get_params())

    def test_chained_calls_and_a_round_trip_through_get_params(self):
        times, values = series(600)
        changes = dict(prob_threshold=0.4, score_decay=1.5, min_hits=2, norm_mode=1,
                       resolve_delay=30.0)
        with self.module.Model(2, horizon_count=3) as first:
            first.set_params(prob_threshold=0.4).set_params(**changes)
            with self.module.Model(2, horizon_count=3) as second:
                second.set_params(**first.get_params())
                self.assertTrue(same_params(second.get_params(), first.get_params()))
                a = first.update_many(times, values)
                b = second.update_many(times, values)
        np.testing.assert_array_equal(a[1].view(np.uint64), b[1].view(np.uint64))
        self.assertGreater(np.count_nonzero(a[1]), a[1].size // 4)

    def test_one_rule_for_update_update_many_and_replay_frame(self):
        for t, v, want in SAMPLE_CASES:
            for feed in FEEDS:
                # pandas builds a long double column through float64 itself.
                if feed is feed_one_by_replay_frame and isinstance(v, np.longdouble):
                    continue
                with self.subTest(time=repr(t), value=repr(v), feed=feed.__name__):
                    if isinstance(want[0], type):
                        error, message = want
                        if feed is not feed_one_by_update:  # the arrays name the sample
                            message = message.replace("value =", r"values\[0\] =")
                            message = message.replace("time =", r"times\[0\] =")
                        if feed is not feed_one_by_update and error is TypeError:
                            message = message.split(" must")[0]
                        with self.assertRaisesRegex(error, message):
                            feed(self.module, t, v)
                    else:
                        got = feed(self.module, t, v)
                        self.assertEqual([bits(x) for x in got[1]],
                                         [bits(x) for x in feed(zodororov, *want)[1]])

    def test_the_first_nan_of_a_series_is_named_and_nothing_is_fed(self):
        times, values = series(300)
        values[100] = np.nan
        values[200] = np.inf
        with self.module.Model(1) as model:
            with self.assertRaisesRegex(ValueError, r"values\[100\] = nan is not finite"):
                model.update_many(times, values)
            # Nothing was fed: the finite part gives the numbers of a fresh model.
            got = model.update_many(times[:100], values[:100])[1]
        self.assertTrue(np.array_equal(got, zodororov.replay(times[:100], values[:100])[1]))


class PackageModelTest(ModelSurface, unittest.TestCase):
    module = zodororov
    reports_clamped = True

    def test_a_size_given_as_none_is_refused(self):
        with self.assertRaisesRegex(TypeError, "filter_window must be an int"):
            zodororov.Model(1.0, filter_window=None)


class CtypesModelTest(ModelSurface, unittest.TestCase):
    module = zodororov_ctypes
    # The exports do not say what SetQAV made of the values.
    reports_clamped = False

    def test_a_size_left_out_takes_the_headers_default(self):
        with zodororov_ctypes.Model(1.0, filter_window=None, level_count=None) as model:
            self.assertEqual((model.level_count, model.filter_window), (8, 5))


class BothModelsAgreeTest(unittest.TestCase):
    def test_the_signatures_are_the_same(self):
        a = inspect.signature(zodororov.Model.__init__).parameters
        b = inspect.signature(zodororov_ctypes.Model.__init__).parameters
        # The ctypes module alone chooses which library to load; its sizes
        # default to the header's, read when the first Model is made.
        sizes = {s.name: s.default for s in zodororov_ctypes.header().sizes}
        self.assertEqual([(p.name, p.kind, p.default) for p in a.values()],
                         [(p.name, p.kind, sizes.get(p.name, p.default))
                          for p in b.values() if p.name != "library"])
        self.assertEqual([p.name for p in a.values() if p.kind == p.KEYWORD_ONLY],
                         ["horizon_count", "level_count", "pattern_length", "filter_window",
                          "state_dir", "reset_on_load"])

    def test_the_tables_of_both_modules_are_the_headers(self):
        self.assertEqual(zodororov.parameters(), zodororov_ctypes.parameters())
        self.assertEqual(zodororov.OUTPUT_NAMES, zodororov_ctypes.OUTPUT_NAMES)
        self.assertEqual([p.name for p in zodororov.parameters()],
                         ["prob_threshold", "level_step", "level_offset", "arm_delay",
                          "resolve_delay", "score_decay", "signal_decay", "move_step",
                          "min_hits", "norm_mode", "decay_idle"])
        for p in zodororov.parameters():
            self.assertIs(type(p.default), p.type)

    def test_the_library_clamps_what_either_model_gives_it_alike(self):
        # The ctypes Model hands its values to SetQAV as they are: the
        # numbers after every case are the package's, to the bit.
        times, values = series(400)
        for name, calls, want in PARAMETER_CASES:
            if isinstance(want, tuple):
                continue
            got = []
            for module in MODULES:
                with module.Model(1) as model:
                    for call in calls:
                        model.set_params(**call)
                    got.append(model.update_many(times, values)[1])
            with self.subTest(case=name):
                np.testing.assert_array_equal(got[0].view(np.uint64), got[1].view(np.uint64))

    def test_non_finite_values_pass_as_the_exports_take_them_when_allowed(self):
        for v in (math.nan, math.inf, -math.inf):
            want = feed_one_by_update(zodororov_ctypes, 60, v, allow=True)
            for module in MODULES:
                for feed in FEEDS:
                    with self.subTest(value=v, module=module.__name__, feed=feed.__name__):
                        got = feed(module, 60, v, allow=True)
                        self.assertEqual([bits(x) for x in got[1]], [bits(x) for x in want[1]])


class PickleTest(unittest.TestCase):
    def continue_both(self, model, copied, times, values):
        a = model.update_many(times, values, use_filter=True)
        b = copied.update_many(times, values, use_filter=True)
        np.testing.assert_array_equal(a[0], b[0])
        np.testing.assert_array_equal(a[1].view(np.uint64), b[1].view(np.uint64))
        self.assertGreater(np.count_nonzero(a[1]), a[1].size // 4)

    def test_a_pickled_model_continues_to_the_bit(self):
        times, values = series(1500, seed=11)
        with zodororov.Model(3, horizon_count=3, level_count=6, pattern_length=6,
                             filter_window=7) as model:
            model.set_params(prob_threshold=0.45, resolve_delay=20, min_hits=2, decay_idle=1)
            model.update_many(times[:900], values[:900], use_filter=True)
            for protocol in (2, pickle.HIGHEST_PROTOCOL):
                with self.subTest(protocol=protocol):
                    copied = pickle.loads(pickle.dumps(model, protocol=protocol))
                    self.assertEqual(repr(copied), repr(model))
                    self.assertTrue(same_params(copied.get_params(), model.get_params()))
                    self.assertEqual(copied.outputs(2), model.outputs(2))
                    self.assertIsNone(copied.state_file)
            # Every sample after the copy, through the median filter too.
            copied = copy.deepcopy(model)
            self.continue_both(model, copied, times[900:], values[900:])
            copied.close()

    def test_a_model_unpickled_in_another_process_continues_to_the_bit(self):
        times, values = series(800, seed=3)
        with zodororov.Model(2, horizon_count=2) as model:
            model.update_many(times[:500], values[:500])
            data = pickle.dumps((model, times[500:], values[500:]))
            code = ("import pickle, sys\n"
                    "model, t, v = pickle.loads(sys.stdin.buffer.read())\n"
                    "sys.stdout.buffer.write(pickle.dumps(model.update_many(t, v)))\n")
            done = subprocess.run([sys.executable, "-c", code], input=data,
                                  capture_output=True, check=True)
            there = pickle.loads(done.stdout)
            here = model.update_many(times[500:], values[500:])
        np.testing.assert_array_equal(there[0], here[0])
        np.testing.assert_array_equal(there[1].view(np.uint64), here[1].view(np.uint64))

    @unittest.skipIf(distributed is None, "Dask's distributed is not installed")
    def test_a_model_goes_to_a_dask_worker_and_back(self):
        times, values = series(600, seed=9)
        with zodororov.Model(2) as model:
            model.update_many(times[:300], values[:300])
            with distributed.LocalCluster(n_workers=1, threads_per_worker=1, processes=True,
                                          host="127.0.0.1", dashboard_address=None) as cluster:
                with distributed.Client(cluster) as client:
                    def go_on(m, t, v):
                        return m, m.update_many(t, v)

                    there, got = client.submit(go_on, model, times[300:450],
                                               values[300:450]).result()
            here = model.update_many(times[300:450], values[300:450])
            np.testing.assert_array_equal(got[1].view(np.uint64), here[1].view(np.uint64))
            # What came back goes on where the worker stopped.
            np.testing.assert_array_equal(there.update_many(times[450:], values[450:])[1],
                                          model.update_many(times[450:], values[450:])[1])

    def test_a_persistent_model_pickles_without_its_state_file(self):
        state = os.path.join(os.environ["ZODOROROV_TEST_TMP"], "api_pickle")
        os.makedirs(state, exist_ok=True)
        with zodororov.Model(1, state_dir=state) as model:
            copied = pickle.loads(pickle.dumps(model))
            self.assertIsNotNone(model.state_file)
            self.assertIsNone(copied.state_file)
            with self.assertRaisesRegex(ValueError, "state_dir"):
                copied.save()

    def test_a_closed_model_and_a_bad_pickle_are_refused(self):
        model = zodororov.Model(1)
        data = pickle.dumps(model)
        model.close()
        with self.assertRaisesRegex(ValueError, "closed"):
            pickle.dumps(model)
        with zodororov.Model(1, pattern_length=4) as other:
            state = other.__reduce__()[1][0]
        broken = pickle.loads(data).__reduce__()
        broken[1][0]["state"]["hits"] = state["state"]["hits"]
        with self.assertRaisesRegex(ValueError, "hits does not fit a model of these sizes"):
            broken[0](*broken[1])


if __name__ == "__main__":
    unittest.main()
