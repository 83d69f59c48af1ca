"""Python tests run against the module of one build directory.

KESSOR_BUILD_DIR names it (it holds kessor, _xla_standin, xla_standin.py and
jax_ffi_standin.py for the interpreter running the tests); the run stops at once when it is not
set, names no such directory or the directory lacks them, and every test uses
the kessor of that directory, whose path the session header shows.
KESSOR_TEST_BACKEND says which backend the module was built for, and must
agree with the build directory's CMake cache where it has one: "cpu", where
the handlers run their device work on the CPU execution layer, or "cuda",
where this machine has no GPU driver and every call that reaches the runtime
fails.
"""

import importlib.machinery
import os
import pathlib
import sys

import pytest

BUILD = None  # the build directory under test, resolved
BACKEND = None  # "cpu" or "cuda"
_module = None


def _usage(message):
    raise pytest.UsageError(message)


def _cached_backend(build):
    cache = build / "CMakeCache.txt"
    if not cache.is_file():
        return None
    for line in cache.read_text(errors="replace").splitlines():
        if line.startswith("KESSOR_BACKEND:"):
            return line.split("=", 1)[1]
    return None


def _check_build_dir():
    """The build directory and backend under test, or a usage error that says
    what is wrong with them."""
    given = os.environ.get("KESSOR_BUILD_DIR")
    if not given:
        _usage("KESSOR_BUILD_DIR is not set: name the build directory whose module the tests "
               "check, e.g. KESSOR_BUILD_DIR=build/test-cpu (tools/run_tests makes it)")
    build = pathlib.Path(given).resolve()
    if not build.is_dir():
        _usage(f"KESSOR_BUILD_DIR={given} is not a directory")
    suffix = importlib.machinery.EXTENSION_SUFFIXES[0]
    wanted = [f"kessor{suffix}", f"_xla_standin{suffix}", "xla_standin.py", "jax_ffi_standin.py"]
    missing = [name for name in wanted if not (build / name).is_file()]
    if missing:
        _usage(f"KESSOR_BUILD_DIR={given} holds no {', '.join(missing)} (a build with "
               f"KESSOR_BUILD_TESTS=ON for Python {sys.version.split()[0]} has them)")
    cached = _cached_backend(build)
    backend = os.environ.get("KESSOR_TEST_BACKEND") or cached
    if backend not in ("cpu", "cuda"):
        _usage(f"KESSOR_BUILD_DIR={given} has no CMake cache naming its backend: set "
               "KESSOR_TEST_BACKEND to cpu or cuda")
    if cached and backend != cached:
        _usage(f"KESSOR_BUILD_DIR={given} is a build of the {cached} backend, not of "
               f"KESSOR_TEST_BACKEND={backend}")
    return build, backend


def _import_under_test(name, build):
    """Imports `name` and checks that it is the file of the build directory."""
    module = __import__(name)
    path = pathlib.Path(module.__file__).resolve()
    if path.parent != build:
        _usage(f"`import {name}` found {path}, not the one in KESSOR_BUILD_DIR={build}")
    return module


def pytest_configure(config):
    global BUILD, BACKEND, _module
    config.addinivalue_line("markers", "cpu_only: runs device work, so needs the cpu backend")
    BUILD, BACKEND = _check_build_dir()
    sys.path.insert(0, str(BUILD))
    _module = _import_under_test("kessor", BUILD)
    _import_under_test("xla_standin", BUILD)
    _import_under_test("_xla_standin", BUILD)


def pytest_report_header(config):
    return f"kessor under test: {_module.__file__} ({BACKEND} backend)"


def pytest_collection_modifyitems(config, items):
    if BACKEND == "cpu":
        return
    skip = pytest.mark.skip(reason="runs device work; this backend has no GPU here")
    for item in items:
        if "cpu_only" in item.keywords:
            item.add_marker(skip)


@pytest.fixture(scope="session")
def backend():
    return BACKEND


@pytest.fixture(scope="session")
def build_dir():
    return BUILD


@pytest.fixture(scope="session")
def kessor():
    return _module


@pytest.fixture(scope="session")
def xla():
    return _import_under_test("xla_standin", BUILD)
