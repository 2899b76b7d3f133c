"""The package installed the two ways a user installs it: pip as the README
says, in a copy of the source tree (offline), and cmake --install of this
build. Each installed copy must import from where it was installed, give the
numbers of the build tree's package and have the same four commands."""

import filecmp
import os
import re
import shutil
import subprocess
import sys
import unittest

import numpy as np

import zodororov

SOURCE = os.environ.get("ZODOROROV_SOURCE_DIR")
BUILD = os.environ.get("ZODOROROV_BUILD_DIR")
PYTHON_DIR = os.environ.get("ZODOROROV_PYTHON_INSTALL_DIR")
TOOL = os.environ.get("ZODOROROV_REPLAY_EXE")
COMMANDS = ("zodororov-replay", "zodororov-plot-replay", "zodororov-eval", "zodororov-sweep")
# What the installed copies must find by themselves.
OWN = ("PYTHONPATH", "ZODOROROV_LIBRARY", "ZODOROROV_HEADER")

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


def readme_python_lines():
    """The shell lines and the Python code of the README's section on Python."""
    with open(os.path.join(SOURCE, "README.md")) as f:
        text = f.read()
    section = text[text.index("## Calling the library from Python"):]
    shell = re.search(r"```sh\n(.*?)```", section, re.S).group(1)
    python = re.search(r"```python\n(.*?)```", section, re.S).group(1)
    lines = [line.split("  #")[0].strip() for line in shell.replace("\\\n", " ").splitlines()]
    return [line for line in lines if line], python


