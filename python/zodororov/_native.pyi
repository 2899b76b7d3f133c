from typing import Tuple

import numpy as np
import numpy.typing as npt

__version__: str

class NativeModel:
    def __init__(
        self,
        value_unit: float,
        horizon_count: int,
        level_count: int,
        pattern_length: int,
        reset_on_load: int,
        filter_window: int,
        persist: int,
        state_dir: str,
    ) -> None: ...
    def set_params(
        self,
        prob_threshold: float,
        level_step: float,
        level_offset: float,
        arm_delay: float,
        resolve_delay: float,
        score_decay: float,
        signal_decay: float,
        move_step: int,
        min_hits: int,
        norm_mode: int,
        decay_idle: int,
    ) -> int: ...
    def update(self, time: int, value: float, use_filter: bool) -> int: ...
    def output(self, type: int, index: int) -> float: ...
    def data_file_op(self, mode: int, reset: int) -> int: ...
    def close(self) -> None: ...
    def update_many(
        self, times: npt.ArrayLike, values: npt.ArrayLike, use_filter: bool
    ) -> Tuple[npt.NDArray[np.int32], npt.NDArray[np.float64]]: ...
    @property
    def closed(self) -> bool: ...
    @property
    def horizon_count(self) -> int: ...
