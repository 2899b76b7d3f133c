import os
import sys
from typing import Any, Dict, Iterator, List, NamedTuple, Optional, Sequence, Tuple, Type, Union

import numpy as np
import numpy.typing as npt
import pandas as pd  # type: ignore[import]  # (pandas ships no types of its own)

from zodororov_ctypes import StateFileError as StateFileError
from zodororov_ctypes import StateFileWarning as StateFileWarning
from zodororov_ctypes import StateOutcome as StateOutcome

if sys.version_info >= (3, 11):
    from typing import TypedDict
else:
    from typing_extensions import TypedDict

__version__: str

_Path = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
_Results = Tuple[npt.NDArray[np.int32], npt.NDArray[np.float64]]

OUTPUT_NAMES: Tuple[str, ...]
OUTPUT_COUNT: int
ARMED_UP_SUM: int
ARMED_UP_SHARE: int
ARMED_DOWN_SUM: int
ARMED_DOWN_SHARE: int
IDLE_UP_SUM: int
IDLE_UP_SHARE: int
IDLE_DOWN_SUM: int
IDLE_DOWN_SHARE: int
NOT_READY: int
NO_PARAMS: int
OUT_NO_PARAMS: float
OUT_TYPE_LOW: float
OUT_TYPE_HIGH: float
OUT_INDEX_LOW: float
OUT_INDEX_HIGH: float
FILE_OK: int
FILE_NOT_READY: int
FILE_NOT_PERSISTENT: int
FILE_LOAD_FAILED: int
FILE_SAVE_FAILED: int
MODE_LOAD: int
MODE_SAVE: int
MAX_HORIZONS: int
MIN_LEVELS: int
MAX_LEVELS: int
MIN_PATTERN_LENGTH: int
MAX_PATTERN_LENGTH: int
MIN_FILTER_WINDOW: int
MAX_FILTER_WINDOW: int
MAX_HITS: int
EPSILON: float
NORM_SUM: int
NORM_EUCLIDEAN: int

class Outputs(NamedTuple):
    """The outputs of one horizon, in output-type order."""

    armed_up_sum: float
    armed_up_share: float
    armed_down_sum: float
    armed_down_share: float
    idle_up_sum: float
    idle_up_share: float
    idle_down_sum: float
    idle_down_share: float

class Parameter(NamedTuple):
    name: str
    type: Type[Union[float, int]]
    default: Union[float, int]
    lowest: Union[float, int]
    highest: Union[float, int]

class _Params(TypedDict, total=False):
    """The tuning parameters by name."""

    prob_threshold: float
    level_step: float
    level_offset: float
    arm_delay: float
    resolve_delay: float
    score_decay: float
    signal_decay: float
    move_step: int
    min_hits: int
    norm_mode: int
    decay_idle: int

def parameters() -> Tuple[Parameter, ...]: ...

class Model:
    state_file: Optional[str]
    load_outcome: Optional[StateOutcome]
    def __init__(
        self,
        value_unit: float = ...,
        *,
        horizon_count: int = ...,
        level_count: int = ...,
        pattern_length: int = ...,
        filter_window: int = ...,
        state_dir: Optional[_Path] = ...,
        reset_on_load: bool = ...,
        prob_threshold: float = ...,
        level_step: float = ...,
        level_offset: float = ...,
        arm_delay: float = ...,
        resolve_delay: float = ...,
        score_decay: float = ...,
        signal_decay: float = ...,
        move_step: int = ...,
        min_hits: int = ...,
        norm_mode: int = ...,
        decay_idle: int = ...,
    ) -> None: ...
    @property
    def value_unit(self) -> float: ...
    @property
    def horizon_count(self) -> int: ...
    @property
    def level_count(self) -> int: ...
    @property
    def pattern_length(self) -> int: ...
    @property
    def filter_window(self) -> int: ...
    @property
    def pattern_count(self) -> int: ...
    def close(self) -> None: ...
    @property
    def closed(self) -> bool: ...
    def __enter__(self) -> "Model": ...
    def __exit__(self, *exc: Any) -> bool: ...
    # The parameters by name, so that a type checker catches a misspelt one
    # without options of its own.
    def set_params(
        self,
        *,
        prob_threshold: float = ...,
        level_step: float = ...,
        level_offset: float = ...,
        arm_delay: float = ...,
        resolve_delay: float = ...,
        score_decay: float = ...,
        signal_decay: float = ...,
        move_step: int = ...,
        min_hits: int = ...,
        norm_mode: int = ...,
        decay_idle: int = ...,
        value_unit: float = ...,
        horizon_count: int = ...,
        level_count: int = ...,
        pattern_length: int = ...,
        filter_window: int = ...,
        state_dir: Optional[_Path] = ...,
        reset_on_load: bool = ...,
    ) -> "Model": ...
    def get_params(self, deep: bool = ...) -> Dict[str, Any]: ...
    def update(
        self, time: float, value: float, use_filter: bool = ..., allow_nonfinite: bool = ...
    ) -> int: ...
    def update_many(
        self,
        times: npt.ArrayLike,
        values: npt.ArrayLike,
        use_filter: bool = ...,
        allow_nonfinite: bool = ...,
        outputs: Optional[Sequence[int]] = ...,
        score: Any = ...,
    ) -> Tuple[npt.NDArray[np.int32], Optional[npt.NDArray[np.float64]]]: ...
    def outputs(self, horizon: int) -> Outputs: ...
    def load(self, reset: bool = ...) -> StateOutcome: ...
    def save(self) -> StateOutcome: ...

