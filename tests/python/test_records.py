"""Records in bulk: many small maps with keyword keys, of shapes that repeat,
come back from a large result as each comes back alone (a small result,
converted value by value), whatever the mix of shapes, nesting and values."""
import random

import pytest

import quorvel
from conftest import canon

K = quorvel.Keyword

FIELDS = [K(n) for n in ("id", "name", "tags", "ok", "score", "nested", "flags", "ns/key", "", "日本")]


def field_value(rng, depth):
    """A value of a record's field: mostly of one kind per field, so that
    shapes repeat, sometimes another, so that they also differ."""
    kind = rng.randrange(12 if depth < 2 else 9)
    if kind == 0:
        return rng.choice([None, True, False])
    if kind == 1:
        return rng.choice([0, -1, 2 ** 63 - 1, -2 ** 63, rng.randrange(-10 ** 9, 10 ** 9)])
    if kind == 2:
        return rng.choice([0.5, -0.0, float("inf"), rng.random()])
    if kind == 3:
        return rng.choice(["", "é", "日本語", "😀x", "a\0b", "user %d" % rng.randrange(1000)])
    if kind == 4:
        return rng.choice(FIELDS)
    if kind == 5:
        return [rng.choice(FIELDS[:3]) for _ in range(rng.randrange(3))]
    if kind == 6:
        return [rng.randrange(5), "s", [K("a"), None]][: rng.randrange(4)]
    if kind == 7:
        return frozenset(rng.sample(range(5), rng.randrange(3)))
    if kind == 8:
        return {}
    if kind == 9:
        return record(rng, rng.randrange(4), depth + 1)
    if kind == 10:
        return {"s": 1, 2: K("x")}  # a map whose keys are not all keywords
    return [record(rng, rng.randrange(3), depth + 1) for _ in range(rng.randrange(3))]


def record(rng, schema, depth=0):
    """A record of one of a few schemas: the schema fixes the keys, the
    values' kinds mostly."""
    keys = FIELDS[schema: schema + 3 + schema % 4]
    state = random.Random(schema * 1000 + rng.randrange(2))
    return {k: field_value(state if rng.random() < 0.95 else rng, depth) for k in keys}


def rows(seed, count):
    rng = random.Random(seed)
    return [record(rng, rng.randrange(6)) for _ in range(count)]


def check_as_items(engine, whole, count):
    items = [engine.eval("(nth x %d)" % i) for i in range(count)]
    assert canon(whole) == canon(items)


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_records_come_back_as_each_does_alone(bare, seed):
    # Enough rows that the common shapes become templates.
    value = rows(seed, 5000)
    bare.define("x", value)
    whole = bare.eval("x")
    assert whole == value
    check_as_items(bare, whole, len(value))


@pytest.mark.parametrize("seed", [6, 7])
def test_records_built_in_the_language_come_back_as_each_does_alone(bare, seed):
    rng = random.Random(seed)
    # Two shapes in turn, one nested; a symbol in some rows where others
    # hold a string, which the records' writing leaves to the plain way.
    bare.eval("(def x (vec (map (fn [i] (if (even? i) {:id i :name (str \"u\" i) :tags [:a :b] :ok true}"
              " {:id i :more {:x [i (* 2 i)] :ok (odd? (quot i 3)) :none nil} :s #{i}"
              " :t (if (= 0 (mod i 7)) 'sym \"text\")})) (range %d))))"
              % rng.randrange(600, 1200))
    whole = bare.eval("x")
    check_as_items(bare, whole, len(whole))
    # Keys and keyword values of one result are one object per name.
    assert whole[0] is not whole[2] and all(a is b for a, b in zip(whole[0], whole[2]))
    assert whole[0][K("tags")][0] is whole[2][K("tags")][0]


def test_records_of_many_shapes_come_back_as_each_does_alone(bare):
    # Rows of one shape among more shapes seen once than the form remembers.
    value = [{K("k%d" % i): i} if i % 2 else {K("id"): i, K("v"): [K("a")] * (i % 3 // 2)} for i in range(9000)]
    bare.define("x", value)
    whole = bare.eval("x")
    assert whole == value
    check_as_items(bare, whole, len(value))


def test_records_of_more_shapes_than_templates_come_back(bare):
    # 300 shapes, each in enough rows to become a template, if the form
    # made more than it does.
    value = [{K("s%d" % (i % 300)): i, K("t"): "u%d" % i} for i in range(300 * 520)]
    bare.define("x", value)
    whole = bare.eval("x")
    assert whole == value
    for i in (0, 299, 300 * 300, len(value) - 1):
        assert canon(bare.eval("(nth x %d)" % i)) == canon(whole[i])


def test_records_holding_unhashable_set_elements_fail_as_small_ones_do(bare):
    bare.eval("(def x (vec (map (fn [i] {:id i :s #{{:a i}}}) (range 600)))) nil")
    with pytest.raises(TypeError):
        bare.eval("(nth x 0)")
    with pytest.raises(TypeError):
        bare.eval("x")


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
