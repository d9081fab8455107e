"""The module's surface: contents, exception classes, types and parse_edn."""
import inspect
import subprocess
import sys

import pytest

import quorvel
from conftest import PYPY

NAMES = ["Engine", "Keyword", "AgentJournal", "parse_edn", "QuorvelError", "EvalError",
         "CompileError", "HandlerError", "EffectNotFoundError"]


def test_all_lists_the_nine_names_in_order():
    assert quorvel.__all__ == NAMES
    for name in NAMES:
        assert getattr(quorvel, name) is not None


def test_exception_classes():
    assert quorvel.EvalError.__mro__[:3] == (quorvel.EvalError, quorvel.QuorvelError, Exception)
    for name, doc in [("QuorvelError", "Base exception for all Quorvel errors."),
                      ("EvalError", "Raised when Quorvel code fails to evaluate."),
                      ("CompileError", "Raised when Quorvel code fails to compile."),
                      ("HandlerError", "Raised when an effect handler callback fails."),
                      ("EffectNotFoundError", "Raised when a named effect does not exist.")]:
        cls = getattr(quorvel, name)
        assert cls.__module__ == "quorvel" and cls.__name__ == name
        assert cls.__doc__ == doc
        assert issubclass(cls, quorvel.QuorvelError)


def test_types_are_final_and_named():
    for cls in (quorvel.Engine, quorvel.Keyword, quorvel.AgentJournal):
        assert cls.__module__ == "quorvel"
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})
    for obj in (quorvel.Engine.bare(), quorvel.Keyword("a"), quorvel.AgentJournal()):
        with pytest.raises(AttributeError):
            obj.extra = 1


@pytest.mark.skipif(PYPY, reason="PyPy neither derives signatures from docstrings nor re-initialises modules")
def test_text_signatures_and_reimport():
    assert str(inspect.signature(quorvel.Engine.eval_with_source)) == "(self, /, src, source_name)"
    assert str(inspect.signature(quorvel.parse_edn)) == "(src)"
    assert quorvel.Engine.__text_signature__ == "()"
    assert quorvel.Keyword.__text_signature__ == "(name)"
    assert quorvel.Engine.eval_text.__doc__.startswith("Evaluate src in agent mode against journal like eval_agent")
    module = sys.modules.pop("quorvel")
    try:
        import quorvel as again
        assert again is module
    finally:
        sys.modules["quorvel"] = module


@pytest.mark.parametrize("text, expected", [
    ("", None),
    ("; a comment only", None),
    ("1 2 3", 3),
    ("[1 2.5 \"s\" nil true]", [1, 2.5, "s", None, True]),
    (":a/b", quorvel.Keyword("b")),
    ("'x", ["quote", "x"]),
    ("{:a #{1}}", {quorvel.Keyword("a"): frozenset({1})}),
])
def test_parse_edn(text, expected):
    assert quorvel.parse_edn(text) == expected
    assert quorvel.parse_edn(src=text) == expected


def test_parse_edn_failures():
    with pytest.raises(quorvel.CompileError) as e:
        quorvel.parse_edn("(")
    assert str(e.value) == "invalid EDN: Reader error: Unclosed list"
    assert e.value.args == ("invalid EDN: Reader error: Unclosed list",)
    with pytest.raises(quorvel.CompileError):
        quorvel.parse_edn("(] 1 2")
    with pytest.raises(TypeError, match="src"):
        quorvel.parse_edn(b"1")
    with pytest.raises(TypeError):
        quorvel.parse_edn()
    with pytest.raises(TypeError):
        quorvel.parse_edn("1", src="2")
    # A vector key has no hashable Python form.
    with pytest.raises(TypeError):
        quorvel.parse_edn("{[1] 2}")


def test_parse_edn_keeps_regexes_and_ratios():
    import fractions
    import re
    v = quorvel.parse_edn("[#\"a+\" 1/2]")
    assert v[0] == re.compile("a+")
    assert v[1] == fractions.Fraction(1, 2)


@pytest.mark.parametrize("text, expected", [
    # a written fn in an anonymous-function literal is rewritten like any other form
    ("#(list % (fn [x] %))", ["fn", ["%1"], ["list", "%1", ["fn", ["x"], "%1"]]]),
    ("#(list (fn [x] %2))", ["fn", ["%1", "%2"], ["list", ["fn", ["x"], "%2"]]]),
    # the entry a later equal key replaces is not counted
    ("#(vector {:a % :a 1})", ["fn", [], ["vector", {quorvel.Keyword("a"): 1}]]),
])
def test_parse_edn_of_anonymous_functions(text, expected):
    assert quorvel.parse_edn(text) == expected


def random_text(rng, depth, in_fn=False):
    """A random text whose map keys and set elements have hashable Python forms
    that never merge across kinds, repeated often, and no namespaces (which
    parse_edn drops)."""
    keys = [":a", ":b", '"s"', "x"]
    atoms = keys + ["1", "2.5", "1/2", "nil", "true", '#"x+"', "fn"]
    args = ["%", "%1", "%2", "%3", "%&"]
    if depth == 0 or rng.random() < 0.25:
        return rng.choice(args) if in_fn and rng.random() < 0.4 else rng.choice(atoms)
    key = lambda: rng.choice(args + keys) if in_fn and rng.random() < 0.3 else rng.choice(keys)
    items = lambda n, f=in_fn: " ".join(random_text(rng, depth - 1, f) for _ in range(rng.randrange(n + 1)))
    kind = rng.randrange(9)
    if kind == 0:
        return "[" + items(3) + "]"
    if kind in (1, 2):
        return "{" + " ".join(key() + " " + random_text(rng, depth - 1, in_fn) for _ in range(rng.randrange(5))) + "}"
    if kind == 3:
        return "#{" + " ".join(key() for _ in range(rng.randrange(4))) + "}"
    if kind in (4, 5):
        return "#(g " + items(3, True) + ")"
    if kind == 6:
        return "(fn [y] " + items(2) + ")"
    if kind == 7:
        return "'" + random_text(rng, depth - 1, in_fn)
    return "#_" + random_text(rng, depth - 1, in_fn) + " " + random_text(rng, depth - 1, in_fn)


@pytest.mark.parametrize("seed", [1, 2, 3, 4])
def test_parse_edn_generated_as_the_text_quoted_as_code(engine, seed):
    """Generated: parse_edn reads without spans; the text quoted as code is read
    with them. Both give the same data."""
    import random
    rng = random.Random(seed)
    for _ in range(150):
        text = random_text(rng, 4)
        assert quorvel.parse_edn(text) == engine.eval("'" + text), text


def test_interpreter_exit_with_live_engines():
    code = ("import quorvel\n"
            "e = quorvel.Engine()\n"
            "e.register_handler('console', lambda op, args: ('resume', None))\n"
            "e.define_fn('f', print)\n"
            "cycle = [e]; cycle.append(cycle)\n"
            "print(e.eval('(+ 1 2)'))\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout == "3\n"
