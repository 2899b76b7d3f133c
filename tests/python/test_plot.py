"""tools/plot-replay.py draws a replay of the example series into a PNG."""

import os
import subprocess
import sys
import tempfile
import unittest

EXAMPLE = os.environ.get("ZODOROROV_EXAMPLE_CSV")
TOOL = os.environ.get("ZODOROROV_REPLAY_EXE")
PLOT = os.path.join(os.path.dirname(__file__), "..", "..", "tools", "plot-replay.py")


def python_with_matplotlib():
    """This interpreter, or Debian's (python3-matplotlib), if either has matplotlib."""
    for python in (sys.executable, "/usr/bin/python3"):
        try:
            found = subprocess.run([python, "-c", "import matplotlib"],
                                   capture_output=True).returncode == 0
        except OSError:
            found = False
        if found:
            return python
    return None


PLOT_PYTHON = python_with_matplotlib()


@unittest.skipUnless(TOOL and EXAMPLE, "the replay tool is not built")
@unittest.skipUnless(PLOT_PYTHON, "matplotlib is not installed")
class PlotReplayTest(unittest.TestCase):
    def test_draws_every_horizon_of_a_replay(self):
        base = os.environ.get("ZODOROROV_TEST_TMP") or tempfile.mkdtemp(prefix="zodororov-py-")
        os.makedirs(base, exist_ok=True)
        csv_path = os.path.join(base, "plot_replay.csv")
        png_path = os.path.join(base, "plot_replay.png")
        if os.path.exists(png_path):
            os.remove(png_path)
        subprocess.run([TOOL, "--quiet", "--value-unit", "10", "--horizon-count", "3",
                        EXAMPLE, "--out", csv_path], check=True)
        done = subprocess.run([PLOT_PYTHON, PLOT, csv_path, "-o", png_path],
                              capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(png_path, "rb") as f:
            png = f.read()
        self.assertTrue(png.startswith(b"\x89PNG\r\n\x1a\n"))
        self.assertGreater(len(png), 10000)  # a drawn figure, not an empty canvas

    def test_a_series_instead_of_a_replay_is_explained(self):
        done = subprocess.run([PLOT_PYTHON, PLOT, EXAMPLE, "-o", os.devnull],
                              capture_output=True, text=True)
        self.assertEqual(done.returncode, 1)
        self.assertIn("not a CSV written by zodororov-replay", done.stderr)
        self.assertIn("replay it first", done.stderr)
        self.assertNotIn("Traceback", done.stderr)

    def test_missing_matplotlib_is_explained(self):
        blocked = ("import runpy, sys; sys.modules['matplotlib'] = None; sys.argv = sys.argv[1:]; "
                   "runpy.run_path(sys.argv[0], run_name='__main__')")
        done = subprocess.run([PLOT_PYTHON, "-c", blocked, PLOT, EXAMPLE, "-o", os.devnull],
                              capture_output=True, text=True)
        self.assertEqual(done.returncode, 1)
        self.assertIn("needs matplotlib", done.stderr)
        self.assertIn("python3-matplotlib", done.stderr)
        self.assertNotIn("Traceback", done.stderr)


if __name__ == "__main__":
    unittest.main()
