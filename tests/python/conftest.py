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


def canon(v):
    """v with every object's exact type and every dict's order made plain,
    so that == also tells True from 1, 1 from 1.0 and one order from
    another."""
    t = type(v)
    if t is dict:
        return ("dict", [(canon(k), canon(x)) for k, x in v.items()])
    if t is list:
        return ("list", [canon(x) for x in v])
    if t is frozenset:
        return ("frozenset", sorted(repr(canon(x)) for x in v))
    if t is quorvel.Keyword:
        return ("Keyword", v.name, hash(v))
    return (t.__name__, repr(v))
