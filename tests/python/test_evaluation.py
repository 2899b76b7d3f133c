"""The outcome rule and the metrics of zodororov.evaluation, on hand-made series,
and two synthetic series run through the model."""

import contextlib
import csv
import io
import os
import shutil
import tempfile
import unittest

import numpy as np

from zodororov import OUTPUT_COUNT, evaluation
from zodororov.evaluation import evaluate, evaluate_series, outcomes

NAN = float("nan")


def naive_outcomes(times, values, h, value_unit, move_step, resolve_delay):
    """The rule written as the plain double loop."""
    wait = float(h + 1) * resolve_delay * 60.0
    m = value_unit * float((h + 1) * move_step)
    n = len(values)
    outcome, forward = [0] * n, [NAN] * n
    for i in range(n):
        later = [j for j in range(i + 1, n) if times[j] - times[i] > wait]
        if later:
            forward[i] = values[later[0]] - values[i]
        for j in later:
            d = values[j] - values[i]
            if d > m:
                outcome[i] = 1
                break
            if -d > m:
                outcome[i] = -1
                break
    return outcome, forward


class OutcomeRuleTest(unittest.TestCase):
    # (what, times, values, value_unit, move_step, resolve_delay, horizon, outcome, forward)
    CASES = [
        ("up once past the move", [0, 60, 120], [0, 0.5, 2], 1, 1, 0, 0,
         [1, 1, 0], [0.5, 1.5, NAN]),
        ("down", [0, 60, 120], [5, 4.5, 3], 1, 1, 0, 0, [-1, -1, 0], [-0.5, -1.5, NAN]),
        ("a move of exactly m is no move", [0, 60, 120, 180], [0, 1, 0, -1], 1, 1, 0, 0,
         [0, -1, 0, 0], [1, -1, -1, NAN]),
        ("m grows with ValueUnit and MoveStep", [0, 60, 120], [0, 5, 7], 2, 2, 0, 0,
         [1, 0, 0], [5, 2, NAN]),
        ("a sample exactly at the wait does not count", [0, 60, 61, 120], [0, 5, -5, -5],
         1, 1, 1, 0, [-1, 0, 0, 0], [-5, NAN, NAN, NAN]),
        ("horizon 2 doubles the wait and the move", [0, 60, 120, 121, 180],
         [0, 9, 1.5, 1.8, 2.5], 1, 1, 1, 1, [1, 0, 0, 0, 0], [1.8, NAN, NAN, NAN, NAN]),
        ("the same time stamp is no later sample", [0, 0, 60], [0, 5, 0.5], 1, 1, 0, 0,
         [0, -1, 0], [0.5, -4.5, NAN]),
        ("nothing resolves a flat series", [0, 60, 120], [3, 3, 3], 1, 1, 0, 0,
         [0, 0, 0], [0, 0, NAN]),
    ]

    def test_cases(self):
        for what, t, v, vu, ms, rd, h, want_outcome, want_forward in self.CASES:
            with self.subTest(what):
                outcome, forward, _ = outcomes(t, v, h + 1, vu, ms, rd)
                self.assertEqual(outcome[:, h].tolist(), want_outcome)
                np.testing.assert_array_equal(forward[:, h], want_forward)

    def test_matches_the_plain_loop_on_irregular_random_series(self):
        rng = np.random.default_rng(7)
        for trial in range(20):
            n = int(rng.integers(1, 400))
            times = np.cumsum(rng.integers(0, 150, n))
            values = np.round(np.cumsum(rng.normal(0, 1, n)), 1)  # ties at m happen
            vu, ms, rd = float(rng.choice([0.1, 1, 2.5])), int(rng.integers(1, 4)), \
                float(rng.choice([0, 0.5, 1, 3]))
            outcome, forward, at = outcomes(times, values, 3, vu, ms, rd)
            for h in range(3):
                want_outcome, want_forward = naive_outcomes(times, values, h, vu, ms, rd)
                self.assertEqual(outcome[:, h].tolist(), want_outcome, (trial, h))
                np.testing.assert_array_equal(forward[:, h], want_forward)
                self.assertTrue(np.all((at[:, h] < n) == (outcome[:, h] != 0)))

    def test_decreasing_times_are_refused(self):
        with self.assertRaisesRegex(ValueError, "must not decrease"):
            outcomes([0, 60, 30], [1, 2, 3], 1, 1)


