"""Time stamps as the model needs them: a cell arms only once the time has
passed its arming threshold above 0 (ArmDelay minutes after 1970-01-01 for
horizon 1), so samples stamped at or before it teach nothing. Series so
stamped are refused with the way out: stamps made anew (restamp: sample i
at i x SECONDS) or shifted (time_offset)."""

import math

import numpy as np

from .. import _INT32_MAX, _INT32_MIN, _native


def _whole(name, value, low):
    if (isinstance(value, bool) or not isinstance(value, (int, np.integer))
            or not low <= value <= _INT32_MAX):
        raise ValueError("%s must be a whole number of seconds (%d to %d), got %r"
                         % (name, low, _INT32_MAX, value))
    return int(value)


def restamped(times, restamp=0, time_offset=0):
    """The times to learn from, stamped as zodororov-replay's --restamp and
    --time-offset stamp them: with restamp > 0, sample i at i x restamp
    seconds; then time_offset seconds added. Refused where they leave the
    32-bit range of the model's times."""
    restamp = _whole("restamp", restamp, 0)
    time_offset = _whole("time_offset", time_offset, _INT32_MIN)
    return _native.restamp(np.asarray(times, dtype=np.int64), restamp, time_offset)


def arming_threshold(arm_delay):
    """The time, in seconds, that a sample must pass for a cell of horizon 1
    to arm (arm_delay clamped as the model clamps it)."""
    return (arm_delay if arm_delay >= 0 else 0.0) * 60.0


def check_stamps(times, arm_delay, name):
    """Refuses times at or before the arming threshold. The first sample is
    let through: restamped series start at 0, and a first sample that cannot
    arm costs one pattern."""
    threshold = arming_threshold(arm_delay)
    if len(times) < 2 or times[1] > threshold:
        return
    early = int(np.count_nonzero(np.asarray(times) <= threshold))
    raise ValueError(
        "%s: %d of its %d samples are stamped at or before time %g s (1970-01-01 plus "
        "arm_delay): no cell arms on them, so they would teach nothing. Stamp the samples "
        "anew (restamp = SECONDS in a space, --restamp SECONDS for zodororov-eval: sample i "
        "at i x SECONDS) or shift them (time_offset = SECONDS, --time-offset SECONDS)"
        % (name, early, len(times), threshold))


def delay_in_samples(times, samples):
    """resolve_delay in minutes for an outcome judged from the samples-th
    next sample on, at the series' median spacing: half a second less than
    samples x spacing, so that the sample at exactly that spacing passes it
    and the one a second earlier does not."""
    steps = np.diff(np.asarray(times, dtype=np.int64))
    spacing = float(np.median(steps)) if steps.size else 0.0
    if not spacing > 0:
        raise ValueError("resolve_delay = {samples = %g} needs a series whose time stamps go "
                         "up: give resolve_delay in minutes" % samples)
    return max(0.0, samples * spacing - 0.5) / 60.0 if math.isfinite(samples) else math.inf
