"""Values crossing between Python and the runtime, both ways."""
import collections
import decimal
import enum
import fractions
import math
import re
import sys

import pytest

import quorvel

from conftest import PYPY

K = quorvel.Keyword
F = fractions.Fraction


def readable(bare, value):
    """The runtime's readable form of a Python value defined in it."""
    bare.define("x", value)
    return bare.eval("(pr-str x)")


class Colour(enum.IntEnum):
    RED = 3


@pytest.mark.parametrize("value, text", [
    (None, "nil"),
    (True, "true"),
    (1, "1"),
    (Colour.RED, "3"),
    (-2 ** 63, "-9223372036854775808"),
    (2.5, "2.5"),
    ("a\"b", "\"a\\\"b\""),
    (K("k"), ":k"),
    (K("a/b"), ":a/b"),
    ([1, [2]], "[1 [2]]"),
    ((1, 2), "[1 2]"),
    (collections.OrderedDict(a=1), "{\"a\" 1}"),
    ({1}, "#{1}"),
    (frozenset(), "#{}"),
    (F(4, 2), "2/1"),
    (F(1, -2), "-1/2"),
    (b"ab", "\"b'ab'\""),
    (decimal.Decimal("1.5"), "\"1.5\""),
])
def test_python_values_in_the_runtime(bare, value, text):
    assert readable(bare, value) == text


def test_values_that_change_on_the_way_back(bare):
    assert bare.eval("'(1 2)") == [1, 2]
    assert bare.eval("'sym") == "sym"
    assert bare.eval("{1 :a 1.0 :b}") in ({1: K("a")}, {1: K("b")})
    bare.define("f", F(3, 1))
    assert bare.eval("f") == F(3, 1) and bare.eval("(pr-str f)") == "3/1"
    bare.define("t", (1, (2,)))
    assert bare.eval("t") == [1, [2]]
    bare.define("s", {1, 2})
    assert bare.eval("s") == frozenset({1, 2})
    bare.define("r", re.compile("a+"))
    assert bare.eval("r") == str(re.compile("a+"))
    assert bare.eval("#\"a+\"") == re.compile("a+")
    assert bare.eval("2/4") == F(1, 2)


def test_unhashable_keys_fail_with_type_error(bare):
    with pytest.raises(TypeError):
        bare.eval("{[1] 2}")
    with pytest.raises(TypeError):
        bare.eval("#{{:a 1}}")
    assert bare.eval("#{#{1}}") == frozenset({frozenset({1})})
    assert bare.eval("(+ 1 1)") == 2


def test_a_pattern_python_rejects_fails_with_re_error(bare):
    # The runtime's expressions accept \pL; Python's re does not.
    with pytest.raises(re.error):
        bare.eval(r'#"\pL+"')
    with pytest.raises(re.error):
        quorvel.parse_edn(r'[#"\pL+"]')


def test_conversion_failures_are_raised_unchanged(bare):
    with pytest.raises(OverflowError):
        bare.define("x", F(2 ** 70, 3))
    with pytest.raises(UnicodeEncodeError):
        bare.define("x", "\ud800")

    class Broken:
        def __str__(self):
            raise ValueError("no text")
    with pytest.raises(ValueError, match="no text"):
        bare.define("x", [Broken()])

    class Surrogate:
        def __str__(self):
            return "a\ud800b"
    bare.define("x", Surrogate())
    assert bare.eval("x") == "a\ufffdb"


class Meddler:
    """Converts by str(), which runs `change` first; hashable by identity."""

    def __init__(self, change):
        self.change = change

    def __str__(self):
        self.change()
        return "m"


def dict_value(change, last=False):
    d = {}
    d["a"] = Meddler(lambda: change(d))
    if not last:
        d["b"] = 2
    return d


def dict_key(change, last=False):
    d = {"b": 2}
    d[Meddler(lambda: change(d))] = 1
    if not last:
        d["c"] = 3
    return d


def list_item(change, last=False):
    items = [1]
    items.append(Meddler(lambda: change(items)))
    if not last:
        items.append(3)
    return items


def set_item(change, last=False):
    s = {1}
    s.add(Meddler(lambda: change(s)))
    return s


def nested(change, last=False):
    """The outer dict changes while an item of its inner list converts."""
    d = {}
    d["a"] = [Meddler(lambda: change(d))]
    d["b"] = 2
    return d