def replay(
    times: npt.ArrayLike,
    values: npt.ArrayLike,
    use_filter: bool = ...,
    params: Optional[_Params] = ...,
    allow_nonfinite: bool = ...,
    **init: Any,
) -> _Results: ...
def replay_frame(
    df: pd.DataFrame,
    time: Optional[str] = ...,
    value: str = ...,
    use_filter: bool = ...,
    params: Optional[_Params] = ...,
    model: Optional[Model] = ...,
    allow_nonfinite: bool = ...,
    **init: Any,
) -> pd.DataFrame: ...
def column_names(horizon_count: int) -> List[str]: ...
def state_file_name(horizon_count: int, level_count: int, pattern_length: int) -> str: ...

# Evaluation and sweeps (zodororov.series, zodororov.evaluation, zodororov.sweeps).
class SeriesError(ValueError): ...
class SeriesWarning(UserWarning): ...
class SpaceError(ValueError): ...

def read_series(
    path: Any, columns: Optional[str] = ..., increasing: bool = ...
) -> Tuple[npt.NDArray[np.int64], npt.NDArray[np.float64]]: ...
def evaluate(
    times: npt.ArrayLike,
    values: npt.ArrayLike,
    outputs: npt.ArrayLike,
    value_unit: float,
    move_step: int = ...,
    resolve_delay: float = ...,
    learn_fraction: float = ...,
    signal: str = ...,
    known_outcomes: Any = ...,
    score_from: Any = ...,
    score_to: Any = ...,
    intervals: bool = ...,
    seed: int = ...,
) -> List[Dict[str, Any]]: ...
def evaluate_series(
    times: npt.ArrayLike,
    values: npt.ArrayLike,
    settings: Optional[Dict[str, Any]] = ...,
    outcome_cache: Optional[Dict[Any, Any]] = ...,
    score_from: Any = ...,
    score_to: Any = ...,
    **overrides: Any,
) -> List[Dict[str, Any]]: ...
def sweep(
    space: Any,
    out: Any,
    workers: Optional[int] = ...,
    local_cluster: Optional[int] = ...,
    scheduler: Optional[str] = ...,
    rank_by: str = ...,
    progress: Any = ...,
    log: Any = ...,
    min_calls: int = ...,
    walk_forward: Optional[int] = ...,
    null: int = ...,
    max_tasks: int = ...,
    connect_timeout: float = ...,
) -> List[Dict[str, str]]: ...

# Following a growing series (zodororov.live).
class FollowWarning(UserWarning): ...

class FollowSample(NamedTuple):
    time: int
    value: float
    result: int
    outputs: Tuple[Outputs, ...]

def follow(
    source: Any,
    model: Model,
    *,
    use_filter: bool = ...,
    checkpoint_every: Optional[int] = ...,
    checkpoint_seconds: Optional[float] = ...,
    columns: Optional[str] = ...,
    poll: float = ...,
    idle_timeout: Optional[float] = ...,
    from_start: bool = ...,
    resume_after: Optional[int] = ...,
) -> Iterator[FollowSample]: ...
