"""Progressive evaluation: how well a model's signals call the moves of the
series it learns from.

The model learns over the whole series, one sample at a time; the score of
sample i uses only the outputs after the update with sample i. The outcome of
sample i at horizon h follows the model's own resolution rule: once more than
(h+1) x ResolveDelay minutes have passed since t_i, the first later sample j
with v_j - v_i > m is "up" and with v_i - v_j > m is "down", where
m = (h+1) x MoveStep x ValueUnit. A sample with no such j is unresolved and
not scored. Outcomes are judged on the raw series values.

    from zodororov.evaluation import evaluate_series
    rows = evaluate_series(times, values, value_unit=10, horizon_count=3,
                           resolve_delay=1440)
    print(format_table(rows))

Run `python3 -m zodororov.evaluation --help` (or `zodororov-eval`) for the
command line.
"""

import sys as _sys

from .tuning.cli import eval_main as main
from .tuning.report import format_table, nothing_resolved_warnings
from .tuning.runner import evaluate_series, run_model, scored_series
from .tuning.scoring import (COLUMNS, Records, Scored, evaluate, outcomes, record_metrics, scores,
                             window_bound, window_rows, window_samples)
from .tuning.settings import (EVALUATION, PARAMS, SETTINGS, SIZES, format_number,
                              normalise_settings, resolve_series)
from .tuning.table import refuse_aliases, write_csv

__all__ = [
    "COLUMNS",
    "SETTINGS",
    "SIZES",
    "PARAMS",
    "EVALUATION",
    "outcomes",
    "scores",
    "evaluate",
    "evaluate_series",
    "scored_series",
    "Scored",
    "Records",
    "record_metrics",
    "window_bound",
    "window_rows",
    "window_samples",
    "run_model",
    "normalise_settings",
    "resolve_series",
    "format_table",
    "format_number",
    "nothing_resolved_warnings",
    "refuse_aliases",
    "write_csv",
    "main",
]

if __name__ == "__main__":
    _sys.exit(main())