@pytest.mark.parametrize("build, change", [
    (dict_value, dict.clear),
    (dict_value, lambda d: d.update(z=1)),
    (dict_key, dict.clear),
    (dict_key, lambda d: d.pop("b")),
    (list_item, list.clear),
    (list_item, lambda items: items.append(4)),
    (list_item, lambda items: items.pop(0)),
    (set_item, set.clear),
    (nested, dict.clear),
])
@pytest.mark.parametrize("last", [False, True])
@pytest.mark.parametrize("way", ["define", "define_fn"])
def test_a_container_that_changes_size_while_it_converts_fails(bare, build, change, last, way):
    value = build(change, last)
    if way == "define":
        with pytest.raises(RuntimeError, match="(?i)changed size during iteration"):
            bare.define("x", value)
    else:
        bare.define_fn("f", lambda: value)
        with pytest.raises(quorvel.EvalError, match="(?i)handler error: RuntimeError: .*changed size during iteration"):
            bare.eval("(f)")
    assert bare.eval("(count [1 2 3])") == 3


class Refusing(dict):
    """A dict whose reading methods all refuse; only the stored items are there to convert."""

    def refuse(self, *args, **kwargs):
        raise AssertionError("an overridden method was called")

    __getitem__ = __iter__ = keys = items = values = get = __contains__ = refuse


class Named:
    def __init__(self, name):
        self.name = name

    def __str__(self):
        return self.name


@pytest.mark.parametrize("cls", [dict, Refusing])
def test_a_dict_converts_from_its_stored_items_in_order(bare, cls):
    # The two keys differ in Python and are the same string in the runtime:
    # the later one wins, so the result shows the order of the visit.
    first = cls([(Named("k"), 1), ("k", 2), ("n", [3])])
    second = cls([("k", 2), (Named("k"), 1)])
    cases = [(first, {"k": 2, "n": [3]}), (second, {"k": 1}), ([first, second], [{"k": 2, "n": [3]}, {"k": 1}])]
    for value, converted in cases:
        bare.define("x", value)
        assert bare.eval("x") == converted
        bare.define_fn("f", lambda: value)
        assert bare.eval("(f)") == converted


class Short(tuple):
    """A tuple whose __iter__ gives fewer items than it stores. PyPy makes the
    C form of such a tuple from __iter__, and leaves the slots it lacks
    empty."""

    def __iter__(self):
        return iter(self[:1])


@pytest.mark.parametrize("way", ["define", "in a list", "native", "handler", "handler reply"])
def test_a_tuple_whose_c_form_lacks_items_fails_naming_its_type(bare, way):
    value = Short((1, "a", 2.5))
    converted = [1, "a", 2.5]
    if way in ("define", "in a list"):
        run = lambda: bare.define("x", value if way == "define" else [0, value]) or bare.eval("x")
        if way == "in a list":
            converted = [0, converted]
    elif way == "native":
        bare.define_fn("f", lambda: value)
        run = lambda: bare.eval("(f)")
    else:
        reply = ("resume", value) if way == "handler" else Short(("resume", value))
        bare.register_handler("console", lambda op, args: reply)
        run = lambda: bare.eval("(console/println 1)")
    if PYPY:
        # PyPy's C view of the tuple lacks two items: an error names the
        # type, and nothing reads the empty slots.
        with pytest.raises((TypeError, quorvel.EvalError), match="TypeError.*an item of a Short|an item of a Short"):
            run()
    else:
        # CPython's C form holds every item the tuple stores.
        assert run() == converted
    assert bare.eval("(count [1 2 3])") == 3


class Evasive:
    """An object whose class cannot be asked for: the Fraction check asks."""

    def __init__(self, raised):
        self.raised = raised

    @property
    def __class__(self):
        raise self.raised

    def __str__(self):
        return "evasive"


@pytest.mark.parametrize("raised", [KeyboardInterrupt(), SystemExit(2), GeneratorExit()])
def test_a_base_exception_of_the_fraction_check_passes_on(bare, raised):
    with pytest.raises(BaseException) as e:
        bare.define("x", [Evasive(raised)])
    assert e.value is raised
    bare.define_fn("f", lambda: {"k": Evasive(raised)})
    with pytest.raises(BaseException) as e:
        bare.eval("(f)")
    assert e.value is raised
    # An Exception there only means the object is no Fraction.
    bare.define("x", Evasive(ValueError("no class")))
    assert bare.eval("x") == "evasive"


