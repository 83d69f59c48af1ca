"""tools/kernel_report.py when it cannot look: one line saying why, after the
failing tool's own error output, exit status 2 and no traceback."""

import importlib.metadata
import pathlib
import shutil
import subprocess
import sys

import pytest

from conftest import BACKEND

REPORT = pathlib.Path(__file__).resolve().parents[2] / "tools" / "kernel_report.py"


def run_report(*args, cwd=None, path="/usr/bin:/bin"):
    """The report run by this interpreter without its site packages (so that
    the pinned CUDA utilities are not found there) and with a PATH that lacks
    them too."""
    return subprocess.run([sys.executable, "-S", str(REPORT), *map(str, args)], cwd=cwd,
                          capture_output=True, text=True, env={"PATH": path})


def pinned_cuobjdump():
    files = importlib.metadata.distribution("nvidia-cuda-cuobjdump").files
    return next(pathlib.Path(file.locate()) for file in files if file.name == "cuobjdump")


def check_refusal(result, *reason):
    assert result.returncode == 2, result
    assert "Traceback" not in result.stderr
    last = result.stderr.splitlines()[-1]
    assert last.startswith("kernel_report: "), result.stderr
    for part in reason:
        assert part in last, last
    return result.stderr


def test_a_module_pattern_that_matches_nothing(tmp_path):
    # The shell passes an unmatched pattern on as it is.
    result = run_report("build/kessor*.so", cwd=tmp_path)
    check_refusal(result, "build/kessor*.so matches no file", "build/<wheel tag>/")


def test_two_module_files(tmp_path):
    for name in ("a", "b"):
        (tmp_path / name).mkdir()
        (tmp_path / name / "kessor.so").write_bytes(b"")
    result = run_report("*/kessor.so", cwd=tmp_path)
    check_refusal(result, "2 module files given, name one: a/kessor.so, b/kessor.so")


def test_cuobjdump_missing(tmp_path, kessor):
    result = run_report(kessor.__file__, "--tools", tmp_path)
    check_refusal(result, f"cuobjdump is in none of: --tools {tmp_path}, the package "
                  "nvidia-cuda-cuobjdump of", ", PATH (pip install the pinned")


@pytest.mark.skipif(BACKEND != "cuda", reason="the cpu backend's module has no device code")
def test_nvdisasm_missing(tmp_path, kessor):
    # A cuobjdump with no nvdisasm beside it, in the package or on PATH.
    shutil.copy2(pinned_cuobjdump(), tmp_path / "cuobjdump")
    result = run_report(kessor.__file__, "--quiet", "--tools", tmp_path)
    stderr = check_refusal(result, f"`cuobjdump -sass {kessor.__file__}` failed with exit "
                           "status 1; it runs nvdisasm, and nvdisasm is in none of: "
                           f"--tools {tmp_path}, the package nvidia-cuda-nvdisasm of")
    assert "Could not find executable file 'nvdisasm'" in stderr.splitlines()[0]
