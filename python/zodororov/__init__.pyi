import os
from typing import Any, Dict, List, NamedTuple, Optional, Tuple, Union

import numpy as np
import numpy.typing as npt

from zodororov_ctypes import StateFileError as StateFileError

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
MAX_HITS: int
EPSILON: float
NORM_SUM: int
NORM_EUCLIDEAN: int

class Outputs(NamedTuple):
    armed_up_sum: float
    armed_up_share: float
    armed_down_sum: float
    armed_down_share: float
    idle_up_sum: float
    idle_up_share: float
    idle_down_sum: float
    idle_down_share: float

class Model:
    value_unit: float
    horizon_count: int
    level_count: int
    pattern_length: int
    filter_window: int
    pattern_count: int
    state_file: Optional[str]
    def __init__(
        self,
        value_unit: float = ...,
        horizon_count: int = ...,
        level_count: int = ...,
        pattern_length: int = ...,
        filter_window: int = ...,
        state_dir: Optional[_Path] = ...,
        reset_on_load: bool = ...,
    ) -> None: ...
    def close(self) -> None: ...
    @property
    def closed(self) -> bool: ...
    def __enter__(self) -> "Model": ...
    def __exit__(self, *exc: Any) -> bool: ...
    def set_params(
        self,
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
    ) -> int: ...
    def update(self, time: int, value: float, use_filter: bool = ...) -> int: ...
    def update_many(
        self, times: npt.ArrayLike, values: npt.ArrayLike, use_filter: bool = ...
    ) -> _Results: ...
    def outputs(self, horizon: int) -> Outputs: ...
    def load(self, reset: bool = ...) -> bool: ...
    def save(self) -> None: ...

def replay(
    times: npt.ArrayLike,
    values: npt.ArrayLike,
    use_filter: bool = ...,
    params: Optional[Dict[str, Any]] = ...,
    **init: Any,
) -> _Results: ...
def replay_frame(
    df: Any,
    time: str = ...,
    value: str = ...,
    use_filter: bool = ...,
    params: Optional[Dict[str, Any]] = ...,
    model: Optional[Model] = ...,
    **init: Any,
) -> Any: ...
def column_names(horizon_count: int) -> List[str]: ...
def state_file_name(horizon_count: int, level_count: int, pattern_length: int) -> str: ...

# Evaluation and sweeps (zodororov.series, zodororov.evaluation, zodororov.sweeps).
class SeriesError(ValueError): ...
class SpaceError(ValueError): ...

def read_series(path: Any, columns: Optional[str] = ...) -> Tuple[npt.NDArray[np.int64], npt.NDArray[np.float64]]: ...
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