@pytest.mark.parametrize("make", [
    lambda: [[]] * 0 or __import__("functools").reduce(lambda acc, _: [acc], range(100_000), []),
    lambda: __import__("functools").reduce(lambda acc, _: {"k": acc}, range(100_000), {}),
    lambda: __import__("functools").reduce(lambda acc, _: (acc,), range(100_000), ()),
])
def test_deep_python_data_ends_in_recursion_error(bare, make):
    with pytest.raises(RecursionError):
        bare.define("x", make())
    assert bare.eval("(+ 1 1)") == 2


def test_self_referential_python_data_ends_in_recursion_error(bare):
    a = []
    a.append(a)
    d = {}
    d["self"] = d
    large = list(range(1000))
    large.append(large)
    for value in (a, d, {"k": [d]}, large, {i: large for i in range(1000)}):
        with pytest.raises(RecursionError):
            bare.define("x", value)


def test_a_raised_recursion_limit_does_not_lift_the_bound(bare):
    import functools
    old = sys.getrecursionlimit()
    sys.setrecursionlimit(1_000_000)
    try:
        with pytest.raises(RecursionError):
            bare.define("x", functools.reduce(lambda acc, _: [acc], range(50_000), []))
        bare.eval("(defn nest [n acc] (if (= n 0) acc (nest (- n 1) [acc])))")
        with pytest.raises(RecursionError):
            bare.eval("(nest 50000 0)")
    finally:
        sys.setrecursionlimit(old)


def test_deep_runtime_data_ends_in_recursion_error(bare):
    bare.eval("(defn nest [n acc] (if (= n 0) acc (nest (- n 1) [acc])))")
    assert bare.eval("(nest 3 0)") == [[[0]]]
    with pytest.raises(RecursionError):
        bare.eval("(nest 20000 0)")
    assert bare.eval("(+ 1 1)") == 2


def test_large_values_survive_collections_during_conversion(bare):
    big = [{"k%d" % i: ["v%d" % i, K("x")]} for i in range(20_000)]
    bare.define("big", big)
    bare.eval("(def junk [(str 1) (str 2)]) (def junk2 [junk junk])")
    assert bare.eval("big") == big
    bare.register_handler("random", lambda op, args: ("resume", big))
    assert bare.eval("(let [a (random/rand) b (random/rand)] (nth b 19999))") == big[19999]


class Lying(F):
    """A Fraction whose fields say whatever it was made with."""

    def __new__(cls, numerator, denominator):
        self = super().__new__(cls, 1)
        self.fields = (numerator, denominator)
        return self

    @property
    def numerator(self):
        return self.fields[0]

    @property
    def denominator(self):
        return self.fields[1]


@pytest.mark.parametrize("numerator, denominator, value", [
    (2, -4, F(-1, 2)),
    (-6, -4, F(3, 2)),
    (4, 2, F(2)),
    (0, -5, F(0)),
    (-2 ** 63, 2, F(-2 ** 62)),
])
def test_ratios_from_python_are_reduced(bare, numerator, denominator, value):
    bare.define("r", Lying(numerator, denominator))
    assert bare.eval("r") == value
    assert bare.eval("(= r (/ %d %d))" % (numerator, denominator)) is True
    if value:
        assert bare.eval("(/ 1 r)") == 1 / value


@pytest.mark.parametrize("numerator, denominator, error", [
    (1, 0, ZeroDivisionError),
    (-2 ** 63, -1, OverflowError),  # 2 ** 63 does not fit
    (1, -2 ** 63, OverflowError),
    (1, 2 ** 64, OverflowError),
])
def test_ratios_from_python_are_checked(bare, numerator, denominator, error):
    with pytest.raises(error):
        bare.define("r", Lying(numerator, denominator))
    bare.define_fn("lying", lambda: Lying(numerator, denominator))
    with pytest.raises(quorvel.EvalError, match="handler error: " + error.__name__):
        bare.eval("(lying)")


def shape(value):
    """A value with its kinds spelt out, so that 1, 1.0, True and -0.0 stay apart."""
    if isinstance(value, (list, tuple)):
        return ("seq", [shape(v) for v in value])
    if isinstance(value, dict):
        return ("map", sorted((repr(shape(k)), shape(v)) for k, v in value.items()))
    if isinstance(value, frozenset):
        return ("set", sorted(repr(shape(v)) for v in value))
    return (type(value).__name__, repr(value))


