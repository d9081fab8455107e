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


def test_a_large_literal_is_recorded_converted_and_written_whole(engine):
    n = 200_000
    pairs = [[i, "s%d" % (i % 7)] for i in range(n)]
    body = " ".join('[%d "s%d"]' % (i, i % 7) for i in range(n))
    src = "(def big '[" + body + "])"
    journal = quorvel.AgentJournal()
    results = engine.eval_agent(src, journal)
    assert results == [{"value": pairs, "lineage_message": "Recorded as big@1."}]
    assert engine.eval("(= big big@1)") is True
    # Equal to the last revision: nothing recorded, in the other method too.
    assert engine.eval_text(src + " (count big)", journal) == "[" + body + "]\n" + str(n)
    fresh = quorvel.AgentJournal()
    assert engine.eval_text(src, fresh) == "[" + body + "]\nRecorded as big@1."
    # Another engine reads the journal's revision equal.
    other = quorvel.Engine.bare()
    revs = other.eval_agent("(revisions 'big)", journal)[0]["value"]
    assert [r[quorvel.Keyword("index")] for r in revs] == [1]
    assert revs[0][quorvel.Keyword("value")] == pairs


# Sequences are written in place, maps and sets by their copies: the nesting
# bound is the conversion's either way (2000 collections deep).
@pytest.mark.parametrize("outer, inner, fits", [
    (2000, None, True), (2001, None, False),
    (1000, 999, True), (1000, 1000, False), (0, 1999, True), (0, 2000, False),
])
def test_text_of_deep_data_keeps_the_conversions_bound(engine, outer, inner, fits):
    nest = "(reduce (fn [v _] [v]) {} (range {}))"
    src = nest.format("1", outer) if inner is None else nest.format("{:k " + nest.format("1", inner) + "}", outer)
    journal = quorvel.AgentJournal()
    if fits:
        core = "1" if inner is None else "{:k " + "[" * inner + "1" + "]" * inner + "}"
        assert engine.eval_text(src, journal) == "[" * outer + core + "]" * outer
    else:
        with pytest.raises(RecursionError):
            engine.eval_text(src, journal)
