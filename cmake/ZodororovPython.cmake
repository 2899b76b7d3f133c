# The Python interpreter of the extension module and of the Python tests: the
# first of `python3` on PATH and /usr/bin/python3 that can import NumPy and
# pybind11 (so a private interpreter on PATH that lacks them, e.g. a pyenv one,
# does not hide the system's), else whatever find_package finds. Set
# Python3_EXECUTABLE to choose another.
if(NOT DEFINED Python3_EXECUTABLE)
  find_program(ZODOROROV_PATH_PYTHON NAMES python3 NO_CACHE)
  foreach(python IN ITEMS "${ZODOROROV_PATH_PYTHON}" /usr/bin/python3)
    if(python AND EXISTS "${python}")
      execute_process(COMMAND "${python}" -c "import numpy, pybind11"
        RESULT_VARIABLE missing OUTPUT_QUIET ERROR_QUIET)
      if(missing EQUAL 0)
        set(Python3_EXECUTABLE "${python}" CACHE FILEPATH
          "Python 3 for the extension module and the Python tests")
        break()
      endif()
    endif()
  endforeach()
endif()
find_package(Python3 COMPONENTS Interpreter Development.Module)