@pytest.mark.parametrize("src", [
    "nil", "[true false]", "[0 -9223372036854775808 9223372036854775807]", "[2.5 -0.0 1e300 1.0]",
    # The text form writes strings unescaped: none here holds a quote or a backslash.
    "[2/4 (/ 1 3) (/ -6 4)]", '["" "tab\\tend" "line\\nbreak" "\\u00e9"]', "[:k 'sym]",
    "[1 [2 (list 3 [])] (range 3) ()]", '{:a 1 "s" [2] 3 #{4} nil {} 1.5 :f 1/2 :r}',
    "#{#{1} #{} :k 2 \"s\"}", '(assoc {} (str "a" "b") 1 (keyword "k") (vector (str "x")))',
    "(hash-set (str \"a\") (str \"a\") (hash-set 1) #{1})", '#"a+"',
    '(reduce (fn [m i] (assoc m i (* i i))) {} (range 40))',
])
def test_the_conversions_to_python_and_to_text_agree(engine, src):
    journal = quorvel.AgentJournal()
    text = engine.eval_text(src, journal)
    assert shape(quorvel.parse_edn(text)) == shape(engine.eval(src)), text


# --- Large and nested data, both ways ---
# `define` converts straight into the engine; a native's return value goes
# through the embedding's own value first. Both must give equal data, which
# comes back to Python equal to what was given.

