"""Engines and journals belong to their creating thread and are guarded
against re-entry from their own callbacks."""
import gc
import sys
import threading
import weakref

import pytest

import quorvel
from conftest import PYPY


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


# --- Records released on any thread ---

BIG = '(do (def big (vec (range 20000))) (def s "a text the journal keeps") nil)'
ENGINE_DROPPED = (RuntimeError, "quorvel_embed::python::PyEngine is unsendable, but is being dropped on another thread")
JOURNAL_DROPPED = (RuntimeError,
                   "quorvel_embed::python::PyAgentJournal is unsendable, but is being dropped on another thread")


@pytest.fixture
def reports(monkeypatch):
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: seen.append((u.exc_type, str(u.exc_value))))
    return seen


def live_records():
    """(engines, journals) whose native records exist, once the collector
    has freed all it can: PyPy may need several rounds for objects that
    earlier garbage kept."""
    counts = None
    for _ in range(30):
        gc.collect()
        counts, last = quorvel._live_records(), counts
        if counts == last:
            break
    return counts


def back_to(before):
    """The counts have come back to `before`. Under PyPy, garbage of earlier
    tests may be freed meanwhile too, so they may also fall below."""
    after = live_records()
    if PYPY:
        assert all(a <= b for a, b in zip(after, before)), (after, before)
    else:
        assert after == before


def busy_pair(native=None):
    """A full engine holding a large vector and a Python native, and a
    journal it recorded a text in (the two share the text's buffer)."""
    engine, journal = quorvel.Engine(), quorvel.AgentJournal()
    engine.eval(BIG)
    engine.define_fn("f", native or (lambda x: x + 1))
    assert engine.eval_agent("(def s (str s \"!\"))", journal)[0]["lineage_message"] == "Recorded as s@1."
    return engine, journal


class Owner:
    """An object whose engine's native is its own bound method: a cycle
    through the engine, which only a collector that traverses extension
    objects can break."""

    def __init__(self):
        self.engine, self.journal = busy_pair(self.inc)

    def inc(self, x):
        return x + 1


def on_worker(fn):
    """fn's value, run on a new thread; what it raised, raised here."""
    box = on_thread(fn)
    if "error" in box:
        raise box["error"]
    return box["value"]


def make_and_drop_on_worker(n):
    def work():
        for _ in range(n):
            engine, journal = busy_pair()
            assert engine.eval("(f (count big))") == 20001
            del engine, journal
    on_worker(work)


def worker_pairs(n):
    return on_worker(lambda: [busy_pair() for _ in range(n)])


def drop_on_main(n):
    pairs = worker_pairs(n)
    pairs.clear()


def cycle_collected_on_main(n):
    def work():
        box = [busy_pair() for _ in range(n)]
        box.append(box)
    on_worker(work)
    gc.collect()


def owners_collected_on_main(n):
    on_worker(lambda: [Owner() for _ in range(n)])
    gc.collect()


def drop_on_worker(n):
    pairs = [busy_pair() for _ in range(n)]

    def work():
        pairs.clear()
        gc.collect()  # where PyPy frees them
    on_worker(work)


# How the records go: (case, reported as dropped on another thread).
# Where the release runs depends on the interpreter (PyPy frees on the
# thread its collector runs on), so only the cases that fix it check the
# reports.
RELEASES = [
    (make_and_drop_on_worker, None),
    (drop_on_main, True),
    (cycle_collected_on_main, None),
    (owners_collected_on_main, None),
    (drop_on_worker, True),
]


@pytest.mark.parametrize("release, reported", RELEASES, ids=[r[0].__name__ for r in RELEASES])
def test_records_are_freed_on_whichever_thread_releases_them(release, reported, reports):
    if release is owners_collected_on_main and PYPY:
        pytest.skip("PyPy's C-API layer does not traverse extension objects: the cycle stays")
    n = 6
    before = live_records()
    release(n)
    back_to(before)
    if reported:
        assert reports.count(ENGINE_DROPPED) == n and reports.count(JOURNAL_DROPPED) == n
    assert quorvel.Engine().eval("(+ 1 2)") == 3


def test_the_count_follows_records_made_and_freed_elsewhere(reports):
    engines, journals = live_records()
    pairs = worker_pairs(3)
    now = quorvel._live_records()
    assert now[0] >= engines + 3 and now[1] >= journals + 3
    on_worker(pairs.clear)
    back_to((engines, journals))


def test_the_callables_of_an_engine_freed_elsewhere_are_given_back(reports):
    def native(x):
        return x * 2
    gone = weakref.ref(native)
    pairs = on_worker(lambda: [busy_pair(native) for _ in range(2)])
    del native
    pairs.clear()
    live_records()
    assert gone() is None and ENGINE_DROPPED in reports


def test_engines_of_a_thread_keep_working_while_others_are_freed(reports):
    """Records of other engines freed on this thread, between and during
    evaluations (from a callback), leave this thread's engines intact."""
    mine, journal = busy_pair()
    pending = worker_pairs(4)

    def free_some(op, args):
        del pending[:2]
        gc.collect()
        return ("resume", len(pending))
    mine.register_handler("console", free_some)
    assert mine.eval("[(console/println 1) (f (count big))]") == [2, 20001]
    pending.clear()
    gc.collect()
    assert mine.eval_agent("(def s (str s \"?\"))", journal)[0]["lineage_message"] == "Recorded as s@2 (from s@1)."
    assert mine.eval("s") == "a text the journal keeps!?"
