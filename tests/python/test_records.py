"""Records in bulk: many small maps with keyword keys, defined and come
back."""
import pytest

import quorvel

K = quorvel.Keyword


@pytest.mark.parametrize("count", [1, 600])
def test_the_empty_keyword_defined_again_in_a_smaller_engine_is_itself(count):
    # A Keyword keeps the number an engine gave it; in an engine whose
    # interner is smaller, that number was never given, and reads as empty.
    empty = K("")
    big = quorvel.Engine.bare()
    big.define("x", [K("k%d" % i) for i in range(3000)] + [empty])
    small = quorvel.Engine.bare()
    small.define("x", [{empty: i} for i in range(count)])
    assert small.eval('(= (first (keys (first x))) (keyword ""))') is True
    small.eval('(def y [:a :b :c (keyword "k2999")])')
    assert small.eval("x") == [{empty: i} for i in range(count)]