def big_values():
    n = 20_000
    return {
        "int keys": {i: str(i) for i in range(n)},
        "str keys": {"k%d" % i: [i, K("a"), F(i, 7)] for i in range(n)},
        "pairs": [[i, str(i)] for i in range(n)],
        # Fewer: = of two maps keyed by sets apart takes time quadratic in their size.
        "set keys": {frozenset({i, "t"}): (i, frozenset({str(i)})) for i in range(n // 20)},
        "set": frozenset("s%d" % i for i in range(n)),
        "nested": [{"id": i, "tags": [K("x"), K("y%d" % (i % 3))], "m": {i: {i: [None, True, 1.5]}}}
                   for i in range(n // 4)],
    }


@pytest.mark.parametrize("name", list(big_values()))
def test_large_data_converts_the_same_both_ways(bare, name):
    value = big_values()[name]
    bare.define("x", value)
    bare.define_fn("given", lambda: value)
    assert bare.eval("(= x (given))") is True
    assert bare.eval("(count x)") == len(value)
    # Tuples come back as lists.
    assert bare.eval("x") == {k: list(v) for k, v in value.items()} if name == "set keys" else value
    assert bare.eval("(= x (read-string (pr-str x)))") is True


@pytest.mark.parametrize("value, count", [
    # Python keeps these apart; the engine's values are equal, so one stays.
    ({"1.5": 1, decimal.Decimal("1.5"): 2}, 1),
    ({float("nan"): 1, float("nan"): 2}, 1),
    ({(float("nan"),): 1, (float("nan"),): 2}, 1),
    (frozenset({float("nan"), float("nan")}), 1),
])
def test_keys_that_meet_in_the_engine_merge_as_one(bare, value, count):
    bare.define("x", value)
    bare.define_fn("given", lambda: value)
    assert bare.eval("(count x)") == bare.eval("(count (given))") == count


def test_large_results_with_every_kind(bare):
    bare.eval("(defdata T (V [a]))")
    bare.eval("(def big (vec (map (fn [i] [i (str i) (keyword (str \"k\" (mod i 5))) (/ i 7) "
              "#\"a+\" (fn [] i) (V i) {:i i} #{i}]) (range 3000))))")
    big = bare.eval("big")
    assert len(big) == 3000
    for i in (0, 1, 2999):
        row = big[i]
        assert row[:3] == [i, str(i), K("k%d" % (i % 5))]
        assert row[3] == F(i, 7) and row[4].pattern == "a+" and row[5] == "closure"
        assert row[6].startswith("variant(tag=") and row[7] == {K("i"): i} and row[8] == frozenset({i})


@pytest.mark.parametrize("src, error", [
    ("(into {} (map (fn [i] [[i] i]) (range 5000)))", TypeError),
    ("(vec (map (fn [i] #{[i]}) (range 5000)))", TypeError),
    ("(into {} (map (fn [i] [[:k i] :v]) (range 5000)))", TypeError),
    ("(vec (map (fn [i] #{[:k i]}) (range 5000)))", TypeError),
    ("(conj (vec (map (fn [i] {:k i}) (range 5000))) {[:k] 1})", TypeError),
    (r'(conj (vec (range 5000)) #"\pL+")', re.error),
])
def test_large_results_fail_as_small_ones_do(bare, src, error):
    with pytest.raises(error):
        bare.eval(src)
    assert bare.eval("(+ 1 2)") == 3


def test_deep_data_inside_a_large_result_ends_in_recursion_error(bare):
    bare.eval("(defn nest [n acc] (if (= n 0) acc (nest (- n 1) [acc])))")
    with pytest.raises(RecursionError):
        bare.eval("(conj (vec (range 5000)) (nest 20000 0))")
    assert len(bare.eval("(conj (vec (range 5000)) (nest 50 0))")) == 5001


class Tagged(str):
    pass


@pytest.mark.parametrize("value, count", [
    ([K("a")] + list(range(1000)), 1001),
    (list(range(1000)) + [b"ab", Tagged("t"), F(1, 3)], 1003),
    ({**{i: (i, {i}) for i in range(1000)}, (1, float("nan")): 1, (1, float("nan")): 2}, 1001),
    (frozenset(range(1000)) | {(2, "x")}, 1001),
    (tuple([i, [str(i), None, True, 1.5, -2 ** 63]] for i in range(1000)), 1000),
    # One object in many places is converted at each of them.
    ([[1, "x", [2.5]]] * 1000, 1000),
    ([{"k": ("shared", "é")}] * 1000, 1000),
])
def test_large_containers_of_any_kind_convert_as_small_ones_do(bare, value, count):
    bare.define("x", value)
    bare.define_fn("given", lambda: value)
    # A map with a key that holds a NaN equals no map, itself included.
    assert bare.eval("(= x (given))") is not isinstance(value, dict)
    assert bare.eval("(count x)") == bare.eval("(count (given))") == count


def merging_keys(i):
    # Keys apart in Python that the engine may find equal: a str and a
    # Decimal of one text, an int beyond 2**53 and the float nearest it.
    return ["%d.5" % i, decimal.Decimal("%d.5" % i), 2 ** 53 + 2 * i + 1, float(2 ** 53 + 2 * i + 1)]


@pytest.mark.parametrize("marshallable", [True, False])
def test_large_dicts_and_sets_keep_what_inserting_in_order_keeps(bare, marshallable):
    # Filled at once, a large map or set keeps the entries, keys and order
    # that the engine's own inserts of the same items in order give.
    keys = [k for i in range(0, 3000, 7) for k in merging_keys(i)
            if marshallable is not isinstance(k, decimal.Decimal)] + list(range(3000))
    value = {k: n for n, k in enumerate(keys)}
    bare.define("x", value)
    bare.define("p", list(value.items()))
    assert bare.eval("(count x)") == bare.eval("(count (into {} p))")
    assert bare.eval("(= (into [] x) (into [] (into {} p)))") is True
    elements = frozenset(keys)
    bare.define("s", elements)
    bare.define("e", list(elements))
    assert bare.eval("(= (into [] s) (into [] (into #{} e)))") is True
    assert bare.eval("(= (map type (into [] s)) (map type (into [] (into #{} e))))") is True


@pytest.mark.parametrize("last, error", [(2 ** 70, OverflowError), ("\ud800", UnicodeEncodeError)])
def test_large_containers_fail_as_small_ones_do(bare, last, error):
    with pytest.raises(error):
        bare.define("x", list(range(5000)) + [last])
    with pytest.raises(error):
        bare.define("x", {i: str(i) for i in range(5000)} | {"last": [last]})
    assert bare.eval("(+ 1 2)") == 3


def nested(depth, leaf):
    for _ in range(depth):
        leaf = [leaf]
    return leaf


def mixed_results():
    """Large results whose plain runs (scalars and collections of them)
    are broken by values of other kinds, at run edges and inside."""
    n = 5_000
    odd = {0: K("zero"), 1: F(1, 3), 2_499: K("mid"), 2_500: [K("in"), 1], n - 1: K("last")}
    return {
        "map runs": {i: odd.get(i, str(i)) for i in range(n)},
        "vector runs": [odd.get(i, [i, "s%d" % i, None]) for i in range(n)],
        "numbers": [x for i in range(1_000) for x in
                    (2 ** 31 + i, -2 ** 31 - 1 - i, 2 ** 63 - 1 - i, -2 ** 63 + i, 2 ** 45 * i, -i,
                     1.5 * i, -0.0, float("inf"), float("-inf"), 5e-324)],
        "texts": ["", "é", "日本", "😀" * 300, "x" * 70_000, "a\0b", "\u0800\uffff"] * 100,
        "deep items": [nested(d, d) for d in range(100)] * 50,
        "maps of plain": [{"a": [i, {"b": frozenset({i, "z", None, 2.5})}], None: True, 1.5: False}
                          for i in range(2_000)],
        "big items": [list(range(10_000)), {i: [i] for i in range(9_000)}, "end"],
        # The same scalars again and again, with items that cannot go with
        # them (a keyword, a ratio) now and then.
        "repeats": [[1, "a", 2.5, -0.0, 2 ** 40, odd.get(i % 97, "b")] for i in range(20_000)],
        "repeated keys": {"k%d" % i: ["v", i % 7, odd.get(i % 89, 0.5)] for i in range(5_000)},
    }


@pytest.mark.parametrize("name", list(mixed_results()))
def test_large_results_come_back_equal_in_order(bare, name):
    value = mixed_results()[name]
    bare.define("x", value)
    got = bare.eval("x")
    assert got == value
    if isinstance(value, dict):
        assert list(got) == bare.eval("(vec (keys x))")


def test_large_result_keys_that_python_merges_keep_the_last_value(bare):
    # A symbol and a string of one name, true and 1: apart in the engine,
    # one key in Python, whose value is the one that comes later.
    bare.eval("(def m (into {} (concat (map (fn [i] [(symbol (str \"s\" i)) i]) (range 300)) "
              "(map (fn [i] [(str \"s\" i) (- i)]) (range 300)) [[true :t] [1 \"one\"] [1.5 2]])))")
    pairs = bare.eval("(into [] m)")
    assert len(pairs) == 603
    assert bare.eval("m") == dict(map(tuple, pairs))


def test_nan_values_in_a_large_result_come_back(bare):
    bare.define("x", [float("nan")] * 100 + [{i: float("nan") for i in range(100)}])
    got = bare.eval("x")
    assert len(got) == 101 and all(x != x for x in got[:100])
    assert len(got[100]) == 100 and all(x != x for x in got[100].values())


# NaNs made apart in the engine, (/ 0.0 0.0) and that NaN with its sign bit
# flipped, which no two are equal there.
NAN_HELPERS = """
(defn nans [n] (map (fn [_] (/ 0.0 0.0)) (range n)))
(defn flipped [n] (map (fn [_] (- (/ 0.0 0.0))) (range n)))
(defn keyed [xs v] (into {} (map (fn [x] [x v]) xs)))
"""


def nan_shape(value, sign):
    """The value as text, sets and dicts in sorted order, a NaN as "a" when
    its sign is `sign` (that of (/ 0.0 0.0)) and as "b" otherwise, and -0.0
    as 0.0 (Python keeps whichever zero of a set or key came first)."""
    if isinstance(value, float):
        if value != value:
            return "a" if math.copysign(1, value) == sign else "b"
        return repr(value + 0.0)
    if isinstance(value, list):
        return "[%s]" % " ".join(nan_shape(v, sign) for v in value)
    if isinstance(value, frozenset):
        return "#{%s}" % " ".join(sorted(nan_shape(v, sign) for v in value))
    if isinstance(value, dict):
        return "{%s}" % ", ".join(sorted("%s %s" % (nan_shape(k, sign), nan_shape(v, sign))
                                         for k, v in value.items()))
    return str(value)


def converted_by(bare, way, src):
    """The value of src as it reaches Python: as eval's or eval_agent's
    result, or as the argument of a native or of a handler."""
    if way == "eval":
        return bare.eval(src)
    if way == "eval_agent":
        return bare.eval_agent(src, quorvel.AgentJournal())[-1]["value"]
    seen = []
    if way == "native":
        bare.define_fn("see", seen.append)
        bare.eval("(see %s)" % src)
    else:
        bare.register_handler("console", lambda op, args: (seen.append(args[0]), ("resume", None))[1])
        bare.eval("(console/println %s)" % src)
    return seen[0]


@pytest.mark.parametrize("src, shape", [
    ("(set (nans 5))", "#{a}"),
    ("(set (nans 6000))", "#{a}"),
    ("(keyed (nans 5) 1)", "{a 1}"),
    ("(keyed (nans 6000) :k)", "{a k}"),
    ("(set (map (fn [_] (set (nans 3))) (range 5)))", "#{#{a}}"),
    ("(set (map (fn [_] (set (nans 3))) (range 6000)))", "#{#{a}}"),
    ("[(set (nans 5)) (keyed (nans 5) 1) (vec (nans 600))]", "[#{a} {a 1} [%s]]" % " ".join(["a"] * 600)),
    # Sets apart in the engine (and as values) that Python finds equal once
    # their NaNs are one object: 0.0 and -0.0 are one key in Python.
    ("#{#{(/ 0.0 0.0) 0.0} #{(/ 0.0 0.0) -0.0}}", "#{#{0.0 a}}"),
    # Other bits stay apart.
    ("(set (concat (nans 5) (flipped 5)))", "#{a b}"),
    ("(set (concat (nans 3000) (flipped 3000)))", "#{a b}"),
    ("(keyed (concat (nans 3) (flipped 3)) 1)", "{a 1, b 1}"),
])
@pytest.mark.parametrize("way", ["eval", "eval_agent", "native", "handler"])
def test_nans_of_one_bit_pattern_are_one_element_or_key(bare, src, shape, way):
    # The embedding's values compare floats by bit pattern: the NaNs of one
    # pattern in a set or among a map's keys are one element or key, in
    # Python too.
    bare.eval(NAN_HELPERS)
    sign = math.copysign(1, bare.eval("(/ 0.0 0.0)"))
    assert math.copysign(1, bare.eval("(- (/ 0.0 0.0))")) == -sign
    assert nan_shape(converted_by(bare, way, src), sign) == shape



def lying_len(base, answer):
    """A subclass of base whose __len__ says answer."""
    return type("Lying" + base.__name__.capitalize(), (base,), {"__len__": lambda self: answer})


def converted_ways(bare, value, in_list=True):
    """value converted given to define, inside a list, and by a native."""
    bare.define("x", value)
    bare.define("y", [value] if in_list else [bare.eval("x")])
    bare.define_fn("f", lambda: value)
    return [bare.eval("x"), bare.eval("(first y)"), bare.eval("(f)")]


@pytest.mark.parametrize("base, items", [
    (set, [1, "a", 2.5]),
    (frozenset, [1, "a", 2.5]),
    (list, [1, "a", [2.5]]),
    (tuple, [1, "a", (2.5,)]),
    (dict, [(1, "a"), ("b", [2])]),
])
@pytest.mark.parametrize("answer", [sys.maxsize, 2 ** 31, 1, 0])
def test_a_lying_len_converts_the_stored_items(bare, base, items, answer):
    # The size a container reports is a hint: nothing is reserved by it, and
    # what converts is the items it stores, as for the plain container of
    # the same items, small or large.
    if PYPY and (base is tuple or (base, answer) == (dict, 2 ** 31)):
        # Passed to any C function at all, such an object makes PyPy fail
        # (a tuple: a crash past the machine's sizes, its own ValueError
        # below the items stored) or allocate what __len__ says for its C
        # form (a dict; a tuple of 2**31 maps 48 GB, and the process can no
        # longer fork).
        pytest.skip("PyPy's own C form of this object cannot be made")
    # Inside a list, PyPy makes the C form of a tuple as long as __len__
    # says and raises its own ValueError when that differs from what it stores.
    in_list = not (PYPY and base is tuple)
    cls = lying_len(base, answer)
    for stored in (items, items + [(i, i) if base is dict else i for i in range(1000)]):
        want = converted_ways(bare, base(stored))
        assert converted_ways(bare, cls(stored), in_list) == want
        assert bare.eval("(count x)") == len(base(stored))
    assert bare.eval("(+ 1 2)") == 3



class Floaty(float):
    def __float__(self):
        return 9.0


@pytest.mark.parametrize("value, converted", [
    (Floaty(1.5), 1.5),
    ([Floaty(1.5)] * 300, [1.5] * 300),
    ({Floaty(1.5): Floaty(-0.5)}, {1.5: -0.5}),
    (frozenset({Floaty(2.5)}), frozenset({2.5})),
])
def test_a_float_subclass_converts_to_its_stored_value(bare, value, converted):
    assert converted_ways(bare, value) == [converted] * 3
    assert bare.eval("(pr-str x)") == readable(bare, converted)
