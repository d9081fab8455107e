"""Engine methods: argument binding, evaluation, definitions, effect ids and
the mapping of failures to exceptions."""
import pytest

import quorvel

K = quorvel.Keyword


def test_eval_by_position_or_keyword(engine):
    assert engine.eval("(+ 1 2)") == 3
    assert engine.eval(src="(+ 1 2)") == 3
    assert engine.eval_with_source("(+ 1 2)", "<mine>") == 3
    assert engine.eval_with_source(source_name="<mine>", src="(* 2 3)") == 6


@pytest.mark.parametrize("args, kwargs", [
    ((), {}),
    (("1", "2"), {}),
    (("1",), {"src": "2"}),
    ((), {"source": "1"}),
])
def test_eval_argument_mismatch_leaves_the_engine_usable(engine, args, kwargs):
    with pytest.raises(TypeError):
        engine.eval(*args, **kwargs)
    assert engine.eval("(+ 1 2)") == 3


@pytest.mark.parametrize("method, args, name", [
    ("eval", (42,), "src"),
    ("eval", (b"(+ 1 2)",), "src"),
    ("eval_with_source", ("1", None), "source_name"),
    ("define", (1, 2), "name"),
    ("define_fn", (b"f", print), "name"),
    ("register_handler", (1, print), "effect"),
    ("effect_id", (1.5,), "name"),
    ("eval_agent", ("1", "journal"), "journal"),
    ("eval_text", ("1", None), "journal"),
])
def test_argument_type_errors_name_the_argument(engine, method, args, name):
    with pytest.raises(TypeError, match=f"argument '{name}'"):
        getattr(engine, method)(*args)


def test_constructors_take_no_arguments():
    with pytest.raises(TypeError):
        quorvel.Engine(1)
    with pytest.raises(TypeError):
        quorvel.Engine(stdlib=False)
    with pytest.raises(TypeError):
        quorvel.AgentJournal(1)
    with pytest.raises(TypeError):
        quorvel.Engine.bare(1)
    assert isinstance(quorvel.Engine.with_defaults(), quorvel.Engine)


@pytest.mark.parametrize("text, value", [
    ("", None),
    ("1 2 3", 3),
    ("nil", None),
    ("[1 :a \"s\" 1.5 true]", [1, K("a"), "s", 1.5, True]),
    ("'(1 (2))", [1, [2]]),
    ("{:a {:b [1]}}", {K("a"): {K("b"): [1]}}),
    ("#{1 #{2}}", frozenset({1, frozenset({2})})),
    ("'sym", "sym"),
    (":a/b", K("a/b")),
    ("(fn [x] x)", "closure"),
    ("first", "native-fn"),
    ("console", "effect"),
])
def test_eval_results(bare, text, value):
    result = bare.eval(text)
    assert result == value
    assert type(result) is type(value)


def test_failures_become_their_exception_classes(engine):
    with pytest.raises(quorvel.CompileError) as e:
        engine.eval("(")
    assert str(e.value).startswith("Reader error: ")
    with pytest.raises(quorvel.CompileError, match="^compile error: "):
        engine.eval("(if)")
    with pytest.raises(quorvel.EvalError) as e:
        engine.eval("(/ 1 0)")
    assert str(e.value) == "Division by zero" and e.value.args == ("Division by zero",)
    with pytest.raises(quorvel.EvalError, match="^Undefined variable: nope$"):
        engine.eval("nope")
    with pytest.raises(quorvel.EffectNotFoundError) as e:
        engine.register_handler("nope", print)
    assert str(e.value) == "effect not found: nope"
    with pytest.raises(quorvel.EffectNotFoundError):
        engine.register_handler("first", print)
    assert engine.eval("(+ 1 2)") == 3


def test_a_failed_evaluation_keeps_what_earlier_forms_defined(bare):
    with pytest.raises(quorvel.EvalError):
        bare.eval("(def a 1) (undefined-name) (def b 2)")
    assert bare.eval("a") == 1
    with pytest.raises(quorvel.EvalError):
        bare.eval("b")
    with pytest.raises(quorvel.CompileError):
        bare.eval("(def c 1) (")
    with pytest.raises(quorvel.EvalError):
        bare.eval("c")


def test_define(bare):
    assert bare.define("x", {"k": [1, 2]}) is None
    assert bare.eval("x") == {"k": [1, 2]}
    bare.define(val=K("v"), name="x")
    assert bare.eval("x") == K("v")
    # A failing conversion raises its own exception and defines nothing.
    with pytest.raises(OverflowError):
        bare.define("y", 2 ** 63)
    with pytest.raises(quorvel.EvalError):
        bare.eval("y")
    with pytest.raises(OverflowError):
        bare.define("x", [1, 2 ** 64])
    assert bare.eval("x") == K("v")


def test_effect_ids(engine, bare):
    for e in (engine, bare):
        assert e.effect_id("exn") == 0xFFFF0001
        assert e.effect_id("console") == 0xFFFF0002
        assert e.effect_id(name="random") == 0xFFFF0004
        assert e.effect_id("first") is None
        assert e.effect_id("never-named-anywhere") is None
    bare.define("n", 1)
    assert bare.effect_id("n") is None


def test_engines_are_independent():
    a, b = quorvel.Engine.bare(), quorvel.Engine.bare()
    a.define("x", 1)
    b.define("x", 2)
    assert (a.eval("x"), b.eval("x")) == (1, 2)


def test_bare_engines_have_no_host_handlers(bare):
    with pytest.raises(quorvel.EvalError, match="Unhandled effect: console"):
        bare.eval("(console/println 1)")
    bare.register_handler("console", lambda op, args: ("resume", [op, args]))
    assert bare.eval("(console/println 1 :k)") == ["println", [1, K("k")]]


DEEP = """
import sys, threading, quorvel

def deep(n):
    if n == 0:
        return 0
    e = quorvel.Engine.bare()
    e.define_fn("deep", deep)
    return e.eval(f"(deep {n - 1})")

def run():
    try:
        deep(1_000_000)
    except quorvel.EvalError as e:
        print("RecursionError" in str(e))

run()
sys.setrecursionlimit(1_000_000)
run()
threading.stack_size(1 << 20)
t = threading.Thread(target=run)
t.start()
t.join()
"""


def test_evaluations_nested_through_callbacks_end_in_an_orderly_error():
    import subprocess
    import sys
    out = subprocess.run([sys.executable, "-c", DEEP], capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr[-2000:]
    assert out.stdout == "True\nTrue\nTrue\n"
