"""zodororov.follow against zodororov-replay --follow: the same state file,
follow file and outputs on the same input and checkpoints; a follower killed
and restarted; a followed file that is rotated; a checkpoint that fails.
Every wait on a child or a file has a short limit of its own."""

import os
import random
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import warnings

import zodororov

TOOL = os.environ.get("ZODOROROV_REPLAY_EXE")
STATE = "QAV_285_16.txt"
PYTHONPATH = os.pathsep.join(p for p in sys.path if p)


def series_lines(count, seed):
    """Time stamps that repeat now and then and go back once in a while."""
    rng = random.Random(seed)
    t, v, lines = 1600000000, 1000.0, []
    for i in range(count):
        kind = rng.randrange(100)
        if kind < 10:
            pass
        elif kind < 12 and i:
            t -= 120
        else:
            t += 60
        v += rng.randrange(-1000, 1001) / 100.0
        lines.append("%d,%.2f\n" % (t, v))
    return lines


def lines_learning(lines, count):
    """How many of the lines hold the first `count` samples learned: rows whose
    time goes back are skipped."""
    last, learned = None, 0
    for i, line in enumerate(lines):
        t = int(line.split(",")[0])
        if last is not None and t < last:
            continue
        last, learned = t, learned + 1
        if learned == count:
            return i + 1
    raise ValueError("fewer samples")


def read(path):
    with open(path, "rb") as f:
        return f.read()


def wait_until(done, limit=20.0):
    end = time.monotonic() + limit
    while not done():
        if time.monotonic() > end:
            return False
        time.sleep(0.005)
    return True


def read_line(pipe, limit=20.0):
    """One line from a child's pipe, or AssertionError after the limit."""
    line, end = b"", time.monotonic() + limit
    while not line.endswith(b"\n"):
        left = end - time.monotonic()
        if left <= 0 or not select.select([pipe], [], [], left)[0]:
            raise AssertionError("no line from the child within %.0f s" % limit)
        byte = os.read(pipe.fileno(), 1)
        if not byte:
            raise AssertionError("the child ended")
        line += byte
    return line


def new_model(state_dir):
    model = zodororov.Model(value_unit=2, state_dir=state_dir)
    model.set_params()
    return model


def cli_follow(text, state_dir, *extra):
    """zodororov-replay --follow over standard input; its rows as floats."""
    run = subprocess.run(
        [TOOL, "--follow", "--quiet", "--value-unit", "2", "--state-dir", state_dir] +
        list(extra) + ["-"], input=text.encode(), capture_output=True, timeout=60)
    if run.returncode != 0:
        raise AssertionError(run.stderr.decode())
    rows = run.stdout.decode().splitlines()[1:]
    return [[float(x) for x in row.split(",")] for row in rows]


def flat(sample):
    out = [float(sample.time), sample.value, float(sample.result)]
    for outputs in sample.outputs:
        out.extend(outputs)
    return out


@unittest.skipUnless(TOOL, "needs zodororov-replay (ZODOROROV_REPLAY_EXE)")
class SameAsTheToolTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(dir=os.environ.get("ZODOROROV_TEST_TMP"))
        self.addCleanup(shutil.rmtree, self.dir, True)

    def test_same_files_and_rows_as_the_tool_and_each_resumes_the_other(self):
        lines = series_lines(300, 4)
        text = "".join(lines)
        for use_filter in (False, True):
            with self.subTest(use_filter=use_filter):
                flags = ["--filter"] if use_filter else []
                tool_dir = os.path.join(self.dir, "tool%d" % use_filter)
                tool_rows = cli_follow(text, tool_dir, "--checkpoint-every", "13", *flags)

                py_dir = os.path.join(self.dir, "py%d" % use_filter)
                with new_model(py_dir) as model, warnings.catch_warnings():
                    warnings.simplefilter("ignore", zodororov.FollowWarning)
                    with open(os.path.join(self.dir, "in.csv"), "w") as f:
                        f.write(text)
                    with open(os.path.join(self.dir, "in.csv")) as f:
                        py_rows = [flat(s) for s in zodororov.follow(
                            f, model, use_filter=use_filter, checkpoint_every=13)]
                self.assertEqual(py_rows, tool_rows)
                self.assertEqual(read(os.path.join(py_dir, STATE)),
                                 read(os.path.join(tool_dir, STATE)))
                self.assertEqual(read(os.path.join(py_dir, STATE + ".follow")),
                                 read(os.path.join(tool_dir, STATE + ".follow")))

                # The tool learns the first 130 samples (its last save falls on
                # a checkpoint), Python the rest, from the tool's state and
                # follow file: the same end.
                mixed = os.path.join(self.dir, "mixed%d" % use_filter)
                first = cli_follow("".join(lines[:lines_learning(lines, 130)]), mixed,
                                   "--checkpoint-every", "13", *flags)
                self.assertEqual(len(first), 130)
                with new_model(mixed) as model, warnings.catch_warnings(record=True) as notes:
                    warnings.simplefilter("always", zodororov.FollowWarning)
                    rest = [flat(s) for s in zodororov.follow(
                        iter_file(text), model, use_filter=use_filter, checkpoint_every=13)]
                self.assertTrue(any("resuming after sample %d" % len(first) in str(n.message)
                                    for n in notes))
                self.assertEqual(first + rest, tool_rows)
                self.assertEqual(read(os.path.join(mixed, STATE)),
                                 read(os.path.join(tool_dir, STATE)))


