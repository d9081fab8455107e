"""The module's documentation: its docstrings, and the Python examples of the
guide (docs/*.md), run as doctests against the results they show."""
import doctest
import inspect
import os
import pathlib
import re

import pytest

import quorvel
from conftest import PYPY

DOCS = pathlib.Path(__file__).resolve().parents[2] / "docs"
METHODS = ["bare", "with_defaults", "eval", "eval_with_source", "define", "define_fn",
           "register_handler", "effect_id", "eval_agent", "eval_text"]


def test_module_and_classes_say_what_they_are():
    assert "Engine" in quorvel.__doc__ and "parse_edn" in quorvel.__doc__
    for cls in (quorvel.Engine, quorvel.Keyword, quorvel.AgentJournal):
        assert len(inspect.getdoc(cls)) > 100, cls


@pytest.mark.skipif(PYPY, reason="PyPy does not split the text signature from the docstring")
def test_each_method_documents_its_parameters_and_what_it_raises():
    assert sorted(METHODS) == sorted(n for n, v in vars(quorvel.Engine).items()
                                     if not n.startswith("_") and (callable(v) or isinstance(v, staticmethod)))
    for name in METHODS + ["parse_edn"]:
        f = getattr(quorvel, name) if name == "parse_edn" else getattr(quorvel.Engine, name)
        doc = f.__doc__
        assert doc and "--" not in doc.splitlines()[0], name
        params = [p for p in inspect.signature(f).parameters if p != "self"]
        for p in params:
            assert re.search(rf"\b{p}\b", doc), (name, p)
        assert re.search(r"\b[Rr]eturns?\b", doc), name
        if params:
            assert re.search(r"\bRaises\b", doc), name
    text = _help(quorvel.Engine)
    for name in METHODS:
        assert re.search(rf"^ \|  {name}\(", text, re.M), name
    # The eval_text docstring describes what it returns, not a console.
    assert "REPL" not in quorvel.Engine.eval_text.__doc__


@pytest.mark.skipif(PYPY, reason="PyPy does not split the text signature from the docstring")
def test_docstrings_name_what_a_call_from_another_thread_raises(bare):
    import threading
    seen = []

    def call():
        try:
            bare.eval("1")
        except BaseException as e:  # noqa: B902 - the internal fault is a BaseException
            seen.append(e)
    t = threading.Thread(target=call)
    t.start()
    t.join()
    raised = type(seen[0]).__name__
    assert raised == "InternalError" and not isinstance(seen[0], Exception)
    for name in ["eval", "effect_id", "eval_agent"]:
        doc = getattr(quorvel.Engine, name).__doc__
        assert raised in doc and "another thread" in doc, name
        assert not re.search(r"RuntimeError when (the engine is )?used from another thread", doc), name
    assert raised in quorvel.AgentJournal.__doc__


def _help(obj):
    import pydoc
    return pydoc.render_doc(obj, renderer=pydoc.plaintext)


def python_examples(path):
    """The text of the python blocks of a markdown file, with their first lines."""
    blocks, current, start = [], None, 0
    for n, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
        if current is None:
            if line.strip() == "```python":
                current, start = [], n
        elif line.strip() == "```":
            blocks.append((start, "\n".join(current) + "\n"))
            current = None
        else:
            current.append(line)
    return blocks


GUIDE_FILES = sorted(p for p in DOCS.glob("*.md") if python_examples(p))


def test_the_guide_has_python_examples():
    assert GUIDE_FILES


@pytest.mark.parametrize("path", GUIDE_FILES, ids=lambda p: p.name)
def test_guide_python_examples(path):
    # The blocks of a file share one namespace, in order.
    globs = {}
    parser = doctest.DocTestParser()
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
    for start, text in python_examples(path):
        test = parser.get_doctest(text, globs, f"{path.name}:{start}", str(path), start)
        runner.run(test, clear_globs=False)
        globs = test.globs  # the test ran in a copy
    failed, attempted = runner.summarize(verbose=False)
    assert attempted > 0
    assert failed == 0
