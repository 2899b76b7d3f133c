"""The statistics behind the choice and the verdicts, each figure against a
recomputation at its boundaries: bootstrap replicates, walk-forward windows,
the counted group of a ranking, the chance test and its family-wise form."""

import contextlib
import io
import itertools
import math
import os
import shutil
import tempfile
import unittest

import numpy as np

from zodororov import evaluation
from zodororov.sweeps import SpaceError, space_from_dict, sweep
from zodororov.tuning import chance, choice, scoring, verdict
from zodororov.tuning.space import Space

DAY = 86400
EARLY = -662688000  # 1949-01-01


def scratch(name):
    base = os.environ.get("ZODOROROV_TEST_TMP") or tempfile.gettempdir()
    path = os.path.join(base, "verdicts", name)
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    return path


def seasonal(n, seed=1, noise=0.15):
    """A monthly-like cycle of 12 samples with noise of that share of its amplitude."""
    rng = np.random.default_rng(seed)
    return 100 + 10 * np.sin(2 * np.pi * np.arange(n) / 12) + 10 * noise * rng.standard_normal(n)


def read(path):
    with open(path) as f:
        return f.read()


def write(path, times, values):
    with open(path, "w") as f:
        f.write("time,value\n")
        f.writelines("%d,%r\n" % (t, float(v)) for t, v in zip(times, values))


class BootstrapTest(unittest.TestCase):
    def test_every_replicate_is_as_long_as_its_window(self):
        # Lengths that are and are not multiples of the block, and a block
        # longer than the window.
        for length, block in [(10, 4), (8, 4), (3, 5), (1, 1), (61, 40), (120, 7)]:
            with self.subTest(length=length, block=block):
                every = scoring.Records(np.arange(length), np.full(length, scoring.CALL, np.uint8),
                                        1, length, 0.0)
                calls = scoring.replicate_totals(every, min(block, length))[:, 0]
                self.assertEqual(calls.shape, (scoring.BOOTSTRAP_COUNT,))
                self.assertTrue(np.all(calls == length), np.unique(calls))

    def test_the_lead_over_the_best_baseline_is_paired(self):
        # The model is right exactly where the last move is (3 calls in 4):
        # paired, the lead is 0 in every replicate, however the samples are
        # drawn, while the hit rate itself has an interval of some width.
        n = 40
        out_up = np.arange(n) % 2 == 0
        call_up = np.where(np.arange(n) % 4 != 3, out_up, ~out_up)
        f = (scoring.CALL | scoring.LAST_CALLS | out_up * scoring.OUT_UP
             | call_up * (scoring.CALL_UP | scoring.LAST_UP)).astype(np.uint8)
        row = scoring.record_metrics(scoring.Records(np.arange(n), f, 1, n, 0.25))  # blocks of 1
        self.assertEqual((row["hit_rate"], row["last_move_hit_rate"]), (0.75, 0.75))
        self.assertEqual((row["majority_hit_rate"], row["up_hit_rate"]), (0.5, 0.5))
        self.assertEqual(row["best_baseline"], "last_move")
        self.assertEqual((row["best_baseline_lead"], row["best_baseline_lead_low"],
                          row["best_baseline_lead_high"]), (0.0, 0.0, 0.0))
        self.assertGreater(row["hit_rate_high"] - row["hit_rate_low"], 0.1)


    def test_an_interval_is_the_expanded_percentile_of_its_replicates(self):
        # Student's t from the table, and the tails that follow from it.
        for dof, t in ((3, 3.182), (9, 2.262), (30, 2.042), (100, 1.984)):
            self.assertAlmostEqual(scoring._t_quantile(0.975, dof), t, delta=0.01 * t)
        k = 10.0
        z = math.sqrt(k / (k - 1)) * scoring._t_quantile(0.975, k - 1)
        self.assertAlmostEqual(scoring.expanded_tail(k), 0.5 * math.erfc(z / math.sqrt(2)),
                               places=15)
        self.assertAlmostEqual(scoring.expanded_tail(1e6), 0.025, places=4)
        # The hit rate's interval of a window, from its replicates by hand.
        rng = np.random.default_rng(2)
        n = 90
        f = (scoring.CALL | rng.integers(0, 2, n) * scoring.OUT_UP
             | rng.integers(0, 2, n) * scoring.CALL_UP).astype(np.uint8)
        records = scoring.Records(np.arange(n), f, None, n, 2.0)
        row = scoring.record_metrics(records)
        block = scoring.block_length(2.0, n)
        totals = scoring.replicate_totals(records, block)
        rates = totals[:, 1] / totals[:, 0]
        tail = scoring.expanded_tail(n / block)
        self.assertEqual((row["hit_rate_low"], row["hit_rate_high"]),
                         tuple(np.percentile(rates, [100 * tail, 100 * (1 - tail)])))


