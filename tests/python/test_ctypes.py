"""The ctypes module against the built library: the exports' codes, the
context manager, the state file round trip and its errors, the choice of the
library, and replay() against the zodororov-replay tool on the example
series."""

import calendar
import csv
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

import zodororov_ctypes as zodororov

EXAMPLE = os.environ.get("ZODOROROV_EXAMPLE_CSV")
TOOL = os.environ.get("ZODOROROV_REPLAY_EXE")


def test_dir(name):
    base = os.environ.get("ZODOROROV_TEST_TMP") or tempfile.mkdtemp(prefix="zodororov-py-")
    path = os.path.join(base, "python_" + name)
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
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
    def test_codes_of_the_exports(self):
        lib = zodororov.load_library()
        handle = lib.Init(1.0, 2, 8, 3, 0, 5, 0, None)
        try:
            self.assertEqual(lib.Update(handle, 60, 1.0, 0), zodororov.NO_PARAMS)
            self.assertEqual(lib.GetOutputs(handle, 0, 0), zodororov.OUT_NO_PARAMS)
        finally:
            lib.DeInit(handle)
        with zodororov.Model(1, horizon_count=2, pattern_length=3) as model:
            self.assertEqual(model.pattern_count, 4)
            self.assertEqual(model.get_outputs(-1, 0), zodororov.OUT_TYPE_LOW)
            self.assertEqual(model.get_outputs(zodororov.OUTPUT_COUNT, -1), zodororov.OUT_TYPE_HIGH)
            self.assertEqual(model.get_outputs(0, -1), zodororov.OUT_INDEX_LOW)
            self.assertEqual(model.get_outputs(0, 2), zodororov.OUT_INDEX_HIGH)
            self.assertEqual(model.data_file_op(zodororov.MODE_SAVE), zodororov.FILE_NOT_PERSISTENT)
            results = [model.update(t, v) for t, v in zigzag(300)]
            self.assertTrue(all(r >= 0 for r in results))
            self.assertGreater(results[-1], 0)
            outputs = model.outputs(1)
            self.assertIsInstance(outputs, zodororov.Outputs)
            self.assertEqual(outputs._fields, zodororov.OUTPUT_NAMES)
            self.assertTrue(all(0.0 <= v <= 1.0 for v in outputs), outputs)
            self.assertGreater(max(outputs), 0.0)

    def test_instance_without_storage(self):
        lib = zodororov.load_library()
        handle = lib.Init(1e-9, 2, 8, 5, 0, 5, 0, None)
        try:
            self.assertEqual(lib.SetQAV(handle, 0.6, 1, 0.5, 0, 0, 2, 2, 1, 1, 0, 0), 0)
            self.assertEqual(lib.Update(handle, 60, 1.0, 0), zodororov.NO_PARAMS)
            self.assertEqual(lib.GetOutputs(handle, 0, 0), zodororov.OUT_NO_PARAMS)
            self.assertEqual(lib.DataFileOp(handle, 7, 0), zodororov.FILE_NOT_READY)
        finally:
            lib.DeInit(handle)
        # Model refuses to make one.
        with self.assertRaisesRegex(ValueError, "value_unit"):
            zodororov.Model(1e-9)

    def test_context_manager_closes(self):
        with zodororov.Model() as model:
            pass
        with self.assertRaises(ValueError):
            model.update(60, 1.0)
        model.close()  # a second close does nothing

    def test_arguments_are_checked_for_32_bits(self):
        with zodororov.Model() as model:
            with self.assertRaises(ValueError):
                model.update(2**31, 1.0)

    def test_a_model_cannot_be_pickled(self):
        import pickle

        with zodororov.Model() as model:
            with self.assertRaisesRegex(TypeError, "cannot be pickled"):
                pickle.dumps(model)


class StateFileTest(unittest.TestCase):
    def test_round_trip_continues_where_it_stopped(self):
        state = test_dir("state")
        params = dict(prob_threshold=0.55, score_decay=1.5)
        whole = zodororov.replay(zigzag(400), params=params, pattern_length=4)
        first = zodororov.replay(zigzag(250), params=params, pattern_length=4, state_dir=state)
        self.assertEqual(first, whole[:250])
        self.assertEqual(os.listdir(state), ["QAV_284_8.txt"])
        resumed = zodororov.replay(zigzag(150, 250), params=params, pattern_length=4,
                                   state_dir=state)
        fresh = zodororov.replay(zigzag(150, 250), params=params, pattern_length=4)
        self.assertEqual(resumed[-1], whole[-1])
        self.assertNotEqual(fresh[-1], whole[-1])

    def test_save_and_load_on_demand(self):
        state = test_dir("on_demand")
        with zodororov.Model(pattern_length=3, state_dir=state) as model:
            for t, v in zigzag(100):
                model.update(t, v)
            before = model.output_row()
            model.save()
            for t, v in zigzag(50, 100):
                model.update(t, v)
            self.assertTrue(model.load())
            # The outputs are recomputed by the next update, from the loaded state.
            with zodororov.Model(pattern_length=3) as twin:
                for t, v in zigzag(101):
                    twin.update(t, v)
                model.update(*zigzag(1, 100)[0])
                # The state file keeps 15 significant digits.
                for got, want in zip(model.output_row(), twin.output_row()):
                    self.assertAlmostEqual(got, want, places=9)
                self.assertNotEqual(model.output_row(), before)


    def test_failures_raise_state_file_error_with_code_and_path(self):
        base = test_dir("errors")
        # A state file that is a directory: refused before Init, and by load().
        state = os.path.join(base, "dir")
        path = os.path.join(state, zodororov.state_file_name(2, 8, 5))
        os.makedirs(path)
        with self.assertRaises(zodororov.StateFileError) as caught:
            zodororov.Model(state_dir=state)
        self.assertEqual((caught.exception.code, caught.exception.path),
                         (zodororov.FILE_LOAD_FAILED, path))
        os.rmdir(path)
        with zodororov.Model(state_dir=state) as model:
            self.assertEqual(model.state_file, path)
            os.remove(path)
            self.assertFalse(model.load())  # no file
            os.mkdir(path)
            with self.assertRaises(zodororov.StateFileError):
                model.load()
            os.rmdir(path)
        # A directory that cannot be made refuses the instance.
        blocker = os.path.join(base, "a_file")
        open(blocker, "w").close()
        with self.assertRaises(zodororov.StateFileError) as caught:
            zodororov.Model(state_dir=os.path.join(blocker, "sub"))
        self.assertEqual(caught.exception.code, zodororov.FILE_SAVE_FAILED)
        # One that goes away: the explicit saves raise; close() is DeInit,
        # whose save the exports do not report.
        state = os.path.join(base, "gone")
        model = zodororov.Model(state_dir=state)
        shutil.rmtree(state)
        open(state, "w").close()
        for call in (model.save, lambda: model.data_file_op(zodororov.MODE_SAVE)):
            with self.assertRaises(zodororov.StateFileError) as caught:
                call()
            self.assertEqual((caught.exception.code, caught.exception.path),
                             (zodororov.FILE_SAVE_FAILED, model.state_file))
        model.close()
        with self.assertRaises(ValueError):
            model.update(60, 1.0)  # closed all the same