@unittest.skipUnless(TOOL, "needs zodororov-replay (ZODOROROV_REPLAY_EXE)")
class ResumeBoundToTheStateTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(dir=os.environ.get("ZODOROROV_TEST_TMP"))
        self.addCleanup(shutil.rmtree, self.dir, True)

    def test_a_model_opened_and_closed_unfed_learns_nothing_again(self):
        import zodororov_ctypes

        text = "".join(series_lines(300, 4))
        state_dir = os.path.join(self.dir, "state")
        learned = cli_follow(text, state_dir, "--checkpoint-every", "13")
        self.assertGreater(len(learned), 250)
        saved = read(os.path.join(state_dir, STATE))
        zodororov.Model(2, state_dir=state_dir).close()
        with zodororov_ctypes.Model(2, state_dir=state_dir):
            pass
        self.assertEqual(read(os.path.join(state_dir, STATE)), saved)
        self.assertEqual(cli_follow(text, state_dir, "--checkpoint-every", "13"), [])
        with new_model(state_dir) as model, warnings.catch_warnings():
            warnings.simplefilter("ignore", zodororov.FollowWarning)
            self.assertEqual(list(zodororov.follow(iter_file(text), model)), [])
        self.assertEqual(read(os.path.join(state_dir, STATE)), saved)

    def test_a_state_no_record_matches_is_refused_and_the_ways_forward_work(self):
        lines = series_lines(60, 7)
        text = "".join(lines)
        state_dir = os.path.join(self.dir, "state")
        cli_follow(text, state_dir, "--checkpoint-every", "13")
        os.remove(os.path.join(state_dir, STATE + ".follow"))
        saved = read(os.path.join(state_dir, STATE))
        with new_model(state_dir) as model:
            with self.assertRaisesRegex(zodororov.StateFileError,
                                        "no follow record.*resume_after=TIME.*from_start=True"):
                next(zodororov.follow(iter_file(text), model))
        self.assertEqual(read(os.path.join(state_dir, STATE)), saved)
        last = max(int(line.split(",")[0]) for line in lines)
        with new_model(state_dir) as model, warnings.catch_warnings():
            warnings.simplefilter("ignore", zodororov.FollowWarning)
            self.assertEqual(list(zodororov.follow(iter_file(text), model, resume_after=last)), [])
        with new_model(state_dir) as model, warnings.catch_warnings():
            warnings.simplefilter("ignore", zodororov.FollowWarning)
            again = [flat(s) for s in zodororov.follow(iter_file(text), model, from_start=True)]
        # Every row learned into the state, as many as a fresh run learns.
        self.assertEqual(len(again), len(cli_follow(text, os.path.join(self.dir, "fresh"))))

    def test_follow_needs_the_compiled_model(self):
        import zodororov_ctypes

        with zodororov_ctypes.Model(2) as model:
            with self.assertRaisesRegex(TypeError, "compiled module"):
                zodororov.follow(iter_file(""), model)


class iter_file:
    """A file object over a text, read line by line."""

    def __init__(self, text):
        self.lines = text.splitlines(True)

    def readline(self):
        return self.lines.pop(0) if self.lines else ""


FOLLOWER = r"""
import sys, warnings, zodororov
warnings.simplefilter("ignore")
path, state_dir, use_filter, idle = sys.argv[1], sys.argv[2], sys.argv[3] == "1", sys.argv[4]
model = zodororov.Model(value_unit=2, state_dir=state_dir)
model.set_params()
for s in zodororov.follow(path, model, use_filter=use_filter, checkpoint_every=13,
                          idle_timeout=float(idle) if idle != "-" else None):
    pass
model.close()
"""


