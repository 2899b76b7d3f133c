#!/usr/bin/env python3
"""Samples per second of zodororov's Model.update_many, all outputs returned,
against a C++ loop over the exports that reads all 8 x H outputs after every
Update (bench/exports_loop), on the same stream and sizes, alternating in one
run. Prints the medians and their ratio (update_many / C++ loop), and the
ratio of the best rounds (on a shared machine the steadier figure).

    update_many_bench.py EXPORTS_LOOP [--rounds R] [--samples N]
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

import zodororov

SIZES = [("medium", 2, 16, 10), ("default", 2, 8, 5)]
PARAMS = dict(prob_threshold=0.55, level_step=1.0, level_offset=0.5, arm_delay=0.0,
              resolve_delay=1.0, score_decay=1.1, signal_decay=1.1, move_step=2, min_hits=1,
              norm_mode=0, decay_idle=1)


def walk(n, seed=7):
    """A price-like random walk: steps of a few ticks of 0.0001, one minute apart."""
    rng = np.random.default_rng(seed)
    times = (1_700_000_000 + 60 * np.arange(1, n + 1)).astype(np.int32)
    values = 1.1 + np.cumsum(0.0004 * (rng.random((n, 3)).sum(axis=1) - 1.5))
    return times, values


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("exports_loop")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--samples", type=int, default=200_000)
    args = parser.parse_args()

    times, values = walk(args.samples)
    n = len(times)
    with tempfile.TemporaryDirectory(prefix="zodororov-bench-") as tmp:
        stream = os.path.join(tmp, "stream.bin")
        with open(stream, "wb") as f:
            f.write(times.tobytes())
            f.write(values.tobytes())
        print("%d samples, %d rounds each, alternating" % (n, args.rounds))
        print("%-8s %5s %14s %14s %8s %8s" % ("size", "HNL", "update_many/s", "C++ loop/s",
                                              "ratio", "best"))
        for name, h, levels, length in SIZES:
            native, loop = [], []
            for i in range(args.rounds):
                with zodororov.Model(0.0001, horizon_count=h, level_count=levels,
                                     pattern_length=length) as model:
                    model.set_params(**PARAMS)
                    start = time.perf_counter()
                    results, outputs = model.update_many(times, values, use_filter=True)
                    native.append(time.perf_counter() - start)
                command = [args.exports_loop, stream, str(h), str(levels), str(length)]
                dump = os.path.join(tmp, "exports.bin")
                if i == 0:
                    command.append(dump)
                done = subprocess.run(command, check=True, capture_output=True, text=True)
                loop.append(float(done.stdout))
                if i == 0:
                    # Both sides must have computed the same numbers.
                    raw = np.fromfile(dump, dtype=np.uint8)
                    want_r = raw[: 4 * n].view(np.int32)
                    want_o = raw[4 * n:].view(np.uint64)
                    if not (np.array_equal(results, want_r)
                            and np.array_equal(outputs.view(np.uint64).ravel(), want_o)):
                        sys.exit("%s: update_many and the exports differ" % name)
            rate_native = n / statistics.median(native)
            rate_loop = n / statistics.median(loop)
            print("%-8s %5s %14.0f %14.0f %7.2fx %7.2fx" % (
                name, "%d%d%d" % (h, levels, length), rate_native, rate_loop,
                rate_native / rate_loop, min(loop) / min(native)))


if __name__ == "__main__":
    main()
