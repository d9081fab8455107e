"""Engines and journals belong to their creating thread and are guarded
against re-entry from their own callbacks."""
import gc
import sys
import threading

import pytest

import quorvel


def on_thread(fn):
    box = {}

    def run():
        try:
            box["value"] = fn()
        except BaseException as e:  # noqa: B902 - the internal fault is a BaseException
            box["error"] = e
    t = threading.Thread(target=run)
    t.start()
    t.join()
    return box


def test_a_call_from_another_thread_is_refused(bare):
    box = on_thread(lambda: bare.eval("1"))
    err = box["error"]
    assert not isinstance(err, Exception) and isinstance(err, BaseException)
    assert "quorvel_embed::python::PyEngine is unsendable, but sent to another thread" in str(err)
    assert bare.eval("2") == 2
    assert isinstance(on_thread(lambda: bare.effect_id("exn"))["error"], BaseException)


@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")  # released here, reported
def test_a_journal_from_another_thread_is_refused(engine):
    journal = on_thread(quorvel.AgentJournal)["value"]
    with pytest.raises(BaseException, match="PyAgentJournal is unsendable, but sent to another thread"):
        engine.eval_agent("1", journal)
    assert engine.eval("1") == 1


def test_keywords_work_on_any_thread():
    k = quorvel.Keyword("a")
    assert on_thread(lambda: (k == quorvel.Keyword("a"), hash(k), k.name))["value"] == (True, hash(k), "a")


def test_release_on_another_thread_is_reported(monkeypatch):
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: seen.append((u.exc_type, str(u.exc_value))))
    holder = on_thread(lambda: [quorvel.Engine.bare(), quorvel.AgentJournal()])["value"]
    holder.clear()
    gc.collect()
    gc.collect()
    assert (RuntimeError,
            "quorvel_embed::python::PyEngine is unsendable, but is being dropped on another thread") in seen
    assert (RuntimeError,
            "quorvel_embed::python::PyAgentJournal is unsendable, but is being dropped on another thread") in seen


def test_callbacks_meet_the_borrow_flag(bare):
    other = quorvel.Engine.bare()
    seen = {}

    def handler(op, args):
        for name, call in [("eval", lambda: bare.eval("1")),
                           ("define", lambda: bare.define("x", 1)),
                           ("effect_id", lambda: bare.effect_id("exn")),
                           ("register_handler", lambda: bare.register_handler("console", handler))]:
            try:
                call()
                seen[name] = "ok"
            except RuntimeError as e:
                seen[name] = str(e)
        seen["other"] = other.eval("(+ 40 2)")
        return ("resume", 7)

    bare.register_handler("console", handler)
    assert bare.eval("(console/println 1)") == 7
    assert seen == {"eval": "Already borrowed", "define": "Already borrowed",
                    "effect_id": "Already mutably borrowed", "register_handler": "Already borrowed",
                    "other": 42}
    # Uncaught, the borrow error becomes the handler's failure.
    bare.register_handler("console", lambda op, args: bare.eval("1"))
    with pytest.raises(quorvel.EvalError) as e:
        bare.eval("(console/println 1)")
    assert str(e.value) == "Value error: handler error: RuntimeError: Already borrowed"
    assert bare.eval("(+ 1 1)") == 2
