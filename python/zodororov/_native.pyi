from typing import Any, Dict, Tuple, Union

import numpy as np
import numpy.typing as npt

__version__: str
# (name, is_real, default, lowest, highest) of each tuning parameter, in SetQAV's order.
PARAMETERS: Tuple[Tuple[str, bool, Union[float, int], Union[float, int], Union[float, int]], ...]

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
    def params(self) -> Tuple[Union[float, int], ...]: ...
    def sizes(self) -> Dict[str, Union[float, int]]: ...
    def state(self) -> Dict[str, Any]: ...
    def restore(self, state: Dict[str, Any]) -> None: ...
    def update(self, time: int, value: float, use_filter: bool) -> int: ...
    def output(self, type: int, index: int) -> float: ...
    def data_file_op(self, mode: int, reset: int) -> int: ...
    def close(self) -> None: ...
    def update_many(
        self, times: npt.ArrayLike, values: npt.ArrayLike, use_filter: bool, allow_nonfinite: bool
    ) -> Tuple[npt.NDArray[np.int32], npt.NDArray[np.float64]]: ...
    @property
    def closed(self) -> bool: ...
    @property
    def horizon_count(self) -> int: ...