class MetricsTest(unittest.TestCase):
    # Outcomes (m = 1, no wait): up, down, up, up | down, up, -, -; scoring starts at 4.
    # Within the learning part, samples 0..2 resolve before sample 4: two ups, one down.
    TIMES = [60 * i for i in range(8)]
    VALUES = [0, 2, 0, 2, 4, 2, 5, 5]

    def outputs(self, armed, idle):
        out = np.zeros((8, 1, OUTPUT_COUNT))
        for column, up, down in ((armed, 0, 2), (idle, 4, 6)):
            for i, score in enumerate(column):
                out[i, 0, up if score > 0 else down] = abs(score)
        return out

    def test_scores_calls_and_baselines(self):
        armed = [0.9, 0.9, 0.9, 0.9, -0.5, -0.25, 0.9, 0]
        idle = [0, 0, 0, 0, 0.3, 0, 0, 0]
        out = self.outputs(armed, idle)
        (row,) = evaluate(self.TIMES, self.VALUES, out, 1.0)
        # Each outcome resolves one sample later, so one block holds the whole
        # scored part and every replicate repeats it: the intervals are points.
        intervals = {}
        for metric, value in (("hit_rate", 0.5), ("balanced_hit_rate", 0.5),
                              ("last_move_lead", -0.5), ("majority_lead", 0.0),
                              ("up_lead", 0.0)):
            intervals[metric + "_low"] = intervals[metric + "_high"] = value
        self.assertEqual(row, dict({
            "horizon": 1, "samples": 4, "resolved": 2, "calls": 2, "coverage": 1.0,
            "up_call_share": 0.0,
            "hit_rate": 0.5,  # down on a down, down on an up; sample 6 is unresolved
            "balanced_hit_rate": 0.5,  # down recall 1, up recall 0
            "mean_move": -0.5,  # +2 and -3 in the called direction
            "rank_corr": 1.0,
            # In the learning part the last move was wrong twice (samples 1 and 2),
            # so the baseline reverses it: down after the rise, up after the fall.
            "last_move_hit_rate": 1.0,
            "majority_hit_rate": 0.5,  # up: two ups and a down resolved before sample 4
            "up_hit_rate": 0.5,
            "last_move_lead": -0.5, "majority_lead": 0.0, "up_lead": 0.0,
        }, **intervals))
        (idle_row,) = evaluate(self.TIMES, self.VALUES, out, 1.0, signal="idle")
        self.assertEqual((idle_row["calls"], idle_row["hit_rate"]), (1, 0.0))
        self.assertIsNone(idle_row["balanced_hit_rate"])  # one outcome direction only
        (halved,) = evaluate(self.TIMES, self.VALUES, out, 0.5)  # m = 0.5, moves in units of 0.5
        self.assertEqual(halved["mean_move"], -1.0)

    def test_a_window_counts_only_the_outcomes_known_by_its_end(self):
        armed = [0.9, 0.9, 0.9, 0.9, -0.5, -0.25, 0.9, 0]
        out = self.outputs(armed, [0] * 8)
        # Samples 3..4: sample 3 resolves at 4 (inside), sample 4 at 5 (after the end).
        (row,) = evaluate(self.TIMES, self.VALUES, out, 1.0, score_from=180, score_to=300,
                          intervals=False)
        self.assertEqual((row["samples"], row["resolved"], row["calls"], row["hit_rate"]),
                         (2, 1, 1, 1.0))
        # Fractions and times name the same window.
        (by_fraction,) = evaluate(self.TIMES, self.VALUES, out, 1.0, score_from=0.375,
                                  score_to=0.625, intervals=False)
        (by_time,) = evaluate(self.TIMES, self.VALUES, out, 1.0, score_from="180",
                              score_to="300", intervals=False)
        self.assertEqual(by_fraction, row)
        self.assertEqual(by_time, row)
        with self.assertRaisesRegex(ValueError, "empty"):
            evaluate(self.TIMES, self.VALUES, out, 1.0, score_from=0.5, score_to=0.5)

    def test_a_one_direction_forecaster_is_balanced_at_one_half(self):
        values = [0, 2, 0, 2, 4, 2, 5, 7, 5, 3, 6]
        times = [60 * i for i in range(len(values))]
        out = np.zeros((len(values), 1, OUTPUT_COUNT))
        out[:, 0, 0] = 1.0  # always up
        (row,) = evaluate(times, values, out, 1.0, learn_fraction=0.0, intervals=False)
        self.assertEqual(row["up_call_share"], 1.0)
        self.assertEqual(row["balanced_hit_rate"], 0.5)
        self.assertEqual(row["hit_rate"], row["up_hit_rate"])
        self.assertEqual(row["up_lead"], 0.0)

    def test_the_samples_export_and_the_warnings(self):
        armed = [0.9, 0.9, 0.9, 0.9, -0.5, -0.25, 0.9, 0]
        scored = evaluation.Scored(self.TIMES, self.VALUES, self.outputs(armed, [0] * 8), 1.0)
        samples = evaluation.window_samples(scored, 4, 8)
        self.assertEqual([s["time"] for s in samples], [240, 300, 360, 420])
        self.assertEqual(samples[1], {
            "horizon": 1, "time": 300, "score": -0.25, "call": -1, "outcome": 1,
            "forward_move": 3.0, "last_move_call": 1,  # the fall before, reversed
            "majority_call": 1, "up_call": 1})
        self.assertEqual(samples[2]["outcome"], 0)  # unresolved
        # Time stamps that are row numbers, and a wait longer than the span.
        rows = evaluate(list(range(8)), self.VALUES, self.outputs([0] * 8, [0] * 8), 1.0,
                        resolve_delay=60)
        notes = evaluation.nothing_resolved_warnings(list(range(8)), rows,
                                                     {"resolve_delay": 60})
        self.assertEqual(len(notes), 3)
        self.assertIn("longer than the series' span", notes[1])
        self.assertIn("row numbers", notes[2])

    def test_undefined_metrics_are_empty_in_the_csv(self):
        out = self.outputs([0] * 8, [0] * 8)
        rows = evaluate(self.TIMES, self.VALUES, out, 1.0, learn_fraction=0.0)
        self.assertEqual((rows[0]["calls"], rows[0]["coverage"]), (0, 0.0))
        for name in evaluation.COLUMNS[5:]:
            self.assertIsNone(rows[0][name], name)
        text = io.StringIO()
        evaluation.write_csv(rows, text)
        self.assertEqual(text.getvalue(), ",".join(evaluation.COLUMNS) + "\n1,8,6,0,0.0" +
                         "," * (len(evaluation.COLUMNS) - 5) + "\n")

    def test_future_outputs_are_not_read(self):
        # Scores only at the samples they belong to: moving a score one sample
        # later changes what is called.
        armed = [0, 0, 0, 0, -0.5, 0, 0, 0]
        (now,) = evaluate(self.TIMES, self.VALUES, self.outputs(armed, [0] * 8), 1.0)
        (later,) = evaluate(self.TIMES, self.VALUES, self.outputs([0] + armed[:-1], [0] * 8), 1.0)
        self.assertEqual((now["hit_rate"], later["hit_rate"]), (1.0, 0.0))

    def test_bad_settings_are_refused(self):
        for bad in ({"prob_treshold": 1}, {"value_unit": 0}, {"learn_fraction": 1.0},
                    {"move_step": 1.5}, {"signal": "both"}):
            with self.subTest(bad), self.assertRaises(ValueError):
                evaluation.normalise_settings(bad)


