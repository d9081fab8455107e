"""Python callables as effect handlers and as natives."""
import gc
import sys

import pytest

import quorvel
from conftest import PYPY

K = quorvel.Keyword


class Unprintable(Exception):
    def __str__(self):
        raise RuntimeError("no")


class Items:
    """Answers subscripts 0 and 1 without being a sequence."""

    def __getitem__(self, i):
        return ["resume", "from-items"][i]


@pytest.mark.parametrize("reply, value", [
    (("resume", 42), 42),
    (["abort", 42], 42),  # abort continues like resume
    ({0: "resume", 1: [1, 2]}, [1, 2]),
    (("resume", None, "ignored"), None),
    (Items(), "from-items"),
])
def test_handler_replies(bare, reply, value):
    bare.register_handler("console", lambda op, args: reply)
    assert bare.eval("(console/println 1)") == value


@pytest.mark.parametrize("reply, message", [
    (("Resume", 1), "expected 'resume' or 'abort', got 'Resume'"),
    ("resume", "expected 'resume' or 'abort', got 'r'"),
    (("resume",), "IndexError: tuple index out of range"),
    (None, "TypeError: "),
    ((1, 2), "TypeError: "),
    (("nope", 2 ** 64), "OverflowError: "),  # the value converts before the tag is checked
])
def test_bad_handler_replies(bare, reply, message):
    bare.register_handler("console", lambda op, args: reply)
    with pytest.raises(quorvel.EvalError) as e:
        bare.eval("(console/println 1)")
    assert str(e.value).startswith("Value error: handler error: " + message)


def test_handler_receives_the_operation_and_the_converted_arguments(bare):
    calls = []

    def handler(*args):
        calls.append(args)
        return ("resume", None)
    bare.register_handler(effect="console", handler=handler)
    bare.eval("(console/print [1 :a] {\"k\" 1/2})")
    assert calls == [("print", [[1, K("a")], {"k": __import__("fractions").Fraction(1, 2)}])]
    # Many operation names, each asked for more than once, arrive as named.
    calls.clear()
    bare.eval("(do " + " ".join(f"(console/op{i % 40})" for i in range(80)) + ")")
    assert [c[0] for c in calls] == [f"op{i % 40}" for i in range(80)]


def test_handler_exceptions_become_value_errors(bare):
    def boom(op, args):
        raise ValueError("bad input")
    bare.register_handler("random", boom)
    with pytest.raises(quorvel.EvalError) as e:
        bare.eval("(random/rand)")
    assert str(e.value) == "Value error: handler error: ValueError: bad input"
    assert not isinstance(e.value, quorvel.HandlerError)

    def worse(op, args):
        raise Unprintable()
    bare.register_handler("random", worse)
    with pytest.raises(quorvel.EvalError) as e:
        bare.eval("(random/rand)")
    assert str(e.value) == "Value error: handler error: Unprintable: <exception str() failed>"
    # An argument without a Python form fails the call before the handler runs.
    bare.register_handler("random", lambda op, args: ("resume", 1))
    with pytest.raises(quorvel.EvalError, match="handler error: TypeError"):
        bare.eval("(random/rand {[1] 2})")


def test_registering_again_replaces_the_handler(engine, capfd):
    engine.register_handler("console", lambda op, args: ("resume", "mine"))
    assert engine.eval("(console/println 1)") == "mine"
    assert capfd.readouterr().out == ""


def test_natives(bare):
    calls = []

    def f(*args, **kwargs):
        calls.append((args, kwargs))
        return tuple(args)
    assert bare.define_fn("f", f) is None
    assert bare.eval("(f 1 \"two\" :three)") == [1, "two", K("three")]
    assert calls == [((1, "two", K("three")), {})]
    bare.define_fn(name="g", func=lambda: None)
    assert bare.eval("(g)") is None
    assert bare.eval("(first [(f 1 2)])") == [1, 2]


def test_native_failures_become_value_errors(bare):
    bare.define_fn("boom", lambda *a: 1 / 0)
    with pytest.raises(quorvel.EvalError) as e:
        bare.eval("(boom 1)")
    assert str(e.value) == "Value error: handler error: ZeroDivisionError: division by zero"
    bare.define_fn("uncallable", 42)  # examined only when called
    with pytest.raises(quorvel.EvalError, match="handler error: TypeError"):
        bare.eval("(uncallable)")
    bare.define_fn("big", lambda: 2 ** 64)
    with pytest.raises(quorvel.EvalError, match="handler error: OverflowError"):
        bare.eval("(big)")


def test_defining_a_native_again_rebinds_the_name(bare):
    bare.define_fn("f", lambda: 1)
    bare.eval("(def old f)")
    bare.define_fn("f", lambda: 2)
    assert bare.eval("[(f) (old)]") == [2, 1]


def test_callables_are_released_with_the_engine():
    import gc
    import weakref

    class Handler:
        def __call__(self, op, args):
            return ("resume", None)
    h = Handler()
    ref = weakref.ref(h)
    e = quorvel.Engine.bare()
    e.register_handler("console", h)
    e.define_fn("f", h)
    del h
    gc.collect()
    assert ref() is not None
    del e
    gc.collect()
    gc.collect()
    assert ref() is None


@pytest.mark.skipif(PYPY, reason="PyPy's reference counts do not tell an object's references")
@pytest.mark.parametrize("shape", [tuple, list, "items"])
def test_callbacks_keep_no_reference_to_what_passes_through(bare, shape):
    value = "".join(["pass", "ed"])  # a str of its own, not shared with the module
    if shape == "items":
        class Reply:
            def __getitem__(self, i):
                return ["resume", value][i]
        reply = Reply()
    else:
        reply = shape(["resume", value])
    handler = lambda op, args: reply
    native = lambda x: value
    bare.register_handler("console", handler)
    bare.define_fn("f", native)
    program = "(loop [i 0] (if (< i 2000) (do (console/println i) (f i) (recur (+ i 1))) i))"
    bare.eval(program)
    before = [sys.getrefcount(o) for o in (value, reply, handler, native)]
    assert bare.eval(program) == 2000
    assert [sys.getrefcount(o) for o in (value, reply, handler, native)] == before


@pytest.mark.skipif(not PYPY, reason="CPython frees a callback's objects when their count drops")
def test_pypy_collects_while_callbacks_run(bare):
    # PyPy frees the C forms of the objects that cross a callback only in a
    # major collection; a long run of calls must start some, or the process
    # grows with every call until the evaluation ends.
    majors = []
    bare.register_handler("console", lambda op, args: ("resume", args[0]))
    bare.define_fn("f", lambda x: x + 1)
    gc.collect()
    gc.hooks.on_gc_collect = lambda stats: majors.append(1)
    try:
        for call in ("(console/println i)", "(f i)"):
            majors.clear()
            # Enough calls for several collections also when earlier tests
            # left a large heap, which raises PyPy's threshold for a major one.
            assert bare.eval(f"(loop [i 0] (if (< i 1000000) (do {call} (recur (+ i 1))) i))") == 1000000
            assert len(majors) >= 3, call
    finally:
        gc.hooks.on_gc_collect = None
