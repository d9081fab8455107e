"""Agent-mode evaluation: revisions recorded in a journal the host owns."""
import pytest

import quorvel


def test_empty_text(engine):
    journal = quorvel.AgentJournal()
    assert engine.eval_agent("", journal) == [{"value": None, "lineage_message": None}]
    assert engine.eval_text("", journal) == ""


def test_revisions_and_text_layout(engine):
    journal = quorvel.AgentJournal()
    results = engine.eval_agent("(def x 5) (+ x 1)", journal)
    assert results == [{"value": 5, "lineage_message": "Recorded as x@1."},
                       {"value": 6, "lineage_message": None}]
    assert list(results[0]) == ["value", "lineage_message"]
    assert engine.eval_text("(def x 7) [1 \"s\"]", journal) == "7\nRecorded as x@2 (from x@1).\n[1 \"s\"]"


def test_a_failing_form_keeps_earlier_revisions(engine):
    journal = quorvel.AgentJournal()
    with pytest.raises(quorvel.EvalError):
        engine.eval_agent("(def x 1) (undefined-name)", journal)
    assert engine.eval("x@1") == 1


def test_one_journal_serves_two_engines_in_turn():
    journal = quorvel.AgentJournal()
    first, second = quorvel.Engine.bare(), quorvel.Engine.bare()
    assert first.eval_agent('(def x {:a ["s" 1]})', journal)[0]["lineage_message"] == "Recorded as x@1."
    results = second.eval_agent('(def x {:a ["s" 2]})', journal)
    assert results[0]["lineage_message"] == "Recorded as x@2 (from x@1)."
    # Each engine reads the revisions with its own values.
    revs = second.eval_agent("(revisions 'x)", journal)[0]["value"]
    assert [r[quorvel.Keyword("index")] for r in revs] == [1, 2]
    assert first.eval_agent('(def x {:a ["s" 2]})', journal)[0]["lineage_message"] is None