class WindowsTest(unittest.TestCase):
    def test_the_windows_tile_the_scored_part(self):
        for n, folds, fraction in itertools.product((7, 100, 1861, 2003), (1, 2, 3, 4, 6),
                                                    (0.0, 0.5, 0.3)):
            windows = Space([], [], [], folds=folds).windows(n, fraction)
            with self.subTest(n=n, folds=folds, fraction=fraction):
                self.assertEqual(len(windows), folds + 1)
                self.assertEqual(windows[0][0], int(n * fraction))
                self.assertEqual(windows[-1][1], n)
                self.assertEqual([a for a, _ in windows[1:]], [b for _, b in windows[:-1]])
                lengths = [b - a for a, b in windows]
                self.assertLessEqual(max(lengths) - min(lengths), 1)


class StandingTest(unittest.TestCase):
    def test_the_counted_group_at_its_bounds(self):
        floor = 30
        cases = [  # calls, balanced, up share, counted
            (30, 0.6, 0.5, True),
            (29, 0.6, 0.5, False),
            (30, None, 0.5, False),  # outcomes one way only
            (100, 0.6, 0.05, True),
            (100, 0.6, 0.95, True),
            (100, 0.6, 0.04, False),
            (100, 0.6, 0.96, False),
            (100, 0.6, 0.0, False),  # one-way callers
            (100, 0.6, 1.0, False),
            (100, 0.6, None, False),
            (None, 0.6, 0.5, False),
        ]
        for calls, balanced, share, counted in cases:
            with self.subTest(calls=calls, balanced=balanced, share=share):
                mark = choice.standing(0.55, calls, balanced, share, floor)
                self.assertEqual(mark, (0 if counted else 1, -0.55))
        self.assertEqual(choice.standing(None, 100, 0.6, 0.5), (2, 0.0))
        # A share of 5 calls in 100 is exactly the floor either way.
        self.assertEqual(choice.standing(0.5, 100, 0.5, 5 / 100)[0], 0)
        self.assertEqual(choice.standing(0.5, 100, 0.5, 95 / 100)[0], 0)
        self.assertEqual(choice.standing(0.5, 20, 0.5, 1 / 20, 20)[0], 0)


class ChanceTest(unittest.TestCase):
    def test_a_tie_with_the_observed_figure_counts_as_good(self):
        cases = [  # observed, surrogates, p
            (0.6, [0.5, 0.6, 0.7], 3 / 4),
            (0.6, [0.5, 0.5, 0.5], 1 / 4),
            (0.6, [0.6, 0.6, 0.6], 4 / 4),
            (0.6, [None, 0.59, None], 1 / 4),  # no figure: not as good
        ]
        for observed, surrogates, p in cases:
            with self.subTest(surrogates=surrogates):
                self.assertEqual(chance.chance_p(observed, surrogates), p)

    def test_the_family_p_is_the_max_statistic_over_its_members(self):
        rng = np.random.default_rng(3)
        draws = 19
        # Members with surrogates of different spreads, one of them skilled.
        spreads = {("a", 1): 0.01, ("a", 2): 0.03, ("b", 1): 0.02, ("b", 2): 0.05}
        surrogates = {m: list(0.5 + s * rng.standard_normal(draws)) for m, s in spreads.items()}
        observed = {("a", 1): 0.56, ("a", 2): 0.52, ("b", 1): 0.5, ("b", 2): None}
        got = chance.family_p(observed, surrogates)
        self.assertEqual(set(got), {("a", 1), ("a", 2), ("b", 1)})

        def z(m, v):
            x = np.array(surrogates[m] + [observed[m]])
            return (v - x.mean()) / x.std()

        members = list(got)
        largest = [max(z(m, surrogates[m][r]) for m in members) for r in range(draws)]
        for m in members:
            want = (1 + sum(x >= z(m, observed[m]) for x in largest)) / (draws + 1)
            self.assertAlmostEqual(got[m], want, places=12)
            self.assertGreaterEqual(got[m], chance.chance_p(observed[m], surrogates[m]))
        self.assertEqual(got[("a", 1)], 1 / 20)  # 6 standard units: no draw comes near
        # One member alone: the family test is the member's own.
        for m in members:
            alone = chance.family_p({m: observed[m]}, {m: surrogates[m]})
            self.assertEqual(alone[m], chance.chance_p(observed[m], surrogates[m]))
        # A member whose surrogates all tie it is as good as each of them.
        self.assertEqual(chance.family_p({"m": 0.5}, {"m": [0.5] * 4}), {"m": 1.0})
        self.assertTrue(math.isinf(chance._z(None, 0.5, 0.1)))


