"""The tuning code: scoring one replay, sweeping a space of them, and judging
the choice. zodororov.evaluation and zodororov.sweeps are its public faces."""