class LoadLibraryTest(unittest.TestCase):
    def test_the_search_never_takes_a_sanitizer_build(self):
        # A project tree holding a copy of this module and three builds of
        # the library; the sanitizer one sorts first, as build/asan does.
        project = test_dir("search")
        os.makedirs(os.path.join(project, "python"))
        shutil.copy(zodororov.__file__, os.path.join(project, "python"))
        library = os.environ["ZODOROROV_LIBRARY"]
        for build, mark in (("asan", b"__asan_init"), ("a-ubsan", b"__ubsan_handle_add"),
                            ("default", b""), ("release", b"")):
            os.makedirs(os.path.join(project, "build", build, "src"))
            copy = os.path.join(project, "build", build, "src", "libzodororov.so")
            shutil.copy(library, copy)
            with open(copy, "ab") as f:
                f.write(mark)  # trailing bytes: still a loadable library
        code = ("import zodororov_ctypes as z; print(z.load_library().zodororov_path); "
                "print(z.is_sanitizer_build(%r))" % library)
        env = dict(os.environ)
        del env["ZODOROROV_LIBRARY"]
        env["PYTHONPATH"] = os.path.join(project, "python")

        def chosen():
            done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                                  env=env, cwd=project)
            self.assertEqual(done.returncode, 0, done.stderr)
            return done.stdout.split()

        self.assertEqual(chosen(),
                         [os.path.join(project, "build", "default", "src", "libzodororov.so"),
                          "False"])
        shutil.rmtree(os.path.join(project, "build", "default"))
        self.assertEqual(chosen()[0],
                         os.path.join(project, "build", "release", "src", "libzodororov.so"))


    def test_the_header_is_found_beside_the_library_as_the_archives_lay_them_out(self):
        # The Windows archive's layout: x64/<library>, include/zodororov.h, and
        # this module somewhere else entirely.
        top = test_dir("layout")
        elsewhere = os.path.join(top, "a", "b", "c", "d")
        for part in ("x64", "include", elsewhere):
            os.makedirs(os.path.join(top, part))
        library = os.path.join(top, "x64", os.path.basename(os.environ["ZODOROROV_LIBRARY"]))
        shutil.copy(os.environ["ZODOROROV_LIBRARY"], library)
        shutil.copy(zodororov.__file__, elsewhere)
        header = os.path.join(top, "include", "zodororov.h")
        shutil.copy(os.environ["ZODOROROV_HEADER"], header)
        code = ("import sys, zodororov_ctypes as z\n"
                "with z.Model(10, library=sys.argv[1]) as m:\n"
                "    print(m.get_params()['score_decay'])\n")
        env = {k: v for k, v in os.environ.items() if k not in ("ZODOROROV_HEADER",
                                                              "ZODOROROV_LIBRARY")}
        env["PYTHONPATH"] = elsewhere
        done = subprocess.run([sys.executable, "-c", code, library], capture_output=True,
                              text=True, env=env, cwd=top)
        self.assertEqual((done.returncode, done.stdout.strip()), (0, "2.0"), done.stderr)
        os.remove(header)
        done = subprocess.run([sys.executable, "-c", code, library], capture_output=True,
                              text=True, env=env, cwd=top)
        self.assertIn("set ZODOROROV_HEADER to its path", done.stderr)


class HeaderTest(unittest.TestCase):
    def test_the_dlls_decorated_names_are_the_headers_prototypes(self):
        # On 32-bit Windows an export's stdcall name ends in @ the bytes of its
        # arguments: 8 for a double, 4 for anything else there.
        prototypes = zodororov.header().prototypes
        self.assertEqual(len(prototypes), 6)
        want = {name: "%s@%d" % (name, sum(8 if a == "double" else 4 for a in args))
                for name, (_result, args) in prototypes.items()}
        definition = os.path.join(os.environ["ZODOROROV_SOURCE_DIR"], "src", "ZODOROROV.def")
        with open(definition) as f:
            exports = [line.split()[0] for line in f if line.startswith("  ")]
        self.assertEqual(sorted(exports), sorted(want.values()))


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
            read_example(), value_unit=10, horizon_count=2, params=dict(min_hits=2, norm_mode=1)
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