class LearningPartTest(unittest.TestCase):
    # Outcomes (m = 1, no wait): up, down, up, up, up | up, down, up, -, -.
    # Samples 0 and 1 resolve within the learning part (one up, one down: a
    # tie); samples 2..4 resolve only at sample 5.
    TIMES = [60 * i for i in range(10)]
    VALUES = [0, 2, 0, 0, 0, 5, 10, 7, 12, 12]

    def called_up(self, *at):
        out = np.zeros((10, 1, OUTPUT_COUNT))
        out[list(at), 0, 0] = 0.9  # the armed up score
        return out

    def test_a_tie_in_the_learning_part_makes_up_the_majority(self):
        (row,) = evaluate(self.TIMES, self.VALUES, self.called_up(5, 6, 7), 1.0)
        # Called: up, down, up. Up as the majority hits two of three, down one.
        self.assertEqual(row["calls"], 3)
        self.assertEqual(row["majority_hit_rate"], 2 / 3)

    def test_scoring_starts_at_the_floor_of_n_times_the_fraction(self):
        # 10 x 0.25 = 2.5: sample 2 (an up, called up) is the first one scored.
        (row,) = evaluate(self.TIMES, self.VALUES, self.called_up(2), 1.0, learn_fraction=0.25)
        self.assertEqual((row["samples"], row["calls"], row["hit_rate"]), (8, 1, 1.0))
        (row,) = evaluate(self.TIMES, self.VALUES, self.called_up(0), 1.0, learn_fraction=0.05)
        self.assertEqual((row["samples"], row["calls"]), (10, 1))

    def test_every_entry_point_starts_scoring_at_the_same_floor(self):
        # The package call, the command line and a sweep each find the start
        # themselves; 10 x 0.25 leaves 8 samples in all three.
        from zodororov.sweeps import sweep

        base = os.path.join(os.environ.get("ZODOROROV_TEST_TMP") or tempfile.gettempdir(),
                            "eval-floor")
        shutil.rmtree(base, ignore_errors=True)  # else the sweep resumes an older table
        os.makedirs(base)
        series = os.path.join(base, "series.csv")
        with open(series, "w") as f:
            f.write("time,value\n")
            f.writelines("%d,%r\n" % (t, float(v)) for t, v in zip(self.TIMES, self.VALUES))
        rows = evaluate_series(self.TIMES, self.VALUES, value_unit=1, learn_fraction=0.25)
        self.assertEqual({r["samples"] for r in rows}, {8}, "evaluate_series")
        out = os.path.join(base, "eval.csv")
        with contextlib.redirect_stdout(io.StringIO()):
            self.assertEqual(evaluation.main([series, "--value-unit", "1", "--learn-fraction",
                                              "0.25", "--out", out]), 0)
        with open(out, newline="") as f:
            self.assertEqual({r["samples"] for r in csv.DictReader(f)}, {"8"}, "zodororov-eval")
        space = os.path.join(base, "space.json")
        with open(space, "w") as f:
            f.write('{"series": ["series.csv"], '
                    '"settings": {"value_unit": 1, "learn_fraction": 0.25}}')
        swept = sweep(space, os.path.join(base, "sweep.csv"), workers=1, progress=False)
        self.assertEqual({r["samples"] for r in swept}, {8}, "sweep")
        # Walk-forward windows cut the same 8 samples between them.
        with open(space, "w") as f:
            f.write('{"series": ["series.csv"], "walk_forward": {"folds": 1}, '
                    '"settings": {"value_unit": 1, "learn_fraction": 0.25}}')
        # (No calls floor: windows of 4 samples could never hold 30 calls.)
        folded = sweep(space, os.path.join(base, "folded.csv"), workers=1, progress=False,
                       min_calls=0)
        per_horizon = {}
        for r in folded:
            if r["window"] != 0:
                per_horizon.setdefault(r["horizon"], []).append(int(r["samples"]))
        self.assertTrue(per_horizon, "walk-forward windows")
        for horizon, counts in per_horizon.items():
            self.assertEqual((len(counts), sum(counts)), (2, 8), "walk-forward, horizon %d" % horizon)


