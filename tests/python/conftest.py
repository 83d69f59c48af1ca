"""Python tests run against the module of one build directory.

KESSOR_BUILD_DIR names it (it holds kessor, _xla_standin and xla_standin.py);
KESSOR_TEST_BACKEND says which backend it was built for: "cpu", where the
handlers run their device work on the CPU execution layer, or "cuda", where
this machine has no GPU driver and every call that reaches the runtime fails.
"""

import os
import pathlib
import sys

import pytest

_build = pathlib.Path(os.environ.get("KESSOR_BUILD_DIR", "build/cpu")).resolve()
sys.path.insert(0, str(_build))
BACKEND = os.environ.get("KESSOR_TEST_BACKEND", "cpu")


def pytest_configure(config):
    config.addinivalue_line("markers", "cpu_only: runs device work, so needs the cpu backend")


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
def kessor():
    import kessor as module

    return module


@pytest.fixture(scope="session")
def xla():
    import xla_standin

    return xla_standin
