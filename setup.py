"""Builds the extensions with the project's CMake build (Release, without tests) and puts
them beside the quillet package, with their type stubs as stub-only packages (PEP 561)."""
import os
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = Path(__file__).resolve().parent
MODULES = ["_quillet", "_quillet_io", "_quillet_find"]


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build_dir = Path(self.build_temp).resolve() / "cmake"
        subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build_dir), "-DCMAKE_BUILD_TYPE=Release",
                        "-DQUILLET_TESTS=OFF", f"-DPython_EXECUTABLE={sys.executable}"], check=True)
        subprocess.run(["cmake", "--build", str(build_dir), "--target", ext.name, "-j", str(os.cpu_count() or 1)],
                       check=True)
        built = next((build_dir / "python").glob(ext.name + ".*.so"))
        target = Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(built, target)
        stubs = target.parent / (ext.name + "-stubs")
        stubs.mkdir(exist_ok=True)
        shutil.copy2(ROOT / "python" / (ext.name + ".pyi"), stubs / "__init__.pyi")


setup(ext_modules=[Extension(name, sources=[]) for name in MODULES], cmdclass={"build_ext": CMakeBuild})
