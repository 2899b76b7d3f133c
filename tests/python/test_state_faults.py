"""The state file's faults as the Python side meets them, one row each: the
package refuses up front what it cannot do, reports what the library did
(with its reason), keeps no learning from being lost, and both modules agree
with the C API on the file they use."""

import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import threading
import unittest
import warnings

import zodororov
import zodororov_ctypes

SHIM = os.environ.get("ZODOROROV_EIO_SHIM")


def test_dir(name):
    base = os.environ.get("ZODOROROV_TEST_TMP") or tempfile.mkdtemp(prefix="zodororov-py-")
    path = os.path.join(base, "faults_" + name)
    if os.path.isfile(path):
        os.remove(path)
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    return path


def learned_file(state, **sizes):
    """A state file with some learning in state; its path and bytes."""
    with zodororov.Model(state_dir=state, **sizes) as model:
        model.set_params()
        for i in range(300):
            model.update(60 * i, 100 + (i * 7919) % 13)
        path = model.state_file
    with open(path, "rb") as f:
        return path, f.read()


def run_python(code, env=None, user=None):
    """Runs code in a fresh interpreter (as `user` when given); its result."""
    def become():
        os.setgid(user)
        os.setuid(user)
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, timeout=60, env=dict(os.environ, **(env or {})),
                          preexec_fn=become if user is not None else None)


class ModelRefusesUpFront(unittest.TestCase):
    def test_a_state_dir_the_model_cannot_write_is_refused_before_any_work(self):
        # Run as "nobody" when this is root, so that permissions bind.
        base = test_dir("unwritable")
        locked = os.path.join(base, "locked")
        os.makedirs(locked)
        os.chmod(base, 0o755)
        os.chmod(locked, 0o555)
        user = 65534 if os.geteuid() == 0 else None
        code = """
            import zodororov
            try:
                zodororov.Model(state_dir=%r)
            except zodororov.StateFileError as error:
                print(error.code, error)
            else:
                print("created")
        """ % locked
        result = run_python(code, user=user)
        if result.returncode != 0:
            self.skipTest("another user cannot run the package from here: " + result.stderr[-300:])
        if "Permission denied" not in result.stdout and os.access(locked, os.W_OK) and user is None:
            self.skipTest("permissions do not bind this user")
        self.assertIn("-112", result.stdout, result.stdout + result.stderr)
        self.assertIn("Permission denied", result.stdout)
        self.assertEqual(os.listdir(locked), [])

    def test_a_read_error_part_way_refuses_the_model_and_keeps_the_file(self):
        if not SHIM:
            self.skipTest("the read shim is built on Linux only")
        state = test_dir("eio")
        path, before = learned_file(state, horizon_count=4, level_count=16, pattern_length=11)
        self.assertGreater(len(before), 1 << 20)
        code = """
            import zodororov
            try:
                zodororov.Model(state_dir=%r, horizon_count=4, level_count=16, pattern_length=11)
            except zodororov.StateFileError as error:
                print(error.code, error.outcome.kind, error.outcome.errno, error)
            else:
                print("created")
        """ % state
        result = run_python(code, env={"LD_PRELOAD": SHIM,
                                       "ZODOROROV_EIO_NAME": os.sep + os.path.basename(path),
                                       "ZODOROROV_EIO_AFTER": str(1 << 20)})
        self.assertIn("-111 read error 5 ", result.stdout, result.stdout + result.stderr)
        self.assertIn("Input/output error", result.stdout)
        with open(path, "rb") as f:
            self.assertEqual(f.read(), before, "the unreadable file was written over")
        self.assertEqual(os.listdir(state), [os.path.basename(path)])


