"""Keyword-keyed data in bulk: large results and large defined values
holding keywords (records, keyword maps, many distinct keywords) convert as
their items do one by one, and keywords that come back behave as the ones
Python makes."""
import copy
import pickle
import random
import sys

import pytest

import quorvel
from conftest import canon

K = quorvel.Keyword

ODD_NAMES = ["", " ", "é", "日本", "😀", 'a"b', "\\", "a\0b", ":k", "ns/name", "a/b/c", "/", "x" * 300]


def keyword_names(rng):
    """Names to draw keywords from: over 1,024 distinct ones (more than a
    conversion's table of recent keywords holds), namespaced and odd ones,
    and a few drawn often."""
    names = ["k%d" % i for i in range(1500)] + ["ns%d/n%d" % (i % 7, i) for i in range(300)] + ODD_NAMES
    rng.shuffle(names)
    return names


def random_value(rng, names, depth):
    """A random value of at most a few hundred values."""
    kind = rng.randrange(14 if depth < 3 else 8)
    if kind < 3:
        return K(rng.choice(names[:8] if rng.random() < 0.5 else names))
    if kind == 3:
        return rng.choice([None, True, False, 0, -1, 2 ** 63 - 1, -2 ** 63, 1.5, -0.0, float("inf")])
    if kind == 4:
        return rng.randrange(-10 ** 6, 10 ** 6)
    if kind == 5:
        return rng.choice(["", "s", "é", "日本語", "😀x", "a\0b", "user %d" % rng.randrange(100)])
    if kind == 6:
        return rng.random() * 100
    if kind == 7:
        return K(rng.choice(ODD_NAMES))
    if kind == 8:
        i = rng.randrange(1000)
        return {K("id"): i, K("name"): "user %d" % i, K("tags"): [K("a"), K("b")], K("ok"): True}
    if kind == 9:
        return {K(rng.choice(names)): random_value(rng, names, depth + 1) for _ in range(rng.randrange(6))}
    if kind == 10:
        return [random_value(rng, names, depth + 1) for _ in range(rng.randrange(6))]
    if kind == 11:
        keys = [K(rng.choice(names)), "s%d" % rng.randrange(50), rng.randrange(50),
                frozenset({K(rng.choice(names)), 1})]
        return {rng.choice(keys): random_value(rng, names, depth + 1) for _ in range(rng.randrange(5))}
    if kind == 12:
        return frozenset(K(rng.choice(names)) for _ in range(rng.randrange(5))) | {rng.randrange(9)}
    return (K(rng.choice(names)), [K(rng.choice(names)), {K(rng.choice(names)): None}])


def back_as_given(v):
    """What a defined value comes back as: tuples as lists."""
    if isinstance(v, (list, tuple)):
        return [back_as_given(x) for x in v]
    if isinstance(v, dict):
        return {back_as_given(k): back_as_given(x) for k, x in v.items()}
    return v


@pytest.mark.parametrize("seed", [1, 2, 3, 4])
def test_large_values_with_keywords_convert_as_their_items_do(bare, seed):
    # The whole is large, each item small: the two go different ways, in and
    # out, and must give the same.
    rng = random.Random(seed)
    names = keyword_names(rng)
    value = [random_value(rng, names, 0) for _ in range(1500)] + [K(n) for n in names]
    rng.shuffle(value)
    bare.define("x", value)
    bare.define_fn("given", lambda: value)
    assert bare.eval("(= x (given))") is True
    for i in rng.sample(range(len(value)), 50):
        bare.define("item", value[i])
        assert bare.eval("(= item (nth x %d))" % i) is True
    whole = bare.eval("x")
    items = [bare.eval("(nth x %d)" % i) for i in range(len(value))]
    # Maps come back in the engine's order, the same both ways.
    assert canon(whole) == canon(items)
    assert whole == back_as_given(value)


@pytest.mark.parametrize("seed", [5, 6])
def test_large_keyword_maps_and_sets_convert_as_their_entries_do(bare, seed):
    rng = random.Random(seed)
    names = keyword_names(rng)
    value = {K(n): random_value(rng, names, 2) for n in names}
    bare.define("m", value)
    bare.define("s", frozenset(value))
    whole, elements = bare.eval("m"), bare.eval("s")
    keys = bare.eval("(vec (keys m))")
    entries = {k: bare.eval("(get m %s)" % pr(k)) for k in keys}
    assert canon(whole) == canon(entries)
    assert whole == back_as_given(value) and elements == frozenset(value)
    assert canon(sorted(elements, key=repr)) == canon(sorted(keys, key=repr))


def pr(k):
    """The keyword as text the engine reads back, whatever its name."""
    return '(keyword "%s")' % k.name.replace("\\", "\\\\").replace('"', '\\"').replace("\0", "\\u0000")


