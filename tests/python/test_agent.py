"""Agent-mode evaluation. The runtime has no agent mode yet: the engine
reports that, and the behaviour it will have is kept here as expected
failures."""
import pytest

import quorvel

NOT_YET = pytest.mark.xfail(raises=quorvel.EvalError, reason="agent mode is not in the runtime yet")


def test_agent_mode_reports_that_it_is_not_available(engine):
    journal = quorvel.AgentJournal()
    with pytest.raises(quorvel.EvalError, match="agent mode is not available yet"):
        engine.eval_agent("(def x 1)", journal)
    with pytest.raises(quorvel.EvalError, match="agent mode is not available yet"):
        engine.eval_text(src="1", journal=journal)
    assert engine.eval("(+ 1 1)") == 2


@NOT_YET
def test_empty_text(engine):
    journal = quorvel.AgentJournal()
    assert engine.eval_agent("", journal) == [{"value": None, "lineage_message": None}]
    assert engine.eval_text("", journal) == ""


@NOT_YET
def test_revisions_and_text_layout(engine):
    journal = quorvel.AgentJournal()
    results = engine.eval_agent("(def x 5) (+ x 1)", journal)
    assert results == [{"value": 5, "lineage_message": "Recorded as x@1."},
                       {"value": 6, "lineage_message": None}]
    assert list(results[0]) == ["value", "lineage_message"]
    assert engine.eval_text("(def x 7) [1 \"s\"]", journal) == "7\nRecorded as x@2 (from x@1).\n[1 \"s\"]"


@NOT_YET
def test_a_failing_form_keeps_earlier_revisions(engine):
    journal = quorvel.AgentJournal()
    with pytest.raises(quorvel.EvalError):
        engine.eval_agent("(def x 1) (undefined-name)", journal)
    assert engine.eval("x@1") == 1