class OutcomesAndReasons(unittest.TestCase):
    def test_load_returns_the_librarys_outcome_and_a_kept_file_is_named(self):
        state = test_dir("outcomes")
        path, learned = learned_file(state, pattern_length=3)
        lines = learned.split(b"\r\n")
        rows = [
            ("loaded", learned, False),
            ("damaged", b"\r\n".join(lines[:3] + [b"x"] + lines[4:]), True),
            ("other sizes", b"\r\n".join(lines[:4] + [b"9"] + lines[5:]), True),
            ("damaged", learned[: len(learned) // 2], True),
            ("empty", b"", False),
        ]
        with zodororov.Model(state_dir=state, pattern_length=3) as model:
            for kind, text, kept in rows:
                with self.subTest(kind=kind, size=len(text)):
                    with open(path, "wb") as f:
                        f.write(text)
                    with warnings.catch_warnings(record=True) as caught:
                        warnings.simplefilter("always")
                        outcome = model.load()
                    self.assertEqual(outcome.kind, kind, outcome.message)
                    self.assertEqual(outcome.path, path)
                    self.assertTrue(outcome.ok)
                    self.assertEqual(bool(outcome), kind != "no file")
                    if kept:
                        with open(outcome.kept, "rb") as f:
                            self.assertEqual(f.read(), text, "the kept copy is the file")
                        self.assertEqual([str(w.message) for w in caught], [outcome.message])
                        self.assertIn(outcome.kept, outcome.message)
                        self.assertTrue(issubclass(caught[0].category, zodororov.StateFileWarning))
                        os.remove(outcome.kept)
                    else:
                        self.assertIsNone(outcome.kept)
                        self.assertEqual(caught, [])
            os.remove(path)
            self.assertEqual(model.load().kind, "no file")
            self.assertFalse(model.load())
            self.assertEqual(model.save().kind, "saved")

    def test_a_damaged_file_at_creation_is_kept_and_named(self):
        state = test_dir("creation")
        path, learned = learned_file(state, pattern_length=3)
        with open(path, "wb") as f:
            f.write(learned[:100])
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            model = zodororov.Model(state_dir=state, pattern_length=3)
        self.assertEqual(model.load_outcome.kind, "damaged")
        self.assertEqual(len(caught), 1)
        self.assertIn(model.load_outcome.kept, str(caught[0].message))
        model.close()
        with open(model.load_outcome.kept, "rb") as f:
            self.assertEqual(f.read(), learned[:100])

    def test_a_failed_save_carries_the_librarys_reason(self):
        state = test_dir("reason")
        model = zodororov.Model(state_dir=state, pattern_length=3)
        model.set_params()
        model.update(60, 1.0)
        shutil.rmtree(state)
        with open(state, "w"):
            pass  # a file where the directory was
        for call in (model.save, model.close):
            with self.assertRaises(zodororov.StateFileError) as caught:
                call()
            self.assertEqual(caught.exception.code, zodororov.FILE_SAVE_FAILED)
            self.assertEqual(caught.exception.outcome.kind, "unsaved")
            self.assertIn("Not a directory", str(caught.exception))
        self.assertTrue(model.closed)


class BothModulesAgreeWithTheCApi(unittest.TestCase):
    def test_an_empty_state_dir_is_the_current_directory_in_both(self):
        for name, module in (("package", zodororov), ("ctypes", zodororov_ctypes)):
            with self.subTest(module=name):
                here = test_dir("empty_" + name)
                cwd = os.getcwd()
                os.chdir(here)
                try:
                    with module.Model(state_dir="", pattern_length=3) as model:
                        self.assertEqual(model.state_file, "QAV_283_4.txt")
                    self.assertEqual(os.listdir(here), ["QAV_283_4.txt"])
                finally:
                    os.chdir(cwd)

    def test_a_backslash_separates_directories_as_the_library_takes_it(self):
        for name, module in (("package", zodororov), ("ctypes", zodororov_ctypes)):
            with self.subTest(module=name):
                base = test_dir("backslash_" + name)
                with module.Model(state_dir=base + "\\x\\y", pattern_length=3) as model:
                    self.assertEqual(model.state_file, base + "/x/y/QAV_283_4.txt")
                self.assertTrue(os.path.isfile(os.path.join(base, "x", "y", "QAV_283_4.txt")))


class DamagedFiles(unittest.TestCase):
    def test_a_line_out_of_place_is_damage_kept_aside_in_both_modules(self):
        # A number inserted among the cells: every later line is off by one.
        for name, module in (("package", zodororov), ("ctypes", zodororov_ctypes)):
            with self.subTest(module=name):
                state = test_dir("inserted_" + name)
                path, learned = learned_file(state, pattern_length=3)
                lines = learned.split(b"\r\n")
                damaged = b"\r\n".join(lines[:20] + [b"0"] + lines[20:])
                with open(path, "wb") as f:
                    f.write(damaged)
                with warnings.catch_warnings(record=True):
                    warnings.simplefilter("always")
                    with module.Model(state_dir=state, pattern_length=3) as model:
                        if name == "package":
                            self.assertEqual(model.load_outcome.kind, "damaged")
                            self.assertIn("line 23 is not the marker *PT*",
                                          model.load_outcome.message)
                kept = [n for n in os.listdir(state) if ".damaged-" in n]
                self.assertEqual(len(kept), 1, os.listdir(state))
                with open(os.path.join(state, kept[0]), "rb") as f:
                    self.assertEqual(f.read(), damaged)

    def test_load_raises_for_a_damaged_file_that_cannot_be_kept_aside(self):
        state = test_dir("unkept")
        path, learned = learned_file(state, pattern_length=3)
        damaged = learned.replace(b"*FD*", b"*FX*")
        model = zodororov.Model(state_dir=state, pattern_length=3)
        with open(path, "wb") as f:
            f.write(damaged)
        if subprocess.run(["chattr", "+i", state], capture_output=True).returncode != 0:
            model.close()
            self.skipTest("cannot make the directory immutable here")
        try:
            with self.assertRaises(zodororov.StateFileError) as caught:
                model.load()
            self.assertEqual(caught.exception.outcome.kind, "damaged")
            self.assertIsNone(caught.exception.outcome.kept)
            with self.assertRaises(zodororov.StateFileError) as caught:
                model.close()
            self.assertEqual(caught.exception.outcome.kind, "guarded")
        finally:
            subprocess.run(["chattr", "-i", state])
        with open(path, "rb") as f:
            self.assertEqual(f.read(), damaged)


class NoSaveWithoutLearning(unittest.TestCase):
    def test_open_and_close_without_feeding_leaves_the_file_as_it_is(self):
        for name, module in (("package", zodororov), ("ctypes", zodororov_ctypes)):
            for between in ("nothing", "load"):
                with self.subTest(module=name, between=between):
                    state = test_dir("untouched_" + name + "_" + between)
                    path, learned = learned_file(state, pattern_length=3)
                    inode = os.stat(path).st_ino
                    with module.Model(state_dir=state, pattern_length=3) as model:
                        if between == "load":
                            model.load()
                    with open(path, "rb") as f:
                        self.assertEqual(f.read(), learned)
                    self.assertEqual(os.stat(path).st_ino, inode, "the file was rewritten")

    def test_close_leaves_a_file_the_last_load_could_not_read(self):
        # The read error comes once the model is made: the shim reads its
        # file name from the environment at every read.
        if not SHIM:
            self.skipTest("the read shim is built on Linux only")
        for name in ("zodororov", "zodororov_ctypes"):
            with self.subTest(module=name):
                state = test_dir("unread_" + name)
                path, learned = learned_file(state, pattern_length=3)
                code = """
                    import os, %s as module
                    model = module.Model(state_dir=%r, pattern_length=3)
                    model.set_params()
                    for i in range(50):
                        model.update(10**6 + 60 * i, 100 + i %% 7)
                    os.environ["ZODOROROV_EIO_NAME"] = os.sep + os.path.basename(model.state_file)
                    try:
                        model.load()
                    except module.StateFileError as error:
                        print("raised", error.code)
                    del os.environ["ZODOROROV_EIO_NAME"]
                    try:
                        model.close()
                    except module.StateFileError as error:
                        print("close raised", error.outcome.kind)
                """ % (name, state)
                result = run_python(code, env={"LD_PRELOAD": SHIM, "ZODOROROV_EIO_AFTER": "0"})
                self.assertIn("raised -111", result.stdout, result.stdout + result.stderr)
                with open(path, "rb") as f:
                    self.assertEqual(f.read(), learned, "close replaced a file it could not read")
                if name == "zodororov":
                    self.assertIn("close raised guarded", result.stdout)


class CtypesCloseWaitsForCallsInFlight(unittest.TestCase):
    def test_close_from_another_thread_during_updates_does_not_crash(self):
        # In a child: a crash there is a failed row, not a dead test run.
        code = """
            import threading
            import zodororov_ctypes
            for round in range(20):
                model = zodororov_ctypes.Model(horizon_count=4, level_count=32, pattern_length=9)
                model.set_params()
                errors = []
                started = threading.Event()
                def feed():
                    try:
                        for i in range(100000):
                            model.update(60 * i, 100 + i %% 7)
                            started.set()
                    except ValueError as error:
                        errors.append(str(error))
                worker = threading.Thread(target=feed)
                worker.start()
                started.wait()
                model.close()
                worker.join()
                assert errors == ["the model is closed"], errors
            print("ok")
        """
        result = run_python(code % ())
        self.assertEqual(result.returncode, 0, result.stderr[-2000:])
        self.assertEqual(result.stdout.strip(), "ok")


if __name__ == "__main__":
    unittest.main()
