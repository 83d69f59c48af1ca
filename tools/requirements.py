"""Prints the pinned requirements of pyproject.toml, one per line.

usage: requirements.py [build] [test]   (both when no group is named)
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
