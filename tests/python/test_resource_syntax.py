"""Every Python resource runs on targets with Python 3.8."""

import ast
import os

import pytest

RESOURCES = os.environ.get(
    "QUVELA_RESOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "resources")
)


def python_resources():
    found = []
    for directory, dirnames, filenames in os.walk(RESOURCES):
        dirnames[:] = [d for d in dirnames if d != "__pycache__"]
        for name in filenames:
            if name.endswith(".py"):
                found.append(os.path.relpath(os.path.join(directory, name), RESOURCES))
    return sorted(found)


@pytest.mark.parametrize("relative", python_resources())
def test_parses_as_python_3_8(relative):
    with open(os.path.join(RESOURCES, relative), encoding="utf-8") as handle:
        source = handle.read()
    ast.parse(source, filename=relative, feature_version=(3, 8))
