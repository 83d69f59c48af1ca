"""The default GPU architectures the build chooses from a toolkit's
`nvcc --list-gpu-code`, in that toolkit's spelling (cmake/cuda_architectures.cmake)."""

import pathlib
import shutil
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]

# The codes `nvcc --list-gpu-code` prints (one a line) for four toolkits.
CUDA_12_8 = "sm_50 sm_52 sm_53 sm_60 sm_61 sm_62 sm_70 sm_72 sm_75 sm_80 sm_86 sm_87 sm_89 sm_90 " \
            "sm_100 sm_101 sm_120"
CUDA_12_9 = "sm_50 sm_52 sm_53 sm_60 sm_61 sm_62 sm_70 sm_72 sm_75 sm_80 sm_86 sm_87 sm_89 sm_90 " \
            "sm_100 sm_101 sm_103 sm_120 sm_121"
CUDA_13_0 = "sm_75 sm_80 sm_86 sm_87 sm_88 sm_89 sm_90 sm_100 sm_110 sm_103 sm_120 sm_121"
CUDA_13_5 = "sm_75 sm_80 sm_86 sm_87 sm_88 sm_89 sm_90 sm_100 sm_110 sm_103 sm_120 sm_121 sm_107"


def real(*codes):
    return [f"{code}-real" for code in codes] + ["120-virtual"]


CASES = {
    # 10.1 is sm_101 up to CUDA 12.9 ...
    "cuda_12_9": (CUDA_12_9, real(50, 52, 53, 60, 61, 62, 70, 72, 75, 80, 86, 87, 89, 90, 100, 101,
                                  103, 120, 121)),
    "cuda_12_8": (CUDA_12_8, real(50, 52, 53, 60, 61, 62, 70, 72, 75, 80, 86, 87, 89, 90, 100, 101,
                                  120)),
    # ... and sm_110 from CUDA 13.0 on, which also drops 5.0 to 7.2; 8.8 is not
    # one of kessor's.
    "cuda_13_0": (CUDA_13_0, real(75, 80, 86, 87, 89, 90, 100, 110, 103, 120, 121)),
    # 13.5 adds 10.7, which is not one of kessor's either.
    "cuda_13_5": (CUDA_13_5, real(75, 80, 86, 87, 89, 90, 100, 110, 103, 120, 121)),
    # A longer code is no match.
    "longer_codes": ("sm_1000 sm_75 sm_101a", real(75)),
}


def architectures(gpu_codes, tmp_path):
    script = tmp_path / "architectures.cmake"
    script.write_text(
        f'include("{ROOT / "cmake" / "cuda_architectures.cmake"}")\n'
        'kessor_cuda_architectures("${CODES}" result)\n'
        'message("${result}")\n')
    run = subprocess.run([shutil.which("cmake"), f"-DCODES={gpu_codes}", "-P", str(script)],
                         capture_output=True, text=True, check=True)
    return run.stderr.strip().split(";")


@pytest.mark.skipif(shutil.which("cmake") is None, reason="needs cmake")
@pytest.mark.parametrize("name", CASES)
def test_architectures_in_the_toolkits_spelling(tmp_path, name):
    listed, expected = CASES[name]
    assert architectures(listed.replace(" ", "\n"), tmp_path) == expected
    # The same codes on one line, separated by blanks.
    assert architectures(listed, tmp_path) == expected