class StampsTest(unittest.TestCase):
    def eval_run(self, argv):
        errors = io.StringIO()
        with contextlib.redirect_stderr(errors), contextlib.redirect_stdout(io.StringIO()):
            code = evaluation.main(argv)
        return code, errors.getvalue()

    def test_a_series_before_1970_is_refused_with_the_way_out(self):
        directory = scratch("stamps")
        series = os.path.join(directory, "early.csv")
        n = 240
        write(series, EARLY + DAY * np.arange(n), seasonal(n))
        options = ["--value-unit-relative", "1", "--resolve-delay-samples", "1", "--out",
                   os.path.join(directory, "eval.csv")]
        code, text = self.eval_run([series] + options)
        self.assertEqual(code, 1)
        self.assertIn("%d of its %d samples are stamped at or before time 0 s" % (n, n), text)
        self.assertIn("--restamp SECONDS", text)
        for way in (["--restamp", str(DAY)], ["--time-offset", str(-EARLY + DAY)]):
            with self.subTest(way):
                self.assertEqual(self.eval_run([series] + options + way), (0, ""))
                with open(os.path.join(directory, "eval.csv")) as f:
                    first = f.read().splitlines()[1].split(",")
                self.assertGreater(int(first[3]), 50)  # calls at horizon 1

        space = {"series": "early.csv", "settings": {"value_unit": {"relative": 1},
                                                     "resolve_delay": {"samples": 1}}}
        out = os.path.join(directory, "sweep.csv")
        with self.assertRaisesRegex(SpaceError, r"early\.csv: 240 of its 240 .*restamp = "):
            sweep(space_from_dict(space, directory), out, workers=1, progress=False)
        self.assertFalse(os.path.exists(out))
        rows = sweep(space_from_dict(dict(space, restamp=DAY), directory), out, workers=1,
                     progress=False)
        self.assertGreater(int(rows[0]["calls"]), 50)

    def test_the_threshold_and_the_ranges_at_their_bounds(self):
        values = seasonal(60)
        for arm_delay, second, refused in ((0, 0, True), (0, 1, False), (2, 120, True),
                                           (2, 121, False), (-5, 0, True)):
            times = np.r_[0, second + np.arange(59)]
            with self.subTest(arm_delay=arm_delay, second=second):
                if refused:
                    with self.assertRaisesRegex(ValueError, "restamp"):
                        evaluation.evaluate_series(times, values, arm_delay=arm_delay)
                else:
                    evaluation.evaluate_series(times, values, arm_delay=arm_delay)
        from zodororov.tuning.stamps import restamped

        self.assertEqual(list(restamped([5, 5, 9], 10, 3)), [3, 13, 23])
        half = (2**31 - 1) // 2
        self.assertEqual(list(restamped(np.arange(3), half)), [0, half, 2 * half])
        with self.assertRaisesRegex(ValueError, "32-bit"):
            restamped(np.arange(3), half + 1)
        with self.assertRaisesRegex(ValueError, "32-bit"):
            restamped([2**31 - 2, 2**31 - 1], 0, 1)

    def test_a_delay_in_samples_resolves_from_that_sample_on(self):
        # Every step moves 2 units; with {samples = 1} the outcome of sample i
        # is resolved by sample i + 1 at the first horizon, i + 2 at the second.
        times = 60 * np.arange(40)
        values = np.cumsum(np.tile([2.0, 2.0, -2.0], 14)[:40])
        s = evaluation.resolve_series(times, values, evaluation.normalise_settings(
            resolve_delay_samples=1, value_unit=1, horizon_count=2))
        self.assertEqual(s["resolve_delay"], 59.5 / 60)
        _, _, resolved_at = evaluation.outcomes(times, values, 2, 1, 1, s["resolve_delay"])
        self.assertEqual(list(resolved_at[:5, 0]), [1, 2, 3, 4, 5])
        self.assertTrue(np.all(resolved_at[:30, 1] >= np.arange(30) + 2))
        self.assertEqual(space_from_dict({"series": "a.csv", "settings": {
            "resolve_delay": [{"samples": 1}, {"samples": 3}]}}).sets[1][
                "resolve_delay_samples"], 3.0)
        with self.assertRaisesRegex(SpaceError, "X above 0"):
            space_from_dict({"series": "a.csv", "settings": {"resolve_delay": {"samples": 0}}})


