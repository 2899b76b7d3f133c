"""The compiled scoring against its recomputation in NumPy (scoring_reference):
the shipped example and random series, every window of a walk-forward, the
pooled records, and the scores taken while the model runs."""

import os
import unittest

import numpy as np

import scoring_reference as reference
from zodororov import OUTPUT_COUNT, Model
from zodororov.series import read_series
from zodororov.tuning import runner, scoring
from zodororov.tuning.settings import PARAMS, normalise_settings, resolve_series

COUNTS = ("horizon", "samples", "resolved", "calls")


def replay(times, values, settings):
    s = resolve_series(times, values, normalise_settings(settings))
    return s, runner.run_model(times, values, s)


def walk_forward(n, folds, fraction=0.5):
    start = int(n * fraction)
    bounds = [start + (n - start) * j // folds for j in range(folds + 1)]
    return [(start, n)] + list(zip(bounds[:-1], bounds[1:]))


class CompiledScoringTest(unittest.TestCase):
    def assert_row(self, want, got, where):
        for column in scoring.COLUMNS:
            a, b = want[column], got[column]
            with self.subTest(where=where, column=column):
                if column in COUNTS or a is None or b is None:
                    self.assertEqual(a, b)
                else:
                    self.assertAlmostEqual(a, b, delta=1e-12)

    def assert_windows(self, times, values, settings, windows):
        """Every window at every horizon, from an array and as the model runs."""
        s, outputs = replay(times, values, settings)
        known = scoring.outcomes(times, values, outputs.shape[1], s["value_unit"], s["move_step"],
                                 s["resolve_delay"])
        want = reference.Scored(times, values, outputs, s["value_unit"], s["move_step"],
                                s["resolve_delay"], s["signal"], known)
        plan = scoring.score_plan(values, known, windows)
        from_array = scoring.scorer(plan, s, [True] * len(windows))
        from_array.score(scoring.scores(outputs, s["signal"]))
        in_pass = scoring.scorer(plan, s, [True] * len(windows))
        with Model(s["value_unit"], horizon_count=s["horizon_count"],
                   level_count=s["level_count"], pattern_length=s["pattern_length"],
                   filter_window=s["filter_window"]) as model:
            model.set_params(**{k: s[k] for k in PARAMS})
            _, kept = model.update_many(times, values, s["filter"], outputs=[], score=in_pass)
        self.assertIsNone(kept)
        for w, (a, b) in enumerate(windows):
            rows = reference.window_rows(want, a, b)
            self.assertEqual(scoring.scored_rows(from_array, w), scoring.scored_rows(in_pass, w))
            for h, (row, got) in enumerate(zip(rows, scoring.scored_rows(in_pass, w))):
                self.assert_row(row, got, (w, h))
                records = want.records(h, a, b)
                positions, flags, majority, length, wait = in_pass.records(w, h)
                np.testing.assert_array_equal(positions, records.positions)
                np.testing.assert_array_equal(flags, records.flags)
                self.assertEqual((majority, length, wait),
                                 (records.majority, records.length, records.wait))
        return want

    def test_the_shipped_example(self):
        times, values = read_series(os.environ["ZODOROROV_EXAMPLE_CSV"], None, increasing=True)
        for unit, signal, threshold in ((10, "armed", 0.5), (20, "idle", 0.62), (40, "armed", 0.7)):
            with self.subTest(unit=unit, signal=signal):
                self.assert_windows(times, values, dict(
                    horizon_count=3, resolve_delay=1439, value_unit=unit, signal=signal,
                    prob_threshold=threshold, score_decay=2.0), walk_forward(len(times), 4))

    def test_random_series_and_windows_at_their_bounds(self):
        rng = np.random.default_rng(5)
        for trial in range(4):
            n = int(rng.integers(300, 6000))
            times = (1_700_000_000 + np.cumsum(rng.integers(1, 120, n))).astype(np.int64)
            values = 100 + np.cumsum(rng.normal(0, 1, n))
            settings = dict(horizon_count=int(rng.integers(1, 5)),
                            resolve_delay=float(rng.integers(0, 30)),
                            value_unit=float(rng.uniform(0.3, 3)),
                            prob_threshold=float(rng.uniform(0.5, 0.7)),
                            level_count=int(rng.integers(2, 12)),
                            pattern_length=int(rng.integers(2, 8)))
            a = int(n * 0.4)
            # The whole series (nothing learned before it), one sample, the
            # last samples (nothing resolves there), a short window and folds.
            windows = [(0, n), (a, a + 1), (n - 3, n), (a, a + 50)] + walk_forward(n, 3, 0.4)
            with self.subTest(trial=trial):
                self.assert_windows(times, values, settings, windows)

    def test_a_long_window_and_the_pooled_folds(self):
        # Over 8192 calls (NumPy's sums go run by run) and enough calls that
        # the rank correlation's sums are large.
        rng = np.random.default_rng(11)
        n = 60000
        times = (1_700_000_000 + 60 * np.arange(n)).astype(np.int64)
        values = 1000 + np.cumsum(rng.normal(0, 1, n))
        windows = walk_forward(n, 4)
        want = self.assert_windows(times, values, dict(horizon_count=2, value_unit=1.0), windows)
        for h in range(2):
            records = [want.records(h, a, b) for a, b in windows[2:]]
            pooled = reference.record_metrics(records)
            got = scoring.record_metrics([scoring.Records(r.positions.astype(np.int32), r.flags,
                                                          r.majority, r.length, r.wait)
                                          for r in records])
            self.assertEqual(pooled, {k: got[k] for k in pooled})

    def test_the_outcome_rule_against_numpy(self):
        # Repeated values and time stamps, waits of none to longer than the
        # series, a move of exactly m, and every horizon.
        rng = np.random.default_rng(8)
        for trial in range(6):
            n = int(rng.integers(1, 3000))
            times = np.cumsum(rng.integers(0, 90, n)).astype(np.int64)
            values = np.round(np.cumsum(rng.normal(0, 1, n)), 1)
            args = (4, float(rng.choice([0.1, 0.5, 1.0])), int(rng.integers(0, 3)),
                    float(rng.choice([-1.0, 0.0, 0.5, 30.0, 1e9])))
            with self.subTest(trial=trial, args=args):
                for got, want in zip(scoring.outcomes(times, values, *args),
                                     reference.outcomes(times, values, *args)):
                    np.testing.assert_array_equal(got, want)
        with self.assertRaisesRegex(ValueError, "decrease"):
            scoring.outcomes([0, 60, 30], [1.0, 2.0, 3.0], 1, 1.0)

    def test_the_replicates_draw_numpys_integers(self):
        # The seeded generator's draws through every case: a range of one (no
        # draw), no whole block, a last block as long as the others, odd
        # counts of draws, and replicates drawn in several chunks.
        rng = np.random.default_rng(4)
        for length, block in [(1, 1), (2, 1), (3, 2), (5, 5), (9, 4), (61, 40), (4097, 64),
                              (30000, 4)]:
            flags = rng.integers(0, 32, length).astype(np.uint8)
            records = scoring.Records(np.arange(length, dtype=np.int32), flags, 1, length, 0.0)
            with self.subTest(length=length, block=block):
                want = reference.replicate_totals(reference._contributions(records), block)
                np.testing.assert_array_equal(scoring.replicate_totals(records, block), want)


class TaskTest(unittest.TestCase):
    def test_a_series_read_anew_is_planned_anew(self):
        # A worker keeps the plans of the series it saw by name; another
        # series under the same name (a later sweep's, read anew) is not
        # scored by the first one's outcomes.
        rng = np.random.default_rng(6)
        times = (1_700_000_000 + 60 * np.arange(3000)).astype(np.int64)
        first, second = (100 + np.cumsum(rng.normal(0, 1, 3000)) for _ in range(2))
        settings = {"value_unit": 1.0, "horizon_count": 2}
        before = runner.run_task("walk.csv", (times, first), settings, folds=2)[0]
        again = runner.run_task("walk.csv", (times.copy(), second), settings, folds=2)[0]
        fresh = runner.run_task("another.csv", (times, second), settings, folds=2)[0]
        self.assertEqual(again, fresh)
        self.assertNotEqual(again, before)


class OutputsTest(unittest.TestCase):
    def test_kept_outputs_and_refusals(self):
        rng = np.random.default_rng(2)
        times = (1_700_000_000 + 60 * np.arange(500)).astype(np.int64)
        values = 100 + np.cumsum(rng.normal(0, 1, 500))
        with Model(1.0, horizon_count=3) as a, Model(1.0, horizon_count=3) as b:
            _, every = a.update_many(times, values)
            _, some = b.update_many(times, values, outputs=[6, 0])
        np.testing.assert_array_equal(some, every[:, :, [6, 0]])
        known = scoring.outcomes(times, values, 2, 1.0)
        plan = scoring.score_plan(values, known, [(100, 500)])
        with Model(1.0, horizon_count=3) as model:
            with self.assertRaisesRegex(ValueError, "horizons"):
                model.update_many(times, values, score=scoring.scorer(
                    plan, {"signal": "armed", "value_unit": 1.0}, [False]))
            with self.assertRaisesRegex(ValueError, "output type"):
                model.update_many(times, values, outputs=[OUTPUT_COUNT])
        with Model(1.0, horizon_count=2) as model, self.assertRaisesRegex(ValueError, "reach"):
            model.update_many(times[:400], values[:400], score=scoring.scorer(
                plan, {"signal": "armed", "value_unit": 1.0}, [False]))
        with self.assertRaisesRegex(ValueError, "empty"):
            scoring.score_plan(values, known, [(10, 10)])


if __name__ == "__main__":
    unittest.main()
