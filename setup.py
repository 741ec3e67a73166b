"""Builds the Python package zuv for pip (`pip install --no-build-isolation .`, docs/python.md).

The extension zuv._zuv is compiled from this checkout's sources (python/src, and health/ for
zuv-feed's health rules, which no library installs) and linked against the device library that is
installed: libzuv found through pkg-config's `zuv` (the libzuv-dev package, or a `cmake --install`
with PKG_CONFIG_PATH pointing into its prefix). The device library stays the system's, shared with
zuv-cli and zuv-feed, as the CMake build links it. A library outside the dynamic linker's own
folders is found through an RPATH to its folder. CMake builds and installs the same package
(python/CMakeLists.txt); this file is only for pip.
"""

import os
import re
import shlex
import subprocess
import sysconfig
from pathlib import Path

from setuptools import Extension, setup

ROOT = Path(__file__).resolve().parent


def project_version():
    """The project's one version, from CMakeLists.txt's project()."""
    match = re.search(r"project\(zuv_cli VERSION (\d+\.\d+\.\d+)", (ROOT / "CMakeLists.txt").read_text())
    if not match:
        raise SystemExit("setup.py: no version in CMakeLists.txt's project()")
    return match.group(1)


def pkg_config(*arguments):
    try:
        done = subprocess.run(["pkg-config", *arguments, "zuv"], capture_output=True, text=True, check=False)
    except FileNotFoundError:
        raise SystemExit("setup.py: pkg-config is missing (apt install pkg-config)") from None
    if done.returncode != 0:
        raise SystemExit("setup.py: pkg-config finds no device library `zuv`: install libzuv-dev, or install "
                         "the project with cmake --install and point PKG_CONFIG_PATH at PREFIX/lib/<multiarch>/"
                         f"pkgconfig ({done.stderr.strip()})")
    return done.stdout.strip()


def device_library(version):
    """Compiler and linker arguments for the installed libzuv, of the same major version as the
    header zuv.h this checkout compiles against."""
    installed = pkg_config("--modversion")
    if installed.split(".")[0] != version.split(".")[0]:
        raise SystemExit(f"setup.py: the installed device library is version {installed}, this checkout's "
                         f"header is {version}: their major versions differ")
    cflags = shlex.split(pkg_config("--cflags"))
    libs = shlex.split(pkg_config("--libs"))
    libdir = pkg_config("--variable=libdir")
    multiarch = sysconfig.get_config_var("MULTIARCH") or ""
    system = {"/lib", "/usr/lib"} | ({f"/lib/{multiarch}", f"/usr/lib/{multiarch}"} if multiarch else set())
    rpath = [] if os.path.normpath(libdir) in system else [libdir]
    return cflags, libs, rpath


VERSION = project_version()
cflags, libs, rpath = device_library(VERSION)
sources = sorted(str(path.relative_to(ROOT)) for folder in ("python/src", "health") for path in (ROOT / folder).glob("*.cpp"))

extension = Extension(
    "zuv._zuv",
    sources=sources,
    include_dirs=[str(ROOT)],
    language="c++",
    # As the CMake build compiles them: C++20, hidden symbols, its warnings and hardening.
    extra_compile_args=["-std=c++20", "-fvisibility=hidden", "-fvisibility-inlines-hidden", "-fstack-protector-strong",
                        "-U_FORTIFY_SOURCE", "-D_FORTIFY_SOURCE=2", "-Wall", "-Wextra", "-Wpedantic", "-Wshadow",
                        "-Wconversion", *cflags],
    extra_link_args=["-Wl,-z,relro", "-Wl,-z,now", *libs],
    runtime_library_dirs=rpath,
)

setup(
    version=VERSION,
    packages=["zuv"],
    package_dir={"": "python"},
    package_data={"zuv": ["py.typed", "_zuv.pyi"]},
    ext_modules=[extension],
    # setuptools' own build folders, apart from CMake's build/.
    options={"build": {"build_base": "build-python"}, "egg_info": {"egg_base": "build-python"},
             "build_ext": {"parallel": 2}},
)