class VerdictTest(unittest.TestCase):
    SETTINGS = {"value_unit": {"relative": 1}, "resolve_delay": {"samples": 1},
                "horizon_count": 2, "prob_threshold": [0.5, 0.6, 0.7], "pattern_length": [3, 4]}

    def test_the_verdicts_of_a_cycle_noise_and_a_short_series(self):
        directory = scratch("verdict")
        rng = np.random.default_rng(5)
        series = {"cycle.csv": seasonal(240, seed=100),
                  "noise.csv": 100 + rng.standard_normal(600),
                  "short.csv": seasonal(150, seed=3),
                  "tiny.csv": seasonal(30, seed=4)}  # windows of 7: judged too short, not refused
        for name, values in series.items():
            write(os.path.join(directory, name), DAY * np.arange(1, len(values) + 1), values)
        space = space_from_dict({"series": list(series), "settings": self.SETTINGS}, directory)
        out = os.path.join(directory, "out.csv")
        log = io.StringIO()
        samples = os.path.join(directory, "samples.csv")
        result = sweep(space, out, workers=2, progress=False, null=19, log=log, samples=samples)
        got = {(v["series"], v["horizon"]): v for v in result.verdicts}
        self.assertEqual(got[("cycle.csv", 1)]["verdict"], "beats the baselines")
        self.assertNotIn("beats the baselines", [got[("noise.csv", h)]["verdict"] for h in (1, 2)])
        for h, name in itertools.product((1, 2), ("short.csv", "tiny.csv")):
            short = got[(name, h)]
            self.assertEqual((short["verdict"], short["note"][:27]),
                             ("too short", "a verdict needs 159 samples"))
        # The folds and the floor follow the shortest judged series (240: 120 scored).
        self.assertEqual({(v["folds"], v["min_calls"]) for v in result.verdicts}, {(2, 10)})
        self.assertIn("Verdict, cycle.csv horizon 1: beats the baselines", log.getvalue())
        self.assertIn("in sample: the best of 6 parameter sets", log.getvalue())

        # The file holds the rows; family_p is the family's, over the judged members.
        import csv

        with open(verdict.verdict_path(out), newline="") as f:
            rows = list(csv.DictReader(f))
        self.assertEqual([(r["series"], r["verdict"]) for r in rows],
                         [(v["series"], v["verdict"]) for v in result.verdicts])
        members = [(n, h) for n in ("cycle.csv", "noise.csv") for h in (1, 2)]
        observed = {m: got[m]["balanced_hit_rate"] for m in members}
        surrogates = {m: [result.nulls.get((m[0], r, m[1])) for r in range(1, 20)]
                      for m in members}
        family = chance.family_p(observed, surrogates)
        for m in members:
            self.assertEqual(got[m]["family_p"], family[m])
            self.assertGreaterEqual(got[m]["family_p"], got[m]["null_p"])
            # Beats the baselines only with the lead's whole interval above 0.
            if got[m]["verdict"] == "beats the baselines":
                self.assertGreater(got[m]["best_baseline_lead_low"], 0)
                self.assertLessEqual(got[m]["family_p"], verdict.LEVEL)

        # The exported samples give each fold's out-of-sample calls and hits.
        with open(samples, newline="") as f:
            exported = list(csv.DictReader(f))
        checked = 0
        for row in (r for r in result.choice if isinstance(r["fold"], int)):
            mine = [e for e in exported if e["series"] == row["series"] and
                    int(e["horizon"]) == row["horizon"] and int(e["fold"]) == row["fold"]
                    and e["call"] != "0" and e["outcome"] != "0"]
            self.assertEqual(len(mine), row["out_of_sample_calls"], row)
            checked += len(mine)
            if mine:
                hits = sum(e["call"] == e["outcome"] for e in mine)
                self.assertEqual(hits / len(mine), row["out_of_sample_hit_rate"])
        self.assertGreater(checked, 300)

        # The setting to deploy is the best of the cycle's last window, by hand.
        times = DAY * np.arange(1, 241)
        start = 120 + 120 * 2 // 3
        by_hand = []
        for k, s in enumerate(space.sets):
            row = evaluation.evaluate_series(times, series["cycle.csv"], s,
                                             score_from=int(times[start]))[0]
            by_hand.append((choice.standing(row["balanced_hit_rate"], row["calls"],
                                            row["balanced_hit_rate"], row["up_call_share"],
                                            10), k))
        best = space.sets[min(by_hand)[1]]
        self.assertEqual(got[("cycle.csv", 1)]["deploy"],
                         "pattern_length %d; prob_threshold %s" % (best["pattern_length"],
                                                                   best["prob_threshold"]))

    def test_a_stopped_sweep_resumes_its_surrogates_too(self):
        directory = scratch("resume")
        for k in range(2):
            write(os.path.join(directory, "s%d.csv" % k), DAY * np.arange(1, 401),
                  seasonal(400, seed=k, noise=0.5))
        space = space_from_dict({"series": ["s0.csv", "s1.csv"], "settings": self.SETTINGS},
                                directory)
        out = os.path.join(directory, "out.csv")
        whole = sweep(space, out, workers=2, progress=False, null=4)
        files = [out, verdict.verdict_path(out), choice.report_path(out)]
        before = [read(f) for f in files]
        with open(choice.null_path(out)) as f:
            lines = f.read().splitlines(True)
        # Draws, series, sets, horizons, windows (the whole part and 4 folds' 5).
        self.assertEqual(len(lines), 1 + 4 * 2 * 6 * 2 * 6)
        # Stopped halfway, in the middle of a row: the rerun runs the rest only.
        with open(choice.null_path(out), "w") as f:
            f.write("".join(lines[:100]) + lines[100][:15])
        log = io.StringIO()
        again = sweep(space, out, workers=2, progress=False, null=4, log=log)
        self.assertIn("60 tasks (", log.getvalue())
        # The table's 12 tasks and the 8 whole ones of the 99 surrogate rows.
        self.assertIn("60 tasks (20 recorded before)", log.getvalue())
        self.assertEqual([read(f) for f in files], before)
        self.assertEqual((again.verdicts, again.nulls), (whole.verdicts, whole.nulls))
        log = io.StringIO()
        sweep(space, out, workers=2, progress=False, null=4, log=log)
        self.assertIn("60 tasks (60 recorded before)", log.getvalue())
        self.assertEqual([read(f) for f in files], before)

    def test_the_length_a_verdict_needs(self):
        self.assertEqual(verdict.samples_needed(0.5), 159)  # 80 scored after 79
        self.assertTrue(verdict.judged(159, 0.5) and not verdict.judged(158, 0.5))
        self.assertEqual(verdict.samples_needed(0.0), 80)
        for scored, folds, floor in ((80, 1, 10), (120, 2, 10), (200, 4, 10), (2000, 4, 30)):
            window = scored // (folds + 1)
            self.assertEqual((verdict.auto_folds(scored), verdict.auto_floor(window)),
                             (folds, floor), scored)


class ProgressTest(unittest.TestCase):
    def test_time_left_is_timed_from_the_first_result(self):
        from unittest import mock

        from zodororov.tuning import report

        clock = [0.0]
        stream = io.StringIO()
        with mock.patch.object(report.time, "monotonic", lambda: clock[0]):
            bar = report._Progress(100, 0, stream)
            clock[0] = 20.0  # the workers take 20 s to start, then a task a second
            for done in range(1, 4):
                bar.done = done
                bar.step(force=True)
                clock[0] += 1.0
        lines = stream.getvalue().split("\r")[1:]
        self.assertIn("1/100 tasks  -/s  --:-- left", lines[0])
        self.assertIn("2/100 tasks  1.0/s  0:01:38 left", lines[1])


if __name__ == "__main__":
    unittest.main()
