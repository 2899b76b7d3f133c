#!/usr/bin/env python3
"""Latency of zodororov-replay --follow: the time from appending one line to
the followed file until its row can be read from the tool's standard output
(a pipe), one line at a time with a pause between them, at the default sizes
and at medium sizes (H=2, N=16, L=10). Prints the median, the 90th and 99th
percentile and the maximum per size, in milliseconds. The model is warmed up
on a first stretch of the series, which is not timed.

    follow_latency.py ZODOROROV_REPLAY [--samples N] [--cpu C] [--realtime]

--cpu pins the tool (and this script, on the next core) to one core;
--realtime runs both at a real-time priority (SCHED_FIFO, needs the right to),
which on a busy machine comes closest to an idle core. The target is a median
of at most 1 ms and a 99th percentile of at most 5 ms on an idle core.
"""

import argparse
import os
import random
import select
import statistics
import subprocess
import sys
import tempfile
import time

SIZES = [("default", 2, 8, 5), ("medium", 2, 16, 10)]


def lines(n, seed=7):
    rng = random.Random(seed)
    t, v = 1600000000, 1000.0
    for _ in range(n):
        t += 60
        v += rng.uniform(-3, 3)
        yield f"{t},{v:.2f}\n".encode()


def read_line(fd, pending, limit_s=5.0):
    """One line from fd, keeping what follows it in pending (a bytearray)."""
    end = time.monotonic() + limit_s
    while b"\n" not in pending:
        left = end - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            raise TimeoutError("no row from the tool within %.0f s" % limit_s)
        chunk = os.read(fd, 65536)
        if not chunk:
            raise EOFError("the tool ended")
        pending.extend(chunk)
    i = pending.index(b"\n")
    line = bytes(pending[: i + 1])
    del pending[: i + 1]
    return line


def measure(tool, h, n, l, samples, warmup, cpu, realtime):
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "live.csv")
        feed = list(lines(warmup + samples))
        with open(path, "wb") as f:
            f.write(b"".join(feed[:warmup]))
        args = [tool, "--follow", "--quiet", "--value-unit", "0.5", "--horizon-count", str(h),
                "--level-count", str(n), "--pattern-length", str(l), "--resolve-delay", "5",
                path]
        if cpu is not None:
            args = ["taskset", "-c", str(cpu)] + args
        if realtime:
            args = ["chrt", "-f", "50"] + args
        child = subprocess.Popen(args, stdout=subprocess.PIPE)
        fd = child.stdout.fileno()
        pending = bytearray()
        try:
            read_line(fd, pending)  # the header
            for _ in range(warmup):
                read_line(fd, pending)
            out = os.open(path, os.O_WRONLY | os.O_APPEND)
            times = []
            for line in feed[warmup:]:
                start = time.perf_counter_ns()
                os.write(out, line)
                row = read_line(fd, pending)
                times.append((time.perf_counter_ns() - start) / 1e6)
                if not row.startswith(line.split(b",")[0] + b","):
                    raise RuntimeError("row for another sample: %r" % row[:40])
                time.sleep(0.002)
            os.close(out)
        finally:
            child.terminate()
            child.wait(timeout=10)
        return times


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("tool")
    parser.add_argument("--samples", type=int, default=2000)
    parser.add_argument("--warmup", type=int, default=2000)
    parser.add_argument("--cpu", type=int, default=None)
    parser.add_argument("--realtime", action="store_true")
    a = parser.parse_args()
    if a.cpu is not None:
        os.sched_setaffinity(0, {a.cpu + 1})
    if a.realtime:
        os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(50))
    print("append -> row, ms (%d samples each, after %d not timed)" % (a.samples, a.warmup))
    for name, h, n, l in SIZES:
        t = sorted(measure(a.tool, h, n, l, a.samples, a.warmup, a.cpu, a.realtime))
        q = statistics.quantiles(t, n=100)
        print("%-8s H=%d N=%-2d L=%-2d  median %.3f  p90 %.3f  p99 %.3f  max %.3f"
              % (name, h, n, l, statistics.median(t), q[89], q[98], t[-1]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
