"""Configuring kessor without a CUDA compiler: the default build, the cuda
backend, stops at once with one message that says what was looked for, how
to point the build at the toolkit and how to build the cpu backend on
purpose; the cpu backend, asked for, configures.

The configure runs in an environment in which no CUDA compiler can be found:
CUDACXX and CUDA_PATH unset, every folder that holds an nvcc taken off PATH,
and the toolkit's standard place, where the configure looks beyond PATH,
ignored by CMake itself (CMAKE_IGNORE_PATH). Nothing of the system is hidden,
so the test runs the same for any user; a configure that stops this way
takes a second or so.
"""

import os
import pathlib
import re
import shutil
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
README = ROOT / "README.md"
STANDARD_PLACE = "/usr/local/cuda/bin"
TOOLS = {name: shutil.which(name) for name in ("cmake", "ninja", "c++")}

pytestmark = pytest.mark.skipif(None in TOOLS.values(),
                                reason="needs cmake, ninja and a C++ compiler on PATH")


def no_cuda_environment():
    env = {name: value for name, value in os.environ.items()
           if name not in ("CUDACXX", "CUDA_PATH", "CUDAToolkit_ROOT", "CUDAARCHS")}
    env["PATH"] = os.pathsep.join(
        folder for folder in env.get("PATH", "").split(os.pathsep)
        if folder and not os.access(os.path.join(folder, "nvcc"), os.X_OK))
    return env


def configure(build, *options, env=None):
    """Configures the source tree into `build` with the given options, where no
    CUDA compiler can be found; returns the exit status and all the output,
    with CMake's line breaks and indentation folded into single spaces."""
    run = subprocess.run(
        [TOOLS["cmake"], "-S", str(ROOT), "-B", str(build), "-G", "Ninja",
         f"-DCMAKE_MAKE_PROGRAM={TOOLS['ninja']}", f"-DCMAKE_CXX_COMPILER={TOOLS['c++']}",
         f"-DCMAKE_IGNORE_PATH={STANDARD_PLACE}", *options],
        env=env or no_cuda_environment(), capture_output=True, text=True, timeout=120)
    return run.returncode, re.sub(r"\s+", " ", run.stdout + run.stderr)


@pytest.mark.parametrize("options", [(), ("-DKESSOR_BACKEND=cuda",)], ids=["default", "cuda"])
def test_without_a_cuda_compiler_the_cuda_backend_stops_with_one_message(tmp_path, options):
    status, output = configure(tmp_path, *options)
    assert status != 0
    assert output.count("CMake Error") == 1, output
    assert ("kessor: no CUDA compiler found. The default build is the cuda backend, the one JAX "
            "can call on a GPU, and it needs nvcc from the CUDA toolkit. Looked for nvcc in the "
            "folders of PATH and in /usr/local/cuda/bin (CUDA_PATH is not set), with neither "
            "CMAKE_CUDA_COMPILER nor the environment variable CUDACXX set.") in output
    assert "CUDACXX=/path/to/cuda/bin/nvcc pip install ." in output
    assert "export PATH=/path/to/cuda/bin:$PATH (the toolkit's bin folder)" in output
    assert "pip install . -Ccmake.define.KESSOR_BACKEND=cpu" in output
    assert "cmake -DKESSOR_BACKEND=cpu" in output
    # It stops before anything else is looked for.
    assert "Python" not in output and "nanobind" not in output
    # The README quotes the message where a user installs.
    install = README.read_text().split("\n## Install\n", 1)[1].split("\n## ", 1)[0]
    assert "kessor: no CUDA compiler found." in install


def test_the_message_names_a_cuda_compiler_that_is_not_there(tmp_path):
    env = no_cuda_environment()
    env["CUDACXX"] = str(tmp_path / "no-toolkit" / "nvcc")
    status, output = configure(tmp_path / "build", env=env)
    assert status != 0
    assert (f"Looked for the environment variable CUDACXX={env['CUDACXX']}, which names no file."
            in output)
    assert "pip install . -Ccmake.define.KESSOR_BACKEND=cpu" in output


@pytest.mark.parametrize("backend", ["cpu", "auto"])
def test_the_cpu_backend_configures_without_a_cuda_compiler(tmp_path, backend):
    """Asked for, or by "auto" where no CUDA compiler is found."""
    try:
        import jaxlib  # noqa: F401  (its XLA headers)
    except ImportError:
        pytest.skip("no jaxlib for this interpreter, whose XLA headers the configure takes")
    status, output = configure(tmp_path, f"-DKESSOR_BACKEND={backend}",
                               f"-DPython_EXECUTABLE={sys.executable}")
    assert status == 0, output
    assert "kessor backend: cpu" in output
    if backend == "cpu":
        assert "CUDA" not in output
    else:
        assert "KESSOR_BACKEND=auto builds the cpu backend" in output
