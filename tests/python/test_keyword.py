"""The Keyword class: construction, attribute, string forms, comparison and
a hash that is the same in every run."""
import sys

import pytest

from quorvel import Keyword
from siphash13 import siphash13


def host_hash(h64):
    bits = sys.hash_info.width
    h = h64 & ((1 << bits) - 1)
    if h >= 1 << (bits - 1):
        h -= 1 << bits
    return -2 if h == -1 else h


def test_construction_and_name():
    assert Keyword("a").name == "a"
    assert Keyword(name=":k").name == ":k"
    assert Keyword("").name == ""
    k = Keyword("a")
    with pytest.raises(AttributeError):
        k.name = "b"
    for bad in [(), ("a", "b"), (1,), (b"a",)]:
        with pytest.raises(TypeError):
            Keyword(*bad)
    with pytest.raises(TypeError):
        Keyword(nom="a")


def test_string_forms():
    assert str(Keyword(":k")) == ":k"
    assert str(Keyword("k")) == "k"
    assert repr(Keyword('a"b')) == 'Keyword("a"b")'
    assert repr(Keyword("é")) == 'Keyword("é")'


def test_comparison():
    a, b = Keyword("a"), Keyword("a")
    assert a == b and a is not b and not (a != b)
    assert Keyword("a") != Keyword("b")
    assert (Keyword("a") == "a") is False
    assert (Keyword("a") != "a") is True
    for op in (lambda x, y: x < y, lambda x, y: x <= y, lambda x, y: x > y, lambda x, y: x >= y):
        with pytest.raises(TypeError):
            op(a, b)
    assert len({Keyword("a"), Keyword("a"), Keyword("b")}) == 2
    assert {Keyword("a"): 1}[Keyword("a")] == 1


@pytest.mark.parametrize("name", ["", "a", "hello", "exactly8", "a longer keyword name", "é∂"])
def test_hash_is_siphash13_of_the_name_and_ff(name):
    expected = host_hash(siphash13(name.encode() + b"\xff"))
    assert hash(Keyword(name)) == expected
