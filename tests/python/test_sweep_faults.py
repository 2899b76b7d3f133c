"""Sweeps that cannot hang, leak or lose rows, and inputs refused with a
reason: each case here once hung, left processes behind, lost rows or died
with a traceback."""

import contextlib
import io
import os
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest

from test_sweeps import distributed, make_space, read, scratch

from zodororov import evaluation, sweeps
from zodororov.series import SeriesError, parse_series
from zodororov.sweeps import SpaceError, sweep

LAUNCHER = os.environ.get("ZODOROROV_SWEEP_LAUNCHER")


def descendants(pid):
    """The ids of every process below pid (Linux /proc)."""
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                parents.setdefault(int(fields[1]), []).append(int(entry))
            except OSError:
                pass
    found, todo = [], [pid]
    while todo:
        for child in parents.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def sweep_command(path, out, *options):
    return [sys.executable, "-m", "zodororov.sweeps", path, "--out", out, "--quiet"] + \
        list(options)


class EngineFaultsTest(unittest.TestCase):
    @unittest.skipUnless(LAUNCHER and distributed, "needs the build tree's launcher and Dask")
    def test_the_build_tree_launcher_runs_a_local_cluster_to_the_end(self):
        directory, path = make_space("launcher", samples=400)
        run = subprocess.run([LAUNCHER, path, "--out", os.path.join(directory, "out.csv"),
                              "--local-cluster", "2", "--quiet"], capture_output=True,
                             text=True, timeout=120)
        self.assertEqual(run.returncode, 0, run.stderr[-2000:])
        self.assertNotIn("bootstrapping", run.stderr)

    def workers_end_with_the_sweep(self, engine, how):
        directory, path = make_space("lifeline-%s-%d" % (engine[0], how), samples=200000)
        out = os.path.join(directory, "out.csv")
        run = subprocess.Popen(sweep_command(path, out, *engine), start_new_session=False,
                               stderr=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + 60
            workers = []
            while time.monotonic() < deadline and len(workers) < 2:
                time.sleep(0.2)
                workers = [p for p in descendants(run.pid)]
            self.assertGreaterEqual(len(workers), 2, "no workers started")
            time.sleep(1.0)
            workers = descendants(run.pid)
            os.kill(run.pid, how)
            run.wait(timeout=30)
            deadline = time.monotonic() + 15
            while time.monotonic() < deadline and any(alive(p) for p in workers):
                time.sleep(0.1)
            self.assertEqual([p for p in workers if alive(p)], [], "workers left running")
        finally:
            if run.poll() is None:
                run.kill()
            for p in descendants(run.pid):
                with contextlib.suppress(OSError):
                    os.kill(p, signal.SIGKILL)

    def test_local_workers_end_with_a_terminated_or_killed_sweep(self):
        for how in (signal.SIGTERM, signal.SIGKILL):
            with self.subTest(signal=how):
                self.workers_end_with_the_sweep(["--workers", "2", "--processes"], how)

    def test_a_sweep_on_threads_stops_on_a_terminate(self):
        # No thread can be ended: the running replays finish (one each) and
        # the sweep stops as Ctrl-C stops it.
        directory, path = make_space("threads-stop", samples=200000)
        out = os.path.join(directory, "out.csv")
        run = subprocess.Popen(sweep_command(path, out, "--workers", "2", "--null", "50"),
                               stderr=subprocess.PIPE, text=True)
        try:
            time.sleep(2.0)
            os.kill(run.pid, signal.SIGTERM)
            _, err = run.communicate(timeout=60)
            self.assertEqual(run.returncode, 130, err[-2000:])
            self.assertIn("stopped; rerun the same command to resume", err)
        finally:
            if run.poll() is None:
                run.kill()

    @unittest.skipUnless(distributed, "needs Dask")
    def test_cluster_workers_end_with_a_terminated_or_killed_sweep(self):
        for how in (signal.SIGTERM, signal.SIGKILL):
            with self.subTest(signal=how):
                self.workers_end_with_the_sweep(["--local-cluster", "2"], how)

    @unittest.skipUnless(distributed, "needs Dask")
    def test_a_scheduler_that_is_not_there_fails_soon_with_the_reason(self):
        directory, path = make_space("scheduler", samples=400)
        out = os.path.join(directory, "out.csv")
        free = socket.socket()
        free.bind(("127.0.0.1", 0))
        refused_port = free.getsockname()[1]
        free.close()
        silent = socket.socket()
        silent.bind(("127.0.0.1", 0))
        silent.listen(8)
        chatty = socket.socket()
        chatty.bind(("127.0.0.1", 0))
        chatty.listen(8)

        def babble():
            while True:
                try:
                    conn, _ = chatty.accept()
                except OSError:
                    return
                with contextlib.suppress(OSError):
                    conn.sendall(b"HTTP/1.0 200 OK\r\n\r\nnot a scheduler\n" * 64)
                    time.sleep(0.5)
                conn.close()

        threading.Thread(target=babble, daemon=True).start()
        cases = [(refused_port, "refused"), (silent.getsockname()[1], "sent nothing"),
                 (chatty.getsockname()[1], "not as a Dask scheduler")]
        try:
            for port, reason in cases:
                with self.subTest(reason):
                    started = time.monotonic()
                    with self.assertRaisesRegex(ConnectionError, reason):
                        sweep(path, out, scheduler="tcp://127.0.0.1:%d" % port,
                              progress=False, connect_timeout=2)
                    self.assertLess(time.monotonic() - started, 15)
                    self.assertFalse(os.path.exists(out), "a header-only table was left")
        finally:
            silent.close()
            chatty.close()

    @unittest.skipUnless(distributed, "needs Dask")
    def test_workers_that_cannot_import_the_package_are_named(self):
        directory, path = make_space("import", samples=400)
        env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
        scheduler = subprocess.Popen([sys.executable, "-m", "distributed.cli.dask_scheduler",
                                      "--host", "127.0.0.1", "--port", "0",
                                      "--scheduler-file", os.path.join(directory, "s.json"),
                                      "--no-dashboard"],
                                     env=env, cwd=directory, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        worker = None
        try:
            deadline = time.monotonic() + 30
            while not os.path.exists(os.path.join(directory, "s.json")):
                self.assertLess(time.monotonic(), deadline, "the scheduler did not start")
                time.sleep(0.1)
            time.sleep(0.3)
            import json

            with open(os.path.join(directory, "s.json")) as f:
                address = json.load(f)["address"]
            worker = subprocess.Popen([sys.executable, "-m", "distributed.cli.dask_worker",
                                       address, "--nthreads", "1", "--no-nanny",
                                       "--no-dashboard"], env=env, cwd=directory,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(3)
            with self.assertRaisesRegex(RuntimeError, "workers cannot import"):
                sweep(path, os.path.join(directory, "out.csv"), scheduler=address,
                      progress=False)
        finally:
            for process in (worker, scheduler):
                if process is not None:
                    process.kill()
                    process.wait()


class TableFaultsTest(unittest.TestCase):
    def test_two_sweeps_on_one_table_do_not_both_write_it(self):
        directory, path = make_space("lock", samples=20000)
        out = os.path.join(directory, "out.csv")
        runs = [subprocess.Popen(sweep_command(path, out, "--workers", "2"),
                                 stderr=subprocess.PIPE, text=True) for _ in range(2)]
        codes = [(r.wait(timeout=300), r.stderr.read()) for r in runs]
        refused = [text for code, text in codes if code != 0]
        self.assertEqual(len(refused), 1, codes)
        self.assertIn("another sweep is writing", refused[0])
        whole = os.path.join(directory, "whole.csv")
        sweep(path, whole, workers=2, progress=False)
        self.assertEqual(read(out), read(whole))

    def test_the_lock_and_the_writes_follow_the_tables_identity(self):
        directory, path = make_space("identity", samples=400)
        # A symbolic link is written through: it stays a link, its target holds the table.
        real, link = (os.path.join(directory, n) for n in ("real.csv", "link.csv"))
        os.symlink(real, link)
        sweep(path, link, workers=2, progress=False)
        self.assertTrue(os.path.islink(link))
        whole = os.path.join(directory, "whole.csv")
        sweep(path, whole, workers=2, progress=False)
        self.assertEqual(read(real), read(whole))

        # While a sweep runs, one on a hard or symbolic link to its table refuses.
        directory, path = make_space("identity-busy", samples=200000)
        out = os.path.join(directory, "out.csv")
        run = subprocess.Popen(sweep_command(path, out, "--workers", "2", "--null", "50"),
                               start_new_session=True, stderr=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + 60
            while not os.path.exists(out) and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertTrue(os.path.exists(out), "the sweep wrote no table")
            os.link(out, os.path.join(directory, "hard.csv"))
            os.symlink(out, os.path.join(directory, "soft.csv"))
            for name in ("hard.csv", "soft.csv"):
                with self.subTest(name), self.assertRaisesRegex(SpaceError, "another sweep"):
                    sweep(path, os.path.join(directory, name), workers=1, progress=False)
            self.assertIsNone(run.poll(), "the sweep ended before the others were tried")
        finally:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(run.pid, signal.SIGKILL)
            run.wait()

    def test_an_output_into_a_missing_directory_is_refused_by_its_name(self):
        directory, path = make_space("missing-dir", samples=400)
        out = os.path.join(directory, "no", "such", "out.csv")
        with self.assertRaisesRegex(ValueError, r"^--out .*out\.csv: the directory .*such "
                                                r"does not exist$"):
            sweep(path, out, workers=1, progress=False)
        self.assertFalse(os.path.exists(os.path.join(directory, "no")))

    def test_an_output_that_is_an_input_or_another_output_is_refused(self):
        directory, path = make_space("aliases", samples=400)
        series = os.path.join(directory, "walk.csv")
        os.link(series, os.path.join(directory, "series-link.csv"))
        os.symlink(path, os.path.join(directory, "space-link.csv"))
        os.symlink(os.path.join(directory, "out.csv"), os.path.join(directory, "out-link.png"))
        cases = [
            ("hard link to a series", ["--out", "series-link.csv"], "the series"),
            ("symbolic link to the space", ["--out", "space-link.csv"], "the space"),
            ("a plot onto the table", ["--out", "out.csv", "--plot", "out-link.png"], "--out"),
        ]
        before = {name: read(os.path.join(directory, name)) for name in ("walk.csv", "space.toml")}
        for what, options, other in cases:
            with self.subTest(what):
                argv = [path] + [os.path.join(directory, o) if o.endswith((".csv", ".png"))
                                 else o for o in options] + ["--workers", "1", "--quiet"]
                errors = io.StringIO()
                with contextlib.redirect_stderr(errors):
                    self.assertEqual(sweeps.main(argv), 1)
                self.assertRegex(errors.getvalue(), "is the same file as %s" % other)
        self.assertEqual({name: read(os.path.join(directory, name)) for name in before}, before)
        self.assertFalse(os.path.exists(os.path.join(directory, "out.csv")))
        errors = io.StringIO()
        with contextlib.redirect_stderr(errors):
            self.assertEqual(evaluation.main([series, "--samples", os.path.join(
                directory, "series-link.csv")]), 1)
        self.assertIn("is the same file as the series", errors.getvalue())
        self.assertEqual(read(series), before["walk.csv"])

    def test_more_folds_than_the_scored_part_can_fill_are_refused(self):
        directory, path = make_space("folds", samples=1900)
        # Windows of 950 // (folds + 1) samples against a floor of 30 calls, and
        # against the floor that follows the windows (a fifth, at least 10).
        for folds, floor, fits, most in ((100000, None, False, 94), (31, 30, False, 30),
                                         (30, 30, True, 30), (94, None, True, 94),
                                         (95, None, False, 94)):
            out = os.path.join(directory, "out-%d-%s.csv" % (folds, floor))
            with self.subTest(folds=folds, floor=floor):
                if fits:
                    sweep(path, out, workers=2, progress=False, walk_forward=folds,
                          min_calls=floor)
                    continue
                with self.assertRaisesRegex(SpaceError, "walk.csv: %d folds cut its scored "
                                            "part of 950 samples into windows of %d, fewer "
                                            "than the %d calls.*at most %d folds"
                                            % (folds, 950 // (folds + 1), floor or 10, most)):
                    sweep(path, out, workers=2, progress=False, walk_forward=folds,
                          min_calls=floor)
                self.assertFalse(os.path.exists(out))

    def test_a_bad_table_is_refused_with_its_file_and_line(self):
        directory, path = make_space("bad-table", samples=400)
        out = os.path.join(directory, "out.csv")
        sweep(path, out, workers=2, progress=False)
        good = read(out).splitlines(True)
        columns = sweeps.result_columns()

        def with_field(line, column, text):
            fields = line.rstrip("\n").split(",")
            fields[columns.index(column)] = text
            return ",".join(fields) + "\n"

        cases = [
            ("a metric that is not a number",
             good[:2] + [with_field(good[2], "hit_rate", "abc")] + good[3:],
             r"out\.csv: line 3: column hit_rate: 'abc' is not a number"),
            ("a horizon the space does not have",
             good[:3] + [with_field(good[3], "horizon", "7")] + good[4:],
             r"out\.csv: line 4: horizon '7'"),
            ("a window the space does not have",
             good[:2] + [with_field(good[2], "window", "3")] + good[3:],
             r"out\.csv: line 3: window '3'"),
        ]
        for what, lines, message in cases:
            with self.subTest(what):
                with open(out, "w") as f:
                    f.writelines(lines)
                with self.assertRaisesRegex(SpaceError, message):
                    sweep(path, out, workers=2, progress=False)
        with open(out, "wb") as f:
            f.write(b"\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR" + bytes(range(256)))
        with self.assertRaisesRegex(SpaceError, r"out\.csv is not a results table"):
            sweep(path, out, workers=2, progress=False)

    def test_a_failed_sweep_leaves_no_table(self):
        directory, path = make_space("failed", samples=400)
        os.remove(os.path.join(directory, "walk.csv"))
        out = os.path.join(directory, "out.csv")
        with self.assertRaises(OSError):
            sweep(path, out, workers=2, progress=False)
        self.assertFalse(os.path.exists(out))


class SpaceFaultsTest(unittest.TestCase):
    def test_huge_spaces_are_counted_before_they_are_built(self):
        directory = scratch("huge")
        cases = [
            ("random_count = 1000000000\n[settings]\nmin_hits = {low = 1, high = 9}\n",
             "more than the limit"),
            ("[settings]\nmin_hits = %s\nlevel_count = %s\n" % (list(range(1000)),
                                                                list(range(2, 1002))),
             "1000000 tasks"),
            ("random_count = 1e9\n[settings]\nmin_hits = {low = 1, high = 9}\n",
             "random_count must be a whole number"),
            ("seed = [1]\n", "seed must be"),
            ("columns = 5\n", "columns must be a text"),
        ]
        for k, (text, message) in enumerate(cases):
            with self.subTest(text[:30]):
                path = os.path.join(directory, "space%d.toml" % k)
                with open(path, "w") as f:
                    f.write('series = ["a.csv"]\n' + text)
                # In a child with 2 GB of address space: expanding the space first
                # would run out of memory rather than answer.
                run = subprocess.run([sys.executable, "-c", (
                    "import resource, sys; resource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30));"
                    "from zodororov import sweeps; sys.exit(sweeps.main(sys.argv[1:]))"),
                    path, "--out", os.path.join(directory, "out.csv"), "--quiet"],
                    capture_output=True, text=True, timeout=120)
                self.assertEqual(run.returncode, 1, run.stderr[-1000:])
                self.assertIn(message, run.stderr)
                self.assertNotIn("Traceback", run.stderr)


class InputFaultsTest(unittest.TestCase):
    def eval_errors(self, argv):
        errors = io.StringIO()
        with contextlib.redirect_stderr(errors), contextlib.redirect_stdout(io.StringIO()):
            code = evaluation.main(argv)
        return code, errors.getvalue()

    def test_eval_refuses_a_filter_window_above_the_replay_tools_limit(self):
        from zodororov import MAX_FILTER_WINDOW

        directory = scratch("filter-window")
        series = os.path.join(directory, "s.csv")
        with open(series, "w") as f:
            f.writelines("%d,%d\n" % (60 * i, i % 7) for i in range(50))
        code, text = self.eval_errors([series, "--filter-window", "2000000000"])
        self.assertEqual(code, 1)
        self.assertIn("above %d" % MAX_FILTER_WINDOW, text)
        self.assertEqual(self.eval_errors([series, "--filter-window",
                                           str(MAX_FILTER_WINDOW)])[0], 0)

    def test_bad_series_files_name_the_file_and_line(self):
        directory = scratch("bad-series")
        cases = [
            ("utf16.csv", "time,value\n0,1\n60,2\n".encode("utf-16"), "UTF-16"),
            ("digits.csv", b"0,1\n" + b"9" * 5000 + b",2\n", "line 2: time"),
            ("backwards.csv", b"time,value\n0,1\n120,2\n60,3\n", "line 4: time 60 is earlier"),
        ]
        for name, data, message in cases:
            with self.subTest(name):
                path = os.path.join(directory, name)
                with open(path, "wb") as f:
                    f.write(data)
                code, text = self.eval_errors([path])
                self.assertEqual(code, 1, text)
                self.assertIn(message, text)
                self.assertIn(name, text)
                self.assertNotIn("\x00", text)
        with self.assertRaisesRegex(SeriesError, "line 1: time"):
            parse_series("1" * 5000 + ",2\n")


if __name__ == "__main__":
    unittest.main()
