"""A Python host through ctypes, with nothing but the standard library.

    py -3 ctypes_host.py x64\\ZODOROROV.dll     (64-bit Python on Windows)
    py -3-32 ctypes_host.py x86\\ZODOROROV.dll  (32-bit Python on Windows)
    python3 ctypes_host.py lib/libzodororov.so.1

The bitness of the interpreter and of the DLL must match. For NumPy arrays
and speed, use the zodororov Python package instead.
"""

import ctypes
import sys

VALUES = [100, 101, 103, 102, 104, 107, 105, 104, 106, 109]
OUTPUT_COUNT = 8
MODE_SAVE = 2


def load(path):
    # WinDLL calls with stdcall, the convention of the 32-bit DLL (on 64-bit
    # Windows there is only one convention); CDLL everywhere else.
    loader = ctypes.WinDLL if sys.platform == "win32" else ctypes.CDLL
    lib = loader(path)
    i32, f64, handle = ctypes.c_int32, ctypes.c_double, ctypes.c_void_p
    signatures = {
        "Init": (handle, [f64, i32, i32, i32, i32, i32, i32, ctypes.c_char_p]),
        "DeInit": (None, [handle]),
        "SetQAV": (i32, [handle] + [f64] * 7 + [i32] * 4),
        "Update": (i32, [handle, i32, f64, i32]),
        "GetOutputs": (f64, [handle, i32, i32]),
        "DataFileOp": (i32, [handle, i32, i32]),
    }
    for name, (restype, argtypes) in signatures.items():
        function = getattr(lib, name)
        function.restype = restype
        function.argtypes = argtypes
    return lib


def main(path):
    lib = load(path)
    # ValueUnit 1, 2 horizons, 4 levels, patterns of length 3, no reset,
    # median window 3, no state file.
    model = lib.Init(1.0, 2, 4, 3, 0, 3, 0, None)
    if not model:
        raise MemoryError("Init")
    try:
        # ProbThreshold, LevelStep, LevelOffset, ArmDelay, ResolveDelay
        # (minutes), ScoreDecay, SignalDecay, MoveStep, MinHits, NormMode,
        # DecayIdle
        print("patterns: %d" % lib.SetQAV(model, 0.5, 1.0, 0.5, 0, 0, 2.0, 2.0, 1, 1, 0, 0))
        for i, value in enumerate(VALUES):
            print("update %d: %d" % (i, lib.Update(model, 60 * (i + 1), value, 0)))
        for output_type in range(OUTPUT_COUNT):
            print("output %d: %.17g" % (output_type, lib.GetOutputs(model, output_type, 0)))
        # 0, as for a save that ran: this instance has no state file.
        print("no state file: %d" % lib.DataFileOp(model, MODE_SAVE, 0))
    finally:
        lib.DeInit(model)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: ctypes_host.py PATH-OF-THE-LIBRARY")
    main(sys.argv[1])
