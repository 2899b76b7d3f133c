"""Sweeps of zodororov.sweeps: the space file, engine-independent tables, resume."""

import csv
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import numpy as np

try:
    import distributed  # noqa: F401  (Debian: python3-distributed)
except ImportError:
    distributed = None

from zodororov import evaluation, sweeps
from zodororov.sweeps import SpaceError, load_space, sweep

SPACE_TOML = """
series = ["walk.csv", "pattern.csv"]
seed = 11
random_count = 2

[settings]
value_unit = 1
horizon_count = 2
level_count = 4
pattern_length = 3
prob_threshold = [0.5, 0.7]
level_step = [1, 2]
resolve_delay = {low = 0, high = 3}
min_hits = {low = 1, high = 3}
"""


def scratch(name):
    base = os.environ.get("ZODOROROV_TEST_TMP") or tempfile.gettempdir()
    path = os.path.join(base, "sweeps", name)
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    return path


def write_series(directory, samples):
    rng = np.random.default_rng(5)
    walk = 1000 + np.cumsum(rng.choice([-1.0, 1.0], samples))
    pattern = 100 + np.cumsum(np.tile([2.0, 2.0, -2.0, -2.0], samples // 4))
    for name, values in (("walk.csv", walk), ("pattern.csv", pattern)):
        with open(os.path.join(directory, name), "w") as f:
            f.write("time,value\n")
            f.writelines("%d,%r\n" % (60 * i, v) for i, v in enumerate(values))


def make_space(name, samples=2000):
    directory = scratch(name)
    write_series(directory, samples)
    path = os.path.join(directory, "space.toml")
    with open(path, "w") as f:
        f.write(SPACE_TOML)
    return directory, path


def number(x):
    """A metric of a returned row (a number or None) or of a CSV row (a text)."""
    return None if x in ("", None) else float(x)


def read(path):
    with open(path) as f:
        return f.read()


class SpaceFileTest(unittest.TestCase):
    def test_grid_times_seeded_draws_the_same_from_toml_and_json(self):
        directory, path = make_space("space")
        space = load_space(path)
        self.assertEqual(len(space.sets), 8)  # 2 x 2 grid, 2 draws
        self.assertEqual(space.swept, ["prob_threshold", "level_step", "resolve_delay",
                                       "min_hits"])
        grid = {(s["prob_threshold"], s["level_step"]) for s in space.sets}
        self.assertEqual(grid, {(0.5, 1.0), (0.5, 2.0), (0.7, 1.0), (0.7, 2.0)})
        draws = {(s["resolve_delay"], s["min_hits"]) for s in space.sets}
        self.assertEqual(len(draws), 2)
        for delay, hits in draws:
            self.assertTrue(0 <= delay <= 3 and isinstance(hits, int) and 1 <= hits <= 3)
        self.assertTrue(all(s["level_count"] == 4 and s["norm_mode"] == 0 for s in space.sets))
        self.assertEqual([name for name, _ in space.series], ["walk.csv", "pattern.csv"])
        self.assertEqual(space.series[0][1], os.path.join(directory, "walk.csv"))

        import tomllib

        doc = tomllib.loads(SPACE_TOML)
        json_path = os.path.join(directory, "space.json")
        with open(json_path, "w") as f:
            json.dump(doc, f)
        self.assertEqual(load_space(json_path).sets, space.sets)
        doc["seed"] = 12
        self.assertNotEqual(sweeps.space_from_dict(doc, directory).sets, space.sets)

    def test_bad_spaces_are_refused_with_the_reason(self):
        cases = [
            ({"settings": {}}, "series"),
            ({"series": "a.csv", "settings": {"prob_treshold": [1]}}, "unknown setting"),
            ({"series": "a.csv", "settings": {"move_step": {"low": 1, "high": 3}}},
             "random_count"),
            ({"series": "a.csv", "random_count": 2, "settings": {"filter": {"low": 0, "high": 1}}},
             "not a range"),
            ({"series": "a.csv", "random_count": 2,
              "settings": {"level_step": {"low": 0, "high": 1, "log": True}}}, "low > 0"),
            ({"series": "a.csv", "settings": {"value_unit": [1, 0]}}, "must exceed"),
            ({"series": "a.csv", "settings": {"value_unit": {"relative": 0}}}, "X above 0"),
            ({"series": "a.csv", "settings": {"value_unit": [{"relative": 1},
                                                             {"relative": -2}]}}, "X above 0"),
            ({"series": ["a.csv", "a.csv"]}, "twice"),
            ({"series": "a.csv", "sed": 1}, "unknown key"),
        ]
        for doc, message in cases:
            with self.subTest(doc), self.assertRaisesRegex(SpaceError, message):
                sweeps.space_from_dict(doc)


class SweepTest(unittest.TestCase):
    def test_tables_do_not_depend_on_the_engine_or_the_workers(self):
        directory, path = make_space("engines")
        with open(path, "a") as f:
            f.write("\n[walk_forward]\nfolds = 2\n")
        outs = {}
        engines = [{"workers": 1}, {"workers": 3}]
        cluster = None
        if distributed is not None:
            # A cluster of our own stands for an existing one reached by its address.
            cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1,
                                               host="127.0.0.1", dashboard_address=None)
            engines += [{"local_cluster": 2}, {"scheduler": cluster.scheduler_address}]
        else:
            print("Dask's distributed is not installed: the Dask engines are not compared")
        try:
            for k, engine in enumerate(engines):
                out = os.path.join(directory, "engine%d.csv" % k)
                rows = sweep(path, out, progress=False, null=2, **engine)
                outs[str(engine)] = read(out) + read(sweeps.report_path(out))
        finally:
            if cluster is not None:
                cluster.close()
        first = next(iter(outs.values()))
        for out, text in outs.items():
            self.assertEqual(text, first, out)
        self.assertEqual(len(rows), 8 * 2 * 2 * (1 + 3))  # the whole part and three windows
        self.assertRanked([r for r in rows if r["window"] == 0], "balanced_hit_rate")
        self.assertTrue(all(r["null_p"] is not None for r in rows.choice
                            if r["fold"] == "pooled" and r["out_of_sample"] is not None))
        self.assertEqual(list(rows[0]), list(sweeps.result_columns()))
        # The pattern series is the easy one: it leads the ranking.
        self.assertEqual(rows[0]["series"], "pattern.csv")

    def assertRanked(self, rows, metric, min_calls=30):
        """Rows in order of their standing: counted rows by metric, then the rest."""
        marks = [sweeps.standing(number(r[metric]), number(r["calls"]),
                                 number(r["balanced_hit_rate"]), number(r["up_call_share"]),
                                 min_calls) for r in rows]
        self.assertEqual(marks, sorted(marks))
        self.assertEqual(marks[0][0], 0)

    def test_rows_without_the_metric_rank_last(self):
        # A flat series resolves nothing, so its hit rate is undefined; it
        # comes first in the space but last in the table.
        directory = scratch("empty_metric")
        for name, values in (("flat.csv", [100.0] * 400),
                             ("pattern.csv", 100 + np.cumsum(np.tile([2.0, 2.0, -2.0, -2.0], 100)))):
            with open(os.path.join(directory, name), "w") as f:
                f.write("time,value\n")
                f.writelines("%d,%r\n" % (60 * i, v) for i, v in enumerate(values))
        path = os.path.join(directory, "space.json")
        with open(path, "w") as f:
            json.dump({"series": ["flat.csv", "pattern.csv"],
                       "settings": {"value_unit": 1, "horizon_count": 2, "level_count": 4,
                                    "pattern_length": 3}}, f)
        rows = sweep(path, os.path.join(directory, "results.csv"), workers=1,
                     rank_by="hit_rate", progress=False)
        self.assertEqual([(r["series"], r["hit_rate"] is None) for r in rows],
                         [("pattern.csv", False)] * 2 + [("flat.csv", True)] * 2)

    def test_a_killed_or_cut_sweep_resumes_to_the_same_table(self):
        directory, path = make_space("resume", samples=60000)
        whole = os.path.join(directory, "whole.csv")
        sweep(path, whole, workers=2, progress=False)
        expected = read(whole)
        lines = expected.splitlines(True)

        # A run killed after some tasks, then run again.
        killed = os.path.join(directory, "killed.csv")
        run = subprocess.Popen([sys.executable, "-m", "zodororov.sweeps", path, "--out", killed,
                                "--workers", "1", "--quiet"], start_new_session=True)
        try:
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline and run.poll() is None:
                if os.path.exists(killed) and len(read(killed).splitlines()) >= 1 + 2 * 3:
                    break
                time.sleep(0.005)
        finally:
            os.killpg(run.pid, signal.SIGKILL)
            run.wait()
        recorded = len(read(killed).splitlines()) - 1
        self.assertLess(recorded, len(lines) - 1, "the sweep ended before it was killed")
        self.assertGreater(recorded, 0)
        sweep(path, killed, workers=2, progress=False)
        self.assertEqual(read(killed), expected)

        # A table cut in the middle of a row (and of a task's rows).
        cut = os.path.join(directory, "cut.csv")
        with open(cut, "w") as f:
            f.write("".join(lines[:6]) + lines[6][:10])
        sweep(path, cut, workers=2, progress=False)
        self.assertEqual(read(cut), expected)

    def test_the_command_line_ranks_by_the_chosen_metric_and_plots_it(self):
        directory, path = make_space("command")
        out = os.path.join(directory, "results.csv")
        argv = [path, "--out", out, "--workers", "2", "--rank-by", "mean_move", "--quiet"]
        try:
            import matplotlib  # noqa: F401
            argv += ["--plot", os.path.join(directory, "results.png")]
        except ImportError:
            pass
        self.assertEqual(sweeps.main(argv), 0)
        with open(out, newline="") as f:
            self.assertRanked(list(csv.DictReader(f)), "mean_move")
        # The rerun finds every task recorded and prints the summary.
        import contextlib
        import io

        summary = io.StringIO()
        with contextlib.redirect_stderr(summary):
            self.assertEqual(sweeps.main([a for a in argv if a != "--quiet"]), 0)
        self.assertIn("16 tasks (16 recorded before)", summary.getvalue())
        self.assertIn("Top rows by mean_move", summary.getvalue())
        if "--plot" in argv:
            with open(argv[-1], "rb") as f:
                self.assertTrue(f.read(8).startswith(b"\x89PNG"))

    def test_a_table_of_another_space_is_not_overwritten(self):
        directory, path = make_space("other")
        out = os.path.join(directory, "results.csv")
        sweep(path, out, workers=2, progress=False)
        before = read(out)
        with open(path, "a") as f:
            f.write("norm_mode = 1\n")
        with self.assertRaisesRegex(SpaceError, "another space"):
            sweep(path, out, workers=2, progress=False)
        self.assertEqual(read(out), before)

    def test_rows_of_a_series_that_changed_since_are_not_resumed(self):
        # The rows were made from the series' bytes of their run: resumed over
        # other bytes, they were given as results of the series as it is now.
        directory, path = make_space("changed")
        out = os.path.join(directory, "results.csv")
        sweep(path, out, workers=2, progress=False)
        before = read(out)
        series = os.path.join(directory, "walk.csv")
        original = read(series)
        lines = original.splitlines(True)
        with open(series, "w") as f:
            f.write("".join(lines[:-1]) + lines[-1].split(",")[0] + ",5000.0\n")
        with self.assertRaisesRegex(SpaceError, "rows of the series walk.csv made from other"):
            sweep(path, out, workers=2, progress=False)
        self.assertEqual(read(out), before)
        with open(series, "w") as f:
            f.write(original)
        sweep(path, out, workers=2, progress=False)
        self.assertEqual(read(out), before)


class ChoiceTest(unittest.TestCase):
    SPACE = """
series = ["%s"]
seed = 4
random_count = 3

[walk_forward]
folds = %d

[settings]
value_unit = 1
horizon_count = 2
level_count = 3
pattern_length = [3, 4]
prob_threshold = {low = 0.5, high = 0.8}
"""

    def space(self, name, series, folds, samples):
        directory = scratch(name)
        write_series(directory, samples)
        path = os.path.join(directory, "space.toml")
        with open(path, "w") as f:
            f.write(self.SPACE % (series, folds))
        return directory, path

    def test_walk_forward_matches_windows_cut_by_hand(self):
        folds = 3
        directory, path = self.space("walk-forward", "walk.csv", folds, 4000)
        result = sweep(path, os.path.join(directory, "out.csv"), workers=2, progress=False,
                       min_calls=10)
        from zodororov.series import read_series

        times, values = read_series(os.path.join(directory, "walk.csv"))
        space = load_space(path)
        n = len(times)
        start = n // 2
        bounds = [start + (n - start) * j // (folds + 1) for j in range(folds + 2)]
        runs = [(k, [evaluation.evaluate_series(times, values, s, score_from=int(times[a]),
                                                score_to=int(times[b]) if b < n else None)
                     for a, b in zip(bounds[:-1], bounds[1:])])
                for k, s in enumerate(space.sets)]
        by_fold = {(int(r["horizon"]), r["fold"]): r for r in result.choice}
        for h in (1, 2):
            hits = calls = 0
            for fold in range(1, folds + 1):
                def mark(k_rows):
                    k, rows = k_rows
                    row = rows[fold - 1][h - 1]
                    return (sweeps.standing(row["balanced_hit_rate"], row["calls"],
                                            row["balanced_hit_rate"], row["up_call_share"], 10), k)

                k, rows = min(runs, key=mark)
                picked = by_fold[(h, fold)]
                self.assertEqual(picked["pattern_length"], space.sets[k]["pattern_length"])
                self.assertEqual(picked["prob_threshold"], space.sets[k]["prob_threshold"])
                self.assertEqual(picked["in_sample"], rows[fold - 1][h - 1]["balanced_hit_rate"])
                out = rows[fold][h - 1]
                self.assertEqual(picked["out_of_sample"], out["balanced_hit_rate"])
                self.assertEqual(picked["out_of_sample_calls"], out["calls"])
                hits += out["hit_rate"] * out["calls"]
                calls += out["calls"]
            pooled = by_fold[(h, "pooled")]
            self.assertEqual(pooled["out_of_sample_calls"], calls)
            self.assertAlmostEqual(pooled["out_of_sample_hit_rate"], hits / calls, places=12)
            self.assertLessEqual(pooled["out_of_sample_low"], pooled["out_of_sample"])
        with open(sweeps.report_path(os.path.join(directory, "out.csv"))) as f:
            self.assertEqual(len(list(csv.reader(f))), 1 + 2 * (folds + 1))
        # A rerun finds every task recorded: the picks' samples are replayed, the choice
        # is the same.
        again = sweep(path, os.path.join(directory, "out.csv"), workers=2, progress=False,
                      min_calls=10)
        self.assertEqual(again.choice, result.choice)

    def test_the_chance_test_finds_the_pattern_and_not_the_walk(self):
        draws = 9
        for series, want_skill in (("pattern.csv", True), ("walk.csv", False)):
            directory, path = self.space("null-" + series, series, 2, 4000)
            result = sweep(path, os.path.join(directory, "out.csv"), workers=3,
                           progress=False, null=draws)
            for row in result.choice:
                if row["fold"] != "pooled":
                    continue
                with self.subTest(series=series, horizon=row["horizon"]):
                    if want_skill:
                        self.assertEqual(row["null_p"], 1 / (draws + 1))
                        self.assertGreaterEqual(row["out_of_sample"], 0.85)
                    else:
                        self.assertGreaterEqual(row["null_p"], 0.05)
                        self.assertLessEqual(row["out_of_sample_low"], 0.5)
                        self.assertGreaterEqual(row["out_of_sample_high"], 0.5)
        # A surrogate's figure is that of the same choice on the surrogate itself
        # (a series of its own to the workers, which keep outcomes between tasks).
        from zodororov.series import read_series

        times, values = read_series(os.path.join(directory, series))
        with open(os.path.join(directory, "surrogate.csv"), "w") as f:
            f.writelines("%d,%r\n" % (t, v) for t, v in
                         zip(times, sweeps.surrogate(values, 4, 0, draws)))
        with open(path) as f:
            text = f.read().replace(series, "surrogate.csv")
        with open(os.path.join(directory, "surrogate.toml"), "w") as f:
            f.write(text)
        alone = sweep(os.path.join(directory, "surrogate.toml"),
                      os.path.join(directory, "alone.csv"), workers=3, progress=False)
        for row in (r for r in alone.choice if r["fold"] == "pooled"):
            self.assertEqual(result.nulls[(series, draws, row["horizon"])],
                             row["out_of_sample"])

    def test_no_one_way_setting_ranks_first(self):
        directory, path = make_space("one-way")
        rows = sweep(path, os.path.join(directory, "out.csv"), workers=2, progress=False)
        for series in ("walk.csv", "pattern.csv"):
            first = next(r for r in rows if r["series"] == series)
            self.assertTrue(0 < float(first["up_call_share"]) < 1, first)


class SeveralSeriesTest(unittest.TestCase):
    def test_a_relative_unit_fits_series_of_any_scale(self):
        rng = np.random.default_rng(8)
        values = 1000 + np.cumsum(rng.choice([-1.0, 1.0], 3000))
        times = 60 * np.arange(len(values))
        settings = {"value_unit_relative": 2.0, "horizon_count": 2}
        small = evaluation.evaluate_series(times, values, settings)
        large = evaluation.evaluate_series(times, 100 * values, settings)
        for a, b in zip(small, large):
            self.assertAlmostEqual(a.pop("mean_move"), b.pop("mean_move"), places=12)
        self.assertEqual(small, large)
        fixed = evaluation.evaluate_series(times, values, value_unit=2.0, horizon_count=2)
        self.assertEqual(small, [{k: v for k, v in r.items() if k != "mean_move"}
                                 for r in fixed])
        space = sweeps.space_from_dict({"series": "a.csv", "settings": {
            "value_unit": [{"relative": 0.5}, {"relative": 1}]}})
        self.assertEqual([s["value_unit_relative"] for s in space.sets], [0.5, 1.0])
        with self.assertRaisesRegex(SpaceError, "not both"):
            sweeps.space_from_dict({"series": "a.csv", "settings": {
                "value_unit": [{"relative": 0.5}, 3]}})
        # A unit that comes out too small says why: a flat series, or a multiple too small.
        for series, relative, message in ((np.full(400, 5.0), 1.0, "does not move"),
                                          (values, 1e-300, "give a larger multiple")):
            with self.assertRaisesRegex(ValueError, message):
                evaluation.evaluate_series(times[:len(series)], series,
                                           {"value_unit_relative": relative})

    def test_leave_one_series_out_picks_on_the_others(self):
        directory, path = make_space("several")
        result = sweep(path, os.path.join(directory, "out.csv"), workers=2, progress=False)
        whole = [r for r in result if r["window"] == 0]
        key = sweeps.result_columns()[1:1 + len(evaluation.SETTINGS)]
        for row in (r for r in result.choice if r["fold"] == "left-out"):
            other = "walk.csv" if row["series"] == "pattern.csv" else "pattern.csv"
            h = row["horizon"]
            candidates = [r for r in whole if r["series"] == other and r["horizon"] == h]
            best = min(candidates, key=lambda r: sweeps.standing(
                r["balanced_hit_rate"], r["calls"], r["balanced_hit_rate"], r["up_call_share"]))
            self.assertEqual(row["in_sample"], best["balanced_hit_rate"])
            on = next(r for r in whole if r["series"] == row["series"] and r["horizon"] == h
                      and [r[k] for k in key] == [best[k] for k in key])
            self.assertEqual(row["out_of_sample_calls"], on["calls"])
        self.assertGreater(len([r for r in result.choice if r["fold"] == "left-out"]), 0)


if __name__ == "__main__":
    unittest.main()
