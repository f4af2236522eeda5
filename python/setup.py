"""The package's compiled core (slitbeam._slitbeam) is built by the project's
CMake, from the repository this folder is in, for the Python that runs this
(pip install ./python; see docs/python.md)."""

import os
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

SOURCE = Path(__file__).resolve().parent.parent


def _cache_value(build, name):
    """A value of the CMake cache in build, or None."""
    try:
        text = (build / "CMakeCache.txt").read_text()
    except OSError:
        return None
    for line in text.splitlines():
        if line.startswith(name + ":"):
            return line.split("=", 1)[1]
    return None


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build = Path(self.build_temp).resolve() / "cmake"
        package = build / "python"
        jobs = os.environ.get("SLITBEAM_BUILD_JOBS", "4")
        args = ["cmake", "-S", str(SOURCE), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
                "-DBUILD_TESTING=OFF", f"-DPython3_EXECUTABLE={sys.executable}",
                f"-DSLITBEAM_PYTHON_DIR={package}"]
        # pybind11's CMake files from the pybind11 this interpreter imports
        # (the build requirement pip installed), else CMake's own search.
        try:
            import pybind11
            args.append(f"-Dpybind11_DIR={pybind11.get_cmake_dir()}")
        except ImportError:
            pass
        subprocess.run(args, check=True)
        built_python = _cache_value(build, "SLITBEAM_WITH_PYTHON")
        if built_python != "ON":
            sys.exit(f"slitbeam: CMake found no pybind11 or no Python headers for {sys.executable}: "
                     "install pybind11 for it (pip install pybind11) and its headers "
                     "(Debian: python3-dev)")
        subprocess.run(["cmake", "--build", str(build), "--target", "slitbeam_python_core",
                        "-j", jobs], check=True)
        built = [p for p in (package / "slitbeam").iterdir() if p.name.startswith("_slitbeam.")]
        if len(built) != 1:
            sys.exit(f"the build made {len(built)} cores of the module in {package / 'slitbeam'}")
        target = Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built[0], target)


setup(ext_modules=[Extension("slitbeam._slitbeam", sources=[])], cmdclass={"build_ext": CMakeBuild})