class SyntheticSeriesTest(unittest.TestCase):
    def test_a_repeating_pattern_is_called_far_above_the_baselines(self):
        # Moves of up, up, down, down: the last move and the majority are each
        # right half the time, the pattern of the last two moves always.
        steps = np.tile([2.0, 2.0, -2.0, -2.0], 1500)
        values = 100 + np.cumsum(steps)
        times = 60 * np.arange(len(values))
        rows = evaluate_series(times, values, value_unit=1, horizon_count=1, level_count=2,
                               pattern_length=3)
        row = rows[0]
        self.assertGreater(row["coverage"], 0.9)
        self.assertGreater(row["hit_rate"], 0.95)
        self.assertLess(row["last_move_hit_rate"], 0.6)
        self.assertLess(row["majority_hit_rate"], 0.6)
        self.assertGreater(row["rank_corr"], 0.5)
        self.assertGreaterEqual(row["balanced_hit_rate"], 0.85)
        self.assertGreater(row["balanced_hit_rate_low"], 0.5)
        self.assertGreater(row["majority_lead_low"], 0.0)

    def test_a_random_walk_is_a_coin(self):
        rng = np.random.default_rng(12345)
        values = 1000 + np.cumsum(rng.choice([-1.0, 1.0], 20000))
        times = 60 * np.arange(len(values))
        for row in evaluate_series(times, values, value_unit=1, horizon_count=2):
            self.assertGreater(row["calls"], 5000)
            self.assertLess(abs(row["hit_rate"] - 0.5), 0.03, row)
            self.assertLess(abs(row["last_move_hit_rate"] - 0.5), 0.03, row)
            self.assertLessEqual(row["balanced_hit_rate_low"], 0.5, row)
            self.assertGreaterEqual(row["balanced_hit_rate_high"], 0.5, row)

    def test_intervals_cover_a_coin_whose_calls_persist(self):
        # Calls held for 30 samples on a random walk: right half the time, but
        # neighbouring hits share their outcomes, so intervals that ignored the
        # overlap (one sample a block) would cover 0.5 about a third of the time.
        covered = 0
        for seed in range(40):
            rng = np.random.default_rng(seed)
            n = 3000
            values = np.cumsum(rng.choice([-1.0, 1.0], n))
            signs = np.repeat(rng.choice([-1, 1], n // 30), 30)
            out = np.zeros((n, 1, OUTPUT_COUNT))
            out[signs > 0, 0, 0] = 1.0
            out[signs < 0, 0, 2] = 1.0
            (row,) = evaluate(60 * np.arange(n), values, out, 3.0, learn_fraction=0.0)
            covered += row["balanced_hit_rate_low"] <= 0.5 <= row["balanced_hit_rate_high"]
        self.assertGreaterEqual(covered, 30)  # 34 of 40 here; one sample a block: 14


class CommandLineTest(unittest.TestCase):
    def test_options_reach_the_model_and_the_csv_matches_the_api(self):
        example = os.environ.get("ZODOROROV_EXAMPLE_CSV")
        if not example:
            self.skipTest("no example series")
        base = os.environ.get("ZODOROROV_TEST_TMP") or tempfile.gettempdir()
        os.makedirs(base, exist_ok=True)
        out = os.path.join(base, "eval-dax.csv")
        plot = os.path.join(base, "eval-dax.png")
        options = ["--value-unit", "10", "--horizon-count", "3", "--resolve-delay", "1439",
                   "--prob-threshold", "0.7", "--level-count", "6", "--signal", "idle",
                   "--learn-fraction", "0.25", "--filter"]
        try:
            import matplotlib  # noqa: F401
            options += ["--plot", plot]
        except ImportError:
            plot = None
        printed = io.StringIO()
        with contextlib.redirect_stdout(printed):
            self.assertEqual(evaluation.main([example, "--out", out] + options), 0)
        from zodororov.series import read_series

        times, values = read_series(example)
        rows = evaluate_series(times, values, value_unit=10, horizon_count=3,
                               resolve_delay=1439, prob_threshold=0.7, level_count=6,
                               signal="idle", learn_fraction=0.25, filter=True)
        want = io.StringIO()
        evaluation.write_csv(rows, want)
        with open(out) as f:
            self.assertEqual(f.read(), want.getvalue())
        self.assertEqual(len(printed.getvalue().splitlines()), 2 + 3)
        if plot:
            with open(plot, "rb") as f:
                self.assertTrue(f.read(8).startswith(b"\x89PNG"))

    def test_a_bad_series_is_one_line_and_exit_1(self):
        errors = io.StringIO()
        with contextlib.redirect_stderr(errors):
            self.assertEqual(evaluation.main([os.devnull]), 1)
        self.assertIn("the input is empty", errors.getvalue())


if __name__ == "__main__":
    unittest.main()
