"""The package installed the two ways a user installs it: pip from a copy of
the source tree (offline, no build isolation) and cmake --install of this
build. Each installed copy must import from where it was installed and give
the numbers of the build tree's package."""

import os
import shutil
import subprocess
import sys
import unittest

import numpy as np

import zodororov

SOURCE = os.environ.get("ZODOROROV_SOURCE_DIR")
BUILD = os.environ.get("ZODOROROV_BUILD_DIR")
PYTHON_DIR = os.environ.get("ZODOROROV_PYTHON_INSTALL_DIR")

# Replays a fixed series with the zodororov found on sys.path and saves
# where it came from and what it gave.
PROBE = """
import sys, numpy as np, zodororov
t = np.arange(3000, dtype=np.int64) * 60
v = np.cumsum(np.sin(np.arange(3000) * 0.37) * 3)
r, o = zodororov.replay(t, v, horizon_count=3, level_count=16, pattern_length=6)
np.savez(sys.argv[1], results=r, outputs=o)
print(zodororov.__file__)
"""


def scratch(name):
    path = os.path.join(os.environ["ZODOROROV_TEST_TMP"], "install_" + name)
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    return path


class InstalledPackageTest(unittest.TestCase):
    def check_installed(self, site, work):
        out = os.path.join(work, "probe.npz")
        env = dict(os.environ, PYTHONPATH=site)
        done = subprocess.run([sys.executable, "-c", PROBE, out], capture_output=True,
                              text=True, env=env, cwd=work)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(os.path.dirname(os.path.dirname(done.stdout.strip())), site)
        got = np.load(out)
        t = np.arange(3000, dtype=np.int64) * 60
        v = np.cumsum(np.sin(np.arange(3000) * 0.37) * 3)
        r, o = zodororov.replay(t, v, horizon_count=3, level_count=16, pattern_length=6)
        self.assertTrue(np.array_equal(got["results"], r))
        self.assertTrue(np.array_equal(got["outputs"].view(np.uint64), o.view(np.uint64)))
        self.assertGreater(np.count_nonzero(o), o.size // 4)

    @unittest.skipUnless(SOURCE, "the source tree is not known")
    def test_pip_installs_offline_from_the_source_tree(self):
        work = scratch("pip")
        tree = os.path.join(work, "source")
        skip = shutil.ignore_patterns("build", ".git", "*.egg-info", "__pycache__")
        shutil.copytree(SOURCE, tree, ignore=skip)
        site = os.path.join(work, "site")
        done = subprocess.run(
            [sys.executable, "-m", "pip", "install", "--no-build-isolation", "--no-deps",
             "--no-index", "--disable-pip-version-check", "--target", site, tree],
            capture_output=True, text=True, cwd=work)
        self.assertEqual(done.returncode, 0, done.stdout[-3000:] + done.stderr[-3000:])
        for name in ("zodororov_ctypes.py", "zodororov/__init__.pyi", "zodororov/py.typed",
                     "bin/zodororov-eval", "bin/zodororov-sweep"):
            self.assertTrue(os.path.isfile(os.path.join(site, name)), name)
        self.check_installed(site, work)

    @unittest.skipUnless(BUILD and PYTHON_DIR, "the build tree is not known")
    def test_cmake_install_puts_package_tool_and_plot_script_under_the_prefix(self):
        work = scratch("cmake")
        prefix = os.path.join(work, "prefix")
        done = subprocess.run(["cmake", "--install", BUILD, "--prefix", prefix],
                              capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        for tool in ("zodororov-replay", "zodororov-plot-replay", "zodororov-eval",
                     "zodororov-sweep"):
            path = os.path.join(prefix, "bin", tool)
            self.assertTrue(os.access(path, os.X_OK), path)
        # The command lines find the package under their own prefix.
        env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
        for tool in ("zodororov-eval", "zodororov-sweep"):
            done = subprocess.run([os.path.join(prefix, "bin", tool), "--help"],
                                  capture_output=True, text=True, env=env, cwd=work)
            self.assertEqual(done.returncode, 0, done.stderr)
        self.check_installed(os.path.join(prefix, PYTHON_DIR), work)


if __name__ == "__main__":
    unittest.main()
