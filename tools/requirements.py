"""Prints the pinned requirements of pyproject.toml, one per line.

usage: requirements.py [GROUP...]   (build and test when no group is named)

build is the build system's requirements; every other group is one of the
project's optional dependencies (test, cuda13-5, cccl2-8).
"""

import pathlib
import sys
import tomllib

project = tomllib.loads((pathlib.Path(__file__).parents[1] / "pyproject.toml").read_text())
groups = sys.argv[1:] or ["build", "test"]
for group in groups:
    if group == "build":
        requirements = project["build-system"]["requires"]
    else:
        requirements = project["project"]["optional-dependencies"][group]
    for requirement in requirements:
        print(requirement)
