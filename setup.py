"""pip install . builds the package zodororov with the project's own CMake
build, so the extension module gets exactly the compiler flags of the library
(no fast-math, no contraction, SSE2 on 32-bit x86). On Debian, into a virtual
environment that sees the system's packages, offline:

    python3 -m venv --system-site-packages .venv
    .venv/bin/pip install --no-build-isolation .

(uses the setuptools and pybind11 already installed; build isolation would
try to download them). The shared library, the replay tool, the plot script
and the header come along inside the package, in zodororov/_install, laid out
as cmake --install lays out a prefix: pip installs the commands
zodororov-replay, zodororov-plot-replay, zodororov-eval and zodororov-sweep,
and zodororov_ctypes finds the library and the header there."""

import glob
import os
import re
import shutil
import subprocess
import sys
import sysconfig

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = os.path.dirname(os.path.abspath(__file__))


def has_wheel_tooling():
    """Whether this interpreter can make a wheel: setuptools 70.1 and later
    carry bdist_wheel, older ones need the wheel package."""
    try:
        import setuptools.command.bdist_wheel  # noqa: F401
        return True
    except ImportError:
        pass
    try:
        import wheel.bdist_wheel  # noqa: F401
        return True
    except ImportError:
        return False


# Said plainly, before setuptools answers "invalid command 'bdist_wheel'".
if "bdist_wheel" in sys.argv and not has_wheel_tooling():
    sys.exit("zodororov: making a wheel needs the package 'wheel' (or setuptools 70.1 or later) "
             "in the interpreter pip runs in, %s, which has neither. On Debian: "
             "apt-get install python3-wheel and make the virtual environment with "
             "/usr/bin/python3 -m venv --system-site-packages (see README.md); "
             "elsewhere: pip install wheel." % sys.executable)


def project_version():
    """The version set once, in project(VERSION) of CMakeLists.txt."""
    with open(os.path.join(HERE, "CMakeLists.txt")) as f:
        return re.search(r"project\(zodororov\s+VERSION\s+([0-9.]+)", f.read()).group(1)


class CMakeBuild(build_ext):
    """Builds zodororov._native through CMake and copies it into place."""

    def build_extension(self, ext):
        build = os.path.abspath(os.path.join(self.build_temp, "cmake"))
        args = [
            "cmake", "-S", HERE, "-B", build,
            "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
            "-DPython3_EXECUTABLE=" + sys.executable,
            "-DZODOROROV_BUILD_TESTS=OFF",
            "-DZODOROROV_BUILD_TOOLS=ON",
            "-DCMAKE_INSTALL_LIBDIR=lib",
        ]
        if shutil.which("ninja") and not os.path.exists(os.path.join(build, "CMakeCache.txt")):
            args.append("-GNinja")
        try:
            import pybind11

            args.append("-Dpybind11_DIR=" + pybind11.get_cmake_dir())
        except ImportError:
            pass  # CMake may still find pybind11-dev's config
        subprocess.check_call(args)
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(min(8, os.cpu_count() or 1))
        # (The static library only because the development component,
        # which holds the header, installs it too.)
        targets = ["zodororov_native", "zodororov", "zodororov-replay"]
        if os.name != "nt":
            targets.append("zodororov_static")
        subprocess.check_call(["cmake", "--build", build, "--target", *targets,
                               "--parallel", jobs])
        suffix = sysconfig.get_config_var("EXT_SUFFIX")
        built = glob.glob(os.path.join(build, "python", "site", "zodororov", "_native" + suffix))
        if len(built) != 1:
            raise RuntimeError("the CMake build made no extension module: %r" % built)
        target = self.get_ext_fullpath(ext.name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copyfile(built[0], target)
        self.bundle_tools(build, os.path.join(os.path.dirname(target), "_install"))

    def bundle_tools(self, build, bundle):
        """What cmake --install puts into a prefix outside the Python package
        (the library, the header, the replay tool and the plot script: its
        components runtime, development and tools), copied into the package."""
        prefix = os.path.join(build, "prefix")
        shutil.rmtree(prefix, ignore_errors=True)
        for component in ("runtime", "development", "tools"):
            subprocess.check_call(["cmake", "--install", build, "--prefix", prefix,
                                   "--component", component])
        shutil.rmtree(bundle, ignore_errors=True)
        # The library is bundled for the ctypes module, under the name it is
        # loaded by (libzodororov.so.<major>); a wheel holds no symbolic
        # links, so that name is a copy of the file. The tool links the core.
        for pattern in ("bin/zodororov-replay", "bin/zodororov-plot-replay", "include/zodororov.h",
                        "lib/libzodororov.so.[0-9]", "lib/libzodororov.[0-9].dylib"):
            for path in glob.glob(os.path.join(prefix, pattern)):
                dest = os.path.join(bundle, os.path.relpath(path, prefix))
                os.makedirs(os.path.dirname(dest), exist_ok=True)
                shutil.copy2(path, dest)


setup(
    version=project_version(),
    package_dir={"": "python"},
    packages=["zodororov", "zodororov.tuning"],
    py_modules=["zodororov_ctypes"],
    package_data={"zodororov": ["*.pyi", "py.typed"]},
    ext_modules=[Extension("zodororov._native", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    zip_safe=False,
)
