"""The commands zodororov-replay and zodororov-plot-replay of a pip install:
each runs the tool that pip's build put in the package (zodororov/_install,
laid out as cmake --install lays out its prefix), so that pip installs the
same four commands as cmake --install."""

import os
import subprocess
import sys

_BIN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "_install", "bin")


def _tool(name):
    path = os.path.join(_BIN, name + (".exe" if os.name == "nt" and "." not in name else ""))
    if not os.path.isfile(path):
        sys.exit("%s: this installation of the package has no %s (pip's install bundles it; "
                 "cmake --install puts it into <prefix>/bin)" % (name, path))
    return path


def _run(argv):
    if os.name == "posix":
        os.execv(argv[0], argv)  # the tool's own exit status and signals
    sys.exit(subprocess.call(argv))


def replay():
    """zodororov-replay: the compiled replay tool."""
    _run([_tool("zodororov-replay")] + sys.argv[1:])


def plot_replay():
    """zodororov-plot-replay: the plot script, run by this Python."""
    _run([sys.executable, _tool("zodororov-plot-replay")] + sys.argv[1:])