@unittest.skipUnless(TOOL and os.name == "posix", "needs zodororov-replay and POSIX signals")
class KillRestartTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(dir=os.environ.get("ZODOROROV_TEST_TMP"))
        self.addCleanup(shutil.rmtree, self.dir, True)

    def test_killed_follower_ends_byte_identical_to_the_tool(self):
        lines = series_lines(400, 6)
        tool_dir = os.path.join(self.dir, "tool")
        cli_follow("".join(lines), tool_dir, "--checkpoint-every", "13", "--filter")

        path = os.path.join(self.dir, "live.csv")
        open(path, "w").close()
        state_dir = os.path.join(self.dir, "py")
        text = "".join(lines)
        rng = random.Random(5)

        def writer():
            at = 0
            while at < len(text):
                n = rng.randrange(1, 400)
                with open(path, "a") as f:
                    f.write(text[at:at + n])
                at += n
                time.sleep(0.01)

        thread = threading.Thread(target=writer)
        thread.start()
        env = dict(os.environ, PYTHONPATH=PYTHONPATH)
        kills = 0
        try:
            for i in range(6):
                final = i == 5
                if final:
                    thread.join(timeout=30)
                child = subprocess.Popen(
                    [sys.executable, "-c", FOLLOWER, path, state_dir, "1",
                     "0.5" if final else "-"], env=env)
                try:
                    if final:
                        self.assertEqual(child.wait(timeout=60), 0)
                    else:
                        time.sleep(0.3 + rng.random() * 0.4)
                        child.send_signal(signal.SIGKILL)
                        if child.wait(timeout=20) == -signal.SIGKILL:
                            kills += 1
                finally:
                    if child.poll() is None:
                        child.kill()
                        child.wait()
        finally:
            thread.join(timeout=30)
        self.assertEqual(kills, 5)
        self.assertEqual(read(os.path.join(state_dir, STATE)), read(os.path.join(tool_dir, STATE)))
        self.assertEqual(read(os.path.join(state_dir, STATE + ".follow")),
                         read(os.path.join(tool_dir, STATE + ".follow")))


class FollowPathTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(dir=os.environ.get("ZODOROROV_TEST_TMP"))
        self.addCleanup(shutil.rmtree, self.dir, True)

    def test_rotation_truncation_and_half_lines(self):
        path = os.path.join(self.dir, "live.csv")
        lines = ["%d,%d\n" % (1600000000 + 60 * i, 100 + i % 7) for i in range(30)]
        with open(path, "w") as f:
            f.write("time,value\n" + "".join(lines[:10]) + lines[10][:5])

        def writer():
            time.sleep(0.2)
            with open(path, "a") as f:
                f.write(lines[10][5:])
            time.sleep(0.2)
            os.rename(path, path + ".1")
            with open(path, "w") as f:
                f.write("time,value\n" + "".join(lines[11:20]))
            time.sleep(0.2)
            open(path, "w").close()
            time.sleep(0.2)
            with open(path, "a") as f:
                f.write("".join(lines[20:]) + "1600009999,1")

        thread = threading.Thread(target=writer)
        thread.start()
        model = zodororov.Model(value_unit=2)
        model.set_params()
        with warnings.catch_warnings(record=True) as notes:
            warnings.simplefilter("always", zodororov.FollowWarning)
            got = [s.time for s in zodororov.follow(path, model, idle_timeout=1.0)]
        thread.join(timeout=10)
        model.close()
        self.assertEqual(got, [1600000000 + 60 * i for i in range(30)])
        text = " ".join(str(n.message) for n in notes)
        self.assertIn("was replaced (rotated)", text)
        self.assertIn("was truncated", text)
        self.assertIn("unfinished last line ('1600009999,1') was not taken", text)

    def test_a_line_without_end_past_the_longest_row_stops_the_follow(self):
        path = os.path.join(self.dir, "long.csv")
        with open(path, "w") as f:
            f.write("1600000000,100\n" + "1" * ((1 << 20) + 1))
        model = zodororov.Model(value_unit=2)
        got = []
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", zodororov.FollowWarning)
            with self.assertRaisesRegex(zodororov.SeriesError, "a line longer than 1048576 bytes"):
                for s in zodororov.follow(path, model, idle_timeout=1.0):
                    got.append(s.time)
        model.close()
        self.assertEqual(got, [1600000000])

    def test_a_file_not_there_yet_is_waited_for_and_said_so_once(self):
        path = os.path.join(self.dir, "later.csv")

        def writer():
            time.sleep(0.3)
            with open(path, "w") as f:
                f.write("1600000000,100\n1600000060,101\n")

        thread = threading.Thread(target=writer)
        thread.start()
        model = zodororov.Model(value_unit=2)
        with warnings.catch_warnings(record=True) as notes:
            warnings.simplefilter("always", zodororov.FollowWarning)
            got = [s.time for s in zodororov.follow(path, model, idle_timeout=1.0)]
        thread.join(timeout=10)
        model.close()
        self.assertEqual(got, [1600000000, 1600000060])
        waiting = [str(n.message) for n in notes if "does not exist yet" in str(n.message)]
        self.assertEqual(waiting, ["'%s' does not exist yet: waiting for it to appear" % path])

    def test_a_failed_checkpoint_is_said_retried_and_raised_at_the_end(self):
        lines = "".join("%d,%d\n" % (1600000000 + 60 * i, 100 + i % 5) for i in range(12))
        state_dir = os.path.join(self.dir, "state")
        model = new_model(state_dir)
        blocker = os.path.join(state_dir, STATE + ".follow.next.tmp")
        os.mkdir(blocker)  # the follow file's temporary name taken: saves fail
        with warnings.catch_warnings(record=True) as notes:
            warnings.simplefilter("always", zodororov.FollowWarning)
            for i, _ in enumerate(zodororov.follow(iter_file(lines), model, checkpoint_every=2)):
                if i == 5:
                    os.rmdir(blocker)  # room again: the checkpoint after sample 6 saves
        failures = [str(n.message) for n in notes if "checkpoint at sample" in str(n.message)]
        self.assertEqual(len(failures), 2, failures)  # at samples 2 and 4
        self.assertIn(os.path.join(state_dir, STATE), failures[0])
        self.assertIn("tried again", failures[0])
        self.assertIn(b"learned 12\n", read(os.path.join(state_dir, STATE + ".follow")))
        model.close()

        # A last save that fails is raised when the generator ends.
        other = os.path.join(self.dir, "other")
        model = new_model(other)
        os.mkdir(os.path.join(other, STATE + ".follow.next.tmp"))
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", zodororov.FollowWarning)
            with self.assertRaises(zodororov.StateFileError):
                for _ in zodororov.follow(iter_file(lines[:40]), model, checkpoint_every=100):
                    pass
        model.close()

    @unittest.skipUnless(TOOL, "needs zodororov-replay (ZODOROROV_REPLAY_EXE)")
    def test_one_follow_run_per_state_file(self):
        state_dir = os.path.join(self.dir, "state")
        path = os.path.join(self.dir, "live.csv")
        with open(path, "w") as f:
            f.write("1600000000,100\n")
        tool = subprocess.Popen([TOOL, "--follow", "--quiet", "--state-dir", state_dir, path],
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        try:
            self.assertTrue(read_line(tool.stdout).startswith(b"time,"))
            self.assertTrue(read_line(tool.stdout).startswith(b"1600000000,"))
            model = new_model(state_dir)
            with self.assertRaisesRegex(RuntimeError, "another follow run"):
                next(zodororov.follow(iter_file(""), model))
            model.close()
        finally:
            tool.terminate()
            tool.wait(timeout=20)

    def test_a_damaged_state_file_is_not_resumed_from(self):
        state_dir = os.path.join(self.dir, "state")
        lines = "".join("%d,%d\n" % (1600000000 + 60 * i, 100 + i % 5) for i in range(12))
        with new_model(state_dir) as model, warnings.catch_warnings():
            warnings.simplefilter("ignore", zodororov.FollowWarning)
            for _ in zodororov.follow(iter_file(lines), model, checkpoint_every=4):
                pass
        path = os.path.join(state_dir, STATE)
        with open(path, "rb") as f:
            cut = f.read(3000)
        with open(path, "wb") as f:
            f.write(cut)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            model = new_model(state_dir)
        with self.assertRaisesRegex(zodororov.StateFileError, "only from a whole state file"):
            next(zodororov.follow(iter_file(lines), model))
        model.close()
        kept = [n for n in os.listdir(state_dir) if n.startswith(STATE + ".damaged")]
        self.assertEqual([read(os.path.join(state_dir, n)) for n in kept], [cut])

    def test_checkpoints_need_a_state_file(self):
        model = zodororov.Model(value_unit=2)
        model.set_params()
        with self.assertRaises(ValueError):
            zodororov.follow(iter_file(""), model, checkpoint_every=5)
        model.close()


if __name__ == "__main__":
    unittest.main()