def test_keywords_from_large_results_are_keywords_as_python_makes_them(bare):
    bare.eval('(def ks (vec (map (fn [i] (keyword (str "k" i))) (range 3000))))')
    bare.eval("(def m (reduce (fn [m i] (assoc m (nth ks i) i)) {} (range 3000)))")
    ks, m = bare.eval("ks"), bare.eval("m")
    for i in (0, 1, 2999):
        made = K("k%d" % i)
        assert type(ks[i]) is K and isinstance(ks[i], K)
        assert ks[i] == made and hash(ks[i]) == hash(made) and repr(ks[i]) == repr(made)
        assert m[made] == i
    with pytest.raises(AttributeError):
        ks[0].name = "x"
    with pytest.raises(TypeError):
        ks[0] < ks[1]


def test_keywords_cannot_be_pickled_or_copied():
    k = K("a")
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        with pytest.raises(TypeError):
            pickle.dumps(k, protocol)
    for f in (copy.copy, copy.deepcopy):
        with pytest.raises(TypeError):
            f(k)


@pytest.mark.parametrize("value, last", [
    ([K("a")] * 600 + [b"ab"], "b'ab'"),
    ([{K("a"): i} for i in range(600)] + [bytearray(b"x")], "bytearray(b'x')"),
    ({**{K("k%d" % i): i for i in range(600)}, K("last"): [b"z"]}, ["b'z'"]),
])
def test_large_keyword_data_with_bytes_in_it_converts_as_small_data_does(bare, value, last):
    # A bytes object is no keyword: it converts to its str() form.
    bare.define("x", value)
    bare.define_fn("given", lambda: value)
    assert bare.eval("(= x (given))") is True
    got = bare.eval("x")
    assert (got[-1] if isinstance(got, list) else got[K("last")]) == last


@pytest.mark.parametrize("depth", [10, 150])
def test_deep_keyword_data_defines_and_comes_back(bare, depth):
    deep = K("leaf")
    for i in range(depth):
        deep = {K("d"): [deep, i]}
    value = [deep] + [K("k%d" % i) for i in range(1000)]
    bare.define("x", value)
    bare.define_fn("given", lambda: value)
    assert bare.eval("(= x (given))") is True
    assert bare.eval("x") == value


def test_keywords_interned_far_apart_come_back(bare):
    # Two keywords with thousands of others interned between them, and
    # keywords interned between those of the result.
    bare.eval('(def first-kw :far-first)')
    bare.eval('(def made (count (map (fn [i] (keyword (str "between" i))) (range 20000))))')
    bare.eval('(def r (conj (vec (map (fn [i] (if (even? i) first-kw (keyword (str "between" (* 7 i))))) '
              '(range 2000))) :far-last))')
    got = bare.eval("r")
    assert got == [K("far-first") if i % 2 == 0 else K("between%d" % (7 * i)) for i in range(2000)] + [K("far-last")]
    assert got == [bare.eval("(nth r %d)" % i) for i in range(len(got))]


def test_keywords_defined_again_and_in_other_engines_keep_their_names():
    # The same Keyword objects defined over and over, in engines whose
    # numbers for their names differ, inside maps, sets and lists.
    ks = [K("k%d" % i) for i in range(2000)]
    m = {k: i for i, k in enumerate(ks)}
    s = frozenset(ks)
    engines = [quorvel.Engine.bare() for _ in range(3)]
    for turn in range(2):
        for n, e in enumerate(engines):
            e.eval('(def pad (count (map (fn [i] (keyword (str "pad" i))) (range %d))))' % (500 * n + 7 * turn))
            e.define("m", m)
            e.define("s", s)
            e.define("v", [s, m] + ks[::-1])
            assert e.eval("[(get m :k7) (get m :k1999) (contains? s :k3) (nth v 2)]") == [7, 1999, True, ks[-1]]
            assert e.eval("(= (set (keys m)) s (first v) (set (drop 2 v)))") is True
            assert e.eval("(= m (nth v 1))") is True
            assert e.eval("m") == m and e.eval("s") == s


@pytest.mark.parametrize("seed", [7, 8])
def test_keywords_made_in_python_and_in_the_engine_hash_alike(bare, seed):
    # Names of every length around the hash's 8-byte blocks, in any script.
    from siphash13 import siphash13
    rng = random.Random(seed)
    alphabet = ["a", "Z", "0", "-", "/", "é", "日", "😀", "\0", '"']
    names = ["".join(rng.choice(alphabet) for _ in range(rng.randrange(40))) for _ in range(1500)]
    bare.define("names", names)
    got = bare.eval("(vec (map keyword names))")
    bits = sys.hash_info.width
    for name, k in zip(names, got):
        h = siphash13(name.encode() + b"\xff") & ((1 << bits) - 1)
        h = h - (1 << bits) if h >= 1 << (bits - 1) else h
        made = K(name)
        assert hash(made) == hash(k) == hash(K(name=name)) == (-2 if h == -1 else h)
        assert made == k
