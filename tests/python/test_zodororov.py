"""The Python wrapper against the built library: the exports' codes, the
context manager, the state file round trip, and replay() against the
zodororov-replay tool on the example series."""

import calendar
import csv
import os
import subprocess
import tempfile
import time
import unittest

import zodororov

EXAMPLE = os.environ.get("ZODOROROV_EXAMPLE_CSV")
TOOL = os.environ.get("ZODOROROV_REPLAY_EXE")


def test_dir(name):
    base = os.environ.get("ZODOROROV_TEST_TMP") or tempfile.mkdtemp(prefix="zodororov-py-")
    path = os.path.join(base, "python_" + name)
    if os.path.isdir(path):
        for entry in os.listdir(path):
            os.remove(os.path.join(path, entry))
    os.makedirs(path, exist_ok=True)
    return path


def read_example():
    """The example series, its dates read here independently of the tool."""
    samples = []
    with open(EXAMPLE, newline="") as f:
        for row in csv.DictReader(f):
            day = time.strptime(row["date"], "%Y-%m-%d")
            samples.append((calendar.timegm(day), float(row["close"])))
    return samples


def zigzag(n, start=0):
    return [(60 * (start + i), float((7 * (start + i)) % 11)) for i in range(n)]


class ExportCodesTest(unittest.TestCase):
    def test_codes_before_and_after_set_qav(self):
        with zodororov.Model(value_unit=1, horizon_count=2, pattern_length=3) as model:
            self.assertEqual(model.update(60, 1.0), zodororov.NO_PARAMS)
            self.assertEqual(model.get_outputs(0, 0), zodororov.OUT_NO_PARAMS)
            self.assertEqual(model.set_qav(), 4)
            self.assertEqual(model.get_outputs(-1, 0), zodororov.OUT_TYPE_LOW)
            self.assertEqual(model.get_outputs(8, -1), zodororov.OUT_TYPE_HIGH)
            self.assertEqual(model.get_outputs(0, -1), zodororov.OUT_INDEX_LOW)
            self.assertEqual(model.get_outputs(0, 2), zodororov.OUT_INDEX_HIGH)
            self.assertEqual(model.data_file_op(zodororov.MODE_SAVE), zodororov.FILE_NOT_PERSISTENT)
            results = [model.update(t, v) for t, v in zigzag(300)]
            self.assertTrue(all(r >= 0 for r in results))
            self.assertGreater(results[-1], 0)
            outputs = model.outputs(1)
            self.assertEqual(list(outputs), list(zodororov.OUTPUT_NAMES))
            self.assertTrue(all(0.0 <= v <= 1.0 for v in outputs.values()), outputs)
            self.assertGreater(max(outputs.values()), 0.0)

    def test_instance_without_storage(self):
        with zodororov.Model(value_unit=1e-9) as model:
            self.assertEqual(model.set_qav(), 0)
            self.assertEqual(model.update(60, 1.0), zodororov.NO_PARAMS)
            self.assertEqual(model.get_outputs(0, 0), zodororov.OUT_NO_PARAMS)
            self.assertEqual(model.data_file_op(7), zodororov.FILE_NOT_READY)

    def test_context_manager_closes(self):
        with zodororov.Model() as model:
            model.set_qav()
        with self.assertRaises(ValueError):
            model.update(60, 1.0)
        model.close()  # a second close does nothing

    def test_arguments_are_checked_for_32_bits(self):
        with zodororov.Model() as model:
            model.set_qav()
            with self.assertRaises(ValueError):
                model.update(2**31, 1.0)

    def test_replay_refuses_a_model_without_storage(self):
        with self.assertRaises(ValueError):
            zodororov.replay(zigzag(3), value_unit=0)


class StateFileTest(unittest.TestCase):
    def test_round_trip_continues_where_it_stopped(self):
        state = test_dir("state")
        qav = dict(prob_threshold=0.55, score_decay=1.5)
        whole = zodororov.replay(zigzag(400), qav=qav, pattern_length=4)
        first = zodororov.replay(zigzag(250), qav=qav, pattern_length=4, state_dir=state)
        self.assertEqual(first, whole[:250])
        self.assertEqual(os.listdir(state), ["QAV_284_8.txt"])
        resumed = zodororov.replay(zigzag(150, 250), qav=qav, pattern_length=4, state_dir=state)
        fresh = zodororov.replay(zigzag(150, 250), qav=qav, pattern_length=4)
        self.assertEqual(resumed[-1], whole[-1])
        self.assertNotEqual(fresh[-1], whole[-1])

    def test_save_and_load_on_demand(self):
        state = test_dir("on_demand")
        with zodororov.Model(pattern_length=3, state_dir=state) as model:
            model.set_qav()
            for t, v in zigzag(100):
                model.update(t, v)
            before = model.output_row()
            self.assertEqual(model.save(), zodororov.FILE_OK)
            for t, v in zigzag(50, 100):
                model.update(t, v)
            self.assertEqual(model.load(), zodororov.FILE_OK)
            # The outputs are recomputed by the next update, from the loaded state.
            with zodororov.Model(pattern_length=3) as twin:
                twin.set_qav()
                for t, v in zigzag(101):
                    twin.update(t, v)
                model.update(*zigzag(1, 100)[0])
                # The state file keeps 15 significant digits.
                for got, want in zip(model.output_row(), twin.output_row()):
                    self.assertAlmostEqual(got, want, places=9)
                self.assertNotEqual(model.output_row(), before)


@unittest.skipUnless(EXAMPLE and TOOL, "needs the example series and zodororov-replay")
class ReplayMatchesToolTest(unittest.TestCase):
    def test_replay_equals_the_tools_csv(self):
        out = os.path.join(test_dir("tool"), "replay.csv")
        subprocess.run(
            [TOOL, "--value-unit", "10", "--horizon-count", "2", "--min-hits", "2",
             "--norm-mode", "1", EXAMPLE, "--out", out],
            check=True,
        )
        rows = zodororov.replay(
            read_example(), value_unit=10, horizon_count=2, qav=dict(min_hits=2, norm_mode=1)
        )
        with open(out, newline="") as f:
            table = list(csv.reader(f))
        self.assertEqual(table[0], zodororov.column_names(2))
        self.assertEqual(len(table), len(rows) + 1)
        for line, (t, v, result, outputs) in zip(table[1:], rows):
            self.assertEqual(int(line[0]), t)
            self.assertEqual(float(line[1]), v)
            self.assertEqual(int(line[2]), result)
            # Exact: the tool writes numbers that read back to the same double.
            self.assertEqual([float(x) for x in line[3:]], outputs)
        self.assertGreater(sum(1 for r in rows if any(r[3])), 1000)


if __name__ == "__main__":
    unittest.main()
