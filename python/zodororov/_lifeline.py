"""Ties a worker process to the process that started it: when that one ends,
however it ends (SIGKILL included), the worker ends too, so a stopped sweep
leaves no worker behind."""

import os
import sys
import threading
import time

_PR_SET_PDEATHSIG = 1
_POLL_SECONDS = 0.5


def tie_to_parent():
    """Ends this process when its parent ends. On Linux the kernel sends
    SIGKILL (prctl PR_SET_PDEATHSIG); elsewhere a thread watches the parent's
    id. Safe to call more than once."""
    import signal

    # A worker forked from the sweep has its SIGTERM handler: ended by the
    # sweep, it should just end.
    try:
        signal.signal(signal.SIGTERM, signal.SIG_DFL)
    except ValueError:  # not the main thread (a Dask preload): Dask's own handlers stay
        pass
    parent = os.getppid()
    if sys.platform.startswith("linux"):
        try:
            import ctypes

            libc = ctypes.CDLL(None, use_errno=True)
            if libc.prctl(_PR_SET_PDEATHSIG, int(signal.SIGKILL), 0, 0, 0) == 0:
                if os.getppid() != parent:  # it ended before the call
                    os._exit(1)
                return
        except (OSError, AttributeError):
            pass
    if any(t.name == "zodororov-lifeline" for t in threading.enumerate()):
        return

    def watch():
        while os.getppid() == parent:
            time.sleep(_POLL_SECONDS)
        os._exit(1)

    threading.Thread(target=watch, name="zodororov-lifeline", daemon=True).start()


def dask_setup(*_):
    """Dask's preload hook, for the nanny and the worker processes of a
    LocalCluster."""
    tie_to_parent()
