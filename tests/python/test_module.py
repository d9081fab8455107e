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