class InstalledPackageTest(unittest.TestCase):
    def check_commands(self, bin_dir, work):
        env = {k: v for k, v in os.environ.items() if k not in OWN}
        for command in COMMANDS:
            path = os.path.join(bin_dir, command)
            self.assertTrue(os.access(path, os.X_OK), path)
            done = subprocess.run([path, "--help"], capture_output=True, text=True, env=env,
                                  cwd=work)
            self.assertEqual(done.returncode, 0, command + ": " + done.stderr)
            self.assertIn("usage", done.stdout.lower(), command)
        if TOOL and SOURCE:
            # The installed replay tool is the build's, to the byte of its CSV.
            example = os.path.join(SOURCE, "examples", "dax.csv")
            outs = []
            for tool in (TOOL, os.path.join(bin_dir, "zodororov-replay")):
                outs.append(os.path.join(work, "replay-%d.csv" % len(outs)))
                subprocess.run([tool, "--quiet", "--value-unit", "10", example, "--out",
                                outs[-1]], check=True, env=env, cwd=work)
            self.assertTrue(filecmp.cmp(outs[0], outs[1], shallow=False))

    def check_installed(self, python, env, site, work):
        out = os.path.join(work, "probe.npz")
        done = subprocess.run([python, "-c", PROBE, out], capture_output=True,
                              text=True, env=env, cwd=work)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(os.path.realpath(os.path.dirname(os.path.dirname(done.stdout.strip()))),
                         os.path.realpath(site))
        got = np.load(out)
        t = np.arange(3000, dtype=np.int64) * 60
        v = np.cumsum(np.sin(np.arange(3000) * 0.37) * 3)
        r, o = zodororov.replay(t, v, horizon_count=3, level_count=16, pattern_length=6)
        self.assertTrue(np.array_equal(got["results"], r))
        self.assertTrue(np.array_equal(got["outputs"].view(np.uint64), o.view(np.uint64)))
        self.assertGreater(np.count_nonzero(o), o.size // 4)

    @unittest.skipUnless(SOURCE, "the source tree is not known")
    def test_the_readmes_pip_install_works_as_written(self):
        work = scratch("pip")
        tree = os.path.join(work, "source")
        skip = shutil.ignore_patterns("build", ".git", "*.egg-info", "__pycache__", ".venv")
        shutil.copytree(SOURCE, tree, ignore=skip)
        shell, python = readme_python_lines()
        # Offline, and with this Python as `python3`.
        env = {k: v for k, v in os.environ.items() if k not in OWN}
        env.update(PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1",
                   PATH=os.path.dirname(sys.executable) + os.pathsep + env.get("PATH", ""))
        lines = [line for line in shell if not line.startswith("sudo ")]
        self.assertEqual(len(lines), 2, shell)
        for line in lines:
            done = subprocess.run(line, shell=True, capture_output=True, text=True, env=env,
                                  cwd=tree)
            self.assertEqual(done.returncode, 0, line + "\n" + done.stdout[-3000:]
                             + done.stderr[-3000:])
        venv = os.path.join(tree, ".venv")
        venv_python = os.path.join(venv, "bin", "python")
        site = subprocess.run([venv_python, "-c", "import sysconfig; "
                               "print(sysconfig.get_paths()['purelib'])"],
                              capture_output=True, text=True, check=True).stdout.strip()
        self.check_installed(venv_python, env, site, work)
        self.check_commands(os.path.join(venv, "bin"), work)
        # The ctypes module finds the library and the header that pip put in the package.
        done = subprocess.run([venv_python, "-c", "import zodororov_ctypes as z\n"
                               "m = z.Model(10)\nprint(z.load_library().zodororov_path)"],
                              capture_output=True, text=True, env=env, cwd=work)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertTrue(done.stdout.startswith(os.path.join(site, "zodororov", "_install")),
                        done.stdout)
        # The README's Python runs as written, from the source tree.
        if subprocess.run([venv_python, "-c", "import pandas"], env=env).returncode == 0:
            done = subprocess.run([venv_python, "-c", python], capture_output=True, text=True,
                                  env=env, cwd=tree)
            self.assertEqual(done.returncode, 0, done.stderr)

    @unittest.skipUnless(SOURCE, "the source tree is not known")
    def test_an_interpreter_without_wheel_tooling_is_told_what_to_install(self):
        # An interpreter with setuptools and nothing else (as a pyenv one may
        # be): setuptools alone, copied beside the source, without site-packages.
        import setuptools

        work = scratch("no_wheel")
        if os.path.exists(os.path.join(os.path.dirname(setuptools.__file__), "command",
                                       "bdist_wheel.py")):
            self.skipTest("this setuptools makes wheels by itself")
        path = os.path.join(work, "path")
        for module in ("setuptools", "pkg_resources", "_distutils_hack"):
            found = os.path.join(os.path.dirname(os.path.dirname(setuptools.__file__)), module)
            if os.path.isdir(found):
                shutil.copytree(found, os.path.join(path, module))
        done = subprocess.run([sys.executable, "-S", os.path.join(SOURCE, "setup.py"),
                               "bdist_wheel"], capture_output=True, text=True, cwd=work,
                              env={"PATH": os.environ.get("PATH", ""), "PYTHONPATH": path})
        self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
        self.assertIn("making a wheel needs the package 'wheel'", done.stderr)
        self.assertIn(sys.executable, done.stderr)

    @unittest.skipUnless(BUILD and PYTHON_DIR, "the build tree is not known")
    def test_cmake_install_puts_package_tool_and_plot_script_under_the_prefix(self):
        work = scratch("cmake")
        prefix = os.path.join(work, "prefix")
        done = subprocess.run(["cmake", "--install", BUILD, "--prefix", prefix],
                              capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.check_commands(os.path.join(prefix, "bin"), work)
        site = os.path.join(prefix, PYTHON_DIR)
        env = {k: v for k, v in os.environ.items() if k not in OWN}
        env["PYTHONPATH"] = site
        self.check_installed(sys.executable, env, site, work)
        # The ctypes module finds the prefix's library and header by itself.
        done = subprocess.run([sys.executable, "-c", "import zodororov_ctypes as z\n"
                               "m = z.Model(10)\nprint(z.load_library().zodororov_path)"],
                              capture_output=True, text=True, env=env, cwd=work)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(os.path.dirname(done.stdout.strip()), os.path.join(prefix, "lib"))


if __name__ == "__main__":
    unittest.main()
