import platform

import pytest

import quorvel

PYPY = platform.python_implementation() == "PyPy"


@pytest.fixture
def engine():
    return quorvel.Engine()


@pytest.fixture
def bare():
    return quorvel.Engine.bare()
