"""The module in a long-running application: engines in reference cycles,
interrupts while the machine runs, exceptions of callables that keep their
identity, and BaseExceptions that are no language errors."""
import gc
import os
import random
import signal
import subprocess
import time
import weakref

import pytest

import quorvel
from conftest import PYPY

LOOP = "(loop [i 0] (if (< i 4000000000) (recur (+ i 1)) i))"
SWALLOW = "(with-handler [exn] {} :handle (raise [e k] :swallowed))"


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


class Owner:
    """An application object that owns an engine whose native reaches back
    to the owner: through the bound method directly (a cycle), or through a
    weak reference to the owner (no cycle)."""

    def __init__(self, weak):
        self.engine = quorvel.Engine.bare()
        self.engine.define("big", list(range(20_000)))
        if weak:
            me = weakref.ref(self)
            self.engine.define_fn("scale", lambda x: me().factor * x)
        else:
            self.engine.define_fn("scale", self.scale)
        self.factor = 2

    def scale(self, x):
        return self.factor * x


@pytest.mark.parametrize("weak", [False, True])
def test_an_owner_and_its_engine_are_collected(weak):
    owner = Owner(weak)
    assert owner.engine.eval("(scale 21)") == 42
    gone = weakref.ref(owner)
    del owner
    for _ in range(3):
        gc.collect()
    # PyPy's C-API layer does not traverse extension objects: there only the
    # owner that reaches its engine's natives through a weak reference goes.
    assert (gone() is None) == (weak or not PYPY)


def engines_in_cycles(count):
    """Makes `count` owners in cycles, collecting after every tenth, and
    gives the growth of resident memory (bytes) over the last 250."""
    before = 0
    for i in range(count):
        if i == count - 250:
            gc.collect()
            before = rss_bytes()
        Owner(False)
        if i % 10 == 9:
            gc.collect()
    gc.collect()
    return rss_bytes() - before


def test_engines_in_cycles_release_their_machines():
    """Owners whose engines hold a 20k-element vector and a native bound to
    the owner: the collector releases them all, machines included, so memory
    stays flat (each leaked engine would keep about 0.9 MB)."""
    if PYPY:
        # PyPy's C-API layer does not traverse extension objects: the cycle
        # stays, and collecting must be harmless.
        engines_in_cycles(20 + 250)
        return
    grown = engines_in_cycles(50 + 250)
    print(f"resident memory grew by {grown / 2**20:.1f} MiB over 250 engines")
    assert grown < 25 * 2**20


def test_the_collector_sees_what_an_engine_holds(bare):
    def f():
        return 1

    def h(op, args):
        return ("resume", None)
    bare.define_fn("f", f)
    bare.register_handler("console", h)
    if not PYPY:
        held = gc.get_referents(bare)
        assert f in held and h in held
        del held
    # A replaced handler's callable is released with its adapter.
    gone = weakref.ref(h)
    bare.register_handler("console", lambda op, args: ("resume", 2))
    del h
    gc.collect()
    assert gone() is None
    assert bare.eval("[(f) (console/println 1)]") == [1, 2]


def test_a_cycle_through_the_kept_exception_is_collected():
    # The traceback of a callable's exception reaches the frame that holds
    # the engine; the engine keeps the exception only for the evaluation.
    def make():
        e = quorvel.Engine.bare()

        def boom():
            raise KeyError(e)
        e.define_fn("boom", boom)
        with pytest.raises(quorvel.EvalError):
            e.eval("(boom)")
        return weakref.ref(boom)
    gone = make()
    for _ in range(3):
        gc.collect()
    if not PYPY:
        assert gone() is None


# --- Exceptions of callables ---

def test_the_exception_of_a_callable_is_the_cause(bare):
    def lookup(k):
        return {}[k]
    bare.define_fn("lookup", lookup)
    with pytest.raises(quorvel.EvalError) as e:
        bare.eval('(lookup "zzz")')
    assert str(e.value) == "Value error: handler error: KeyError: 'zzz'"
    cause = e.value.__cause__
    assert isinstance(cause, KeyError) and cause.args == ("zzz",)
    frames = []
    tb = cause.__traceback__
    while tb:
        frames.append(tb.tb_frame.f_code.co_name)
        tb = tb.tb_next
    assert "lookup" in frames

    def handler(op, args):
        raise ValueError("bad input")
    bare.register_handler("console", handler)
    with pytest.raises(quorvel.EvalError) as e:
        bare.eval("(console/println 1)")
    assert isinstance(e.value.__cause__, ValueError)
    # A result that does not convert: the conversion's error is the cause.
    bare.define_fn("big", lambda: 2 ** 64)
    with pytest.raises(quorvel.EvalError) as e:
        bare.eval("(big)")
    assert isinstance(e.value.__cause__, OverflowError)


def test_only_the_failure_that_ends_the_evaluation_has_a_cause(bare):
    bare.define_fn("boom", lambda: 1 / 0)
    assert bare.eval(SWALLOW.format("(boom)")) == quorvel.Keyword("swallowed")
    with pytest.raises(quorvel.EvalError) as e:
        bare.eval("(do (with-handler [exn] (boom) :handle (raise [e k] 0)) (/ 1 0))")
    assert str(e.value) == "Division by zero" and e.value.__cause__ is None
    # The same text raised by the language itself after the callable's error
    # was caught is still that error: only the text tells them apart.
    with pytest.raises(quorvel.EvalError) as e:
        bare.eval("(boom)")
    assert isinstance(e.value.__cause__, ZeroDivisionError)
    with pytest.raises(quorvel.EvalError) as e:
        bare.eval("(/ 1 0)")
    assert e.value.__cause__ is None


class Custom(BaseException):
    pass


def install_callback(engine, register, fn):
    """Installs fn as a native or as the console handler; the text that calls it."""
    if register == "native":
        engine.define_fn("stop", fn)
        return "(stop)"
    engine.register_handler("console", fn)
    return "(console/println 1)"


@pytest.mark.parametrize("exc", [KeyboardInterrupt(), SystemExit(3), Custom("mine"), GeneratorExit()])
@pytest.mark.parametrize("register", ["native", "handler"])
def test_base_exceptions_are_not_language_errors(bare, exc, register):
    calls = []

    def raising(*args):
        calls.append(1)
        raise exc
    text = install_callback(bare, register, raising)
    for program in [text, SWALLOW.format(text), "(map (fn [x] {}) [1 2 3])".format(text)]:
        with pytest.raises(BaseException) as e:
            bare.eval(program)
        assert e.value is exc
    assert len(calls) == 3  # the map stopped at its first call
    assert bare.eval("(+ 1 2)") == 3


def test_a_base_exception_in_a_nested_engine_stops_both(bare):
    inner = quorvel.Engine.bare()
    inner.define_fn("stop", lambda: (_ for _ in ()).throw(KeyboardInterrupt()))
    bare.define_fn("inner", lambda: inner.eval(SWALLOW.format("(stop)")))
    with pytest.raises(KeyboardInterrupt):
        bare.eval(SWALLOW.format("(inner)"))
    assert bare.eval("(+ 1 2)") == 3 and inner.eval("(+ 1 2)") == 3


def test_agent_evaluations_stop_too(bare):
    bare.define_fn("stop", lambda: (_ for _ in ()).throw(SystemExit(1)))
    journal = quorvel.AgentJournal()
    for run in (bare.eval_agent, bare.eval_text):
        with pytest.raises(SystemExit):
            run("(def x 1) " + SWALLOW.format("(stop)"), journal)


class Unsayable(Exception):
    """An exception whose str() raises what it was made with."""

    def __init__(self, raised):
        super().__init__()
        self.raised = raised

    def __str__(self):
        raise self.raised


@pytest.mark.parametrize("exc", [KeyboardInterrupt(), SystemExit(3), Custom("mine"), GeneratorExit()])
@pytest.mark.parametrize("register", ["native", "handler"])
def test_a_base_exception_from_str_of_a_callbacks_exception_stops(bare, exc, register):
    def raising(*args):
        raise Unsayable(exc)
    text = install_callback(bare, register, raising)
    for program in [text, SWALLOW.format(text)]:
        with pytest.raises(BaseException) as e:
            bare.eval(program)
        assert e.value is exc
        assert isinstance(e.value.__context__, Unsayable)
    # An Exception from str() is still only the text of a handler error.
    bare.define_fn("fails", lambda: (_ for _ in ()).throw(Unsayable(ValueError("no"))))
    assert bare.eval(SWALLOW.format("(fails)")) == quorvel.Keyword("swallowed")
    with pytest.raises(quorvel.EvalError, match="handler error: Unsayable: <exception str\\(\\) failed>$"):
        bare.eval("(fails)")
    assert bare.eval("(+ 1 2)") == 3


# --- Signals while the machine runs ---

def interrupt_after(seconds, signum=signal.SIGINT):
    """Sends the signal to this process after the delay, from a child process:
    a thread of this process would wait for the interpreter lock, which an
    evaluation holds throughout."""
    return subprocess.Popen(["sh", "-c", f"sleep {seconds}; kill -{int(signum)} {os.getpid()}"])


@pytest.mark.parametrize("program", [
    LOOP,
    SWALLOW.format(LOOP),
    # calls only: no loop, no allocation
    "(do (defn fib [n] (if (< n 2) n (+ (fib (- n 1)) (fib (- n 2))))) (fib 60))",
    # the loop inside a stepping native's callback
    "(reduce (fn [a x] (loop [i 0] (if (< i 4000000000) (recur (+ i 1)) i))) 0 [1 2])",
])
def test_ctrl_c_ends_a_long_evaluation(engine, program):
    start = time.monotonic()
    child = interrupt_after(0.2)
    try:
        with pytest.raises(KeyboardInterrupt):
            engine.eval(program)
    finally:
        child.wait()
    # Each program runs far longer than the bound unless it is interrupted;
    # the check runs every few milliseconds, the bound leaves room for a
    # busy machine.
    assert time.monotonic() - start < 5.0
    assert engine.eval("(+ 1 2)") == 3


def interrupted(engine, program, seconds, evaluate=None):
    """Evaluates the program (with engine.eval, or the given evaluate) with
    SIGINT sent to this process after the delay (from a child process, which
    prints the wall-clock time of the kill). Answers the seconds from the
    kill to the KeyboardInterrupt, or None when the evaluation ended first; a
    signal that comes after the evaluation is absorbed, never raised into the
    test run."""
    armed = True

    def on_sigint(signum, frame):
        if armed:
            raise KeyboardInterrupt
    old = signal.signal(signal.SIGINT, on_sigint)
    child = subprocess.Popen(["sh", "-c", f"sleep {seconds}; date +%s.%N; kill -INT {os.getpid()}"],
                             stdout=subprocess.PIPE, text=True)
    stopped = None
    try:
        try:
            (evaluate or engine.eval)(program)
        except KeyboardInterrupt:
            stopped = time.time()
        armed = False
        sent = float(child.communicate()[0])
    finally:
        armed = False
        child.wait()
        signal.signal(signal.SIGINT, old)
    return None if stopped is None else stopped - sent


@pytest.fixture(scope="module")
def text_engine():
    e = quorvel.Engine()
    e.define("text", "lorem42 " * 3_750_000)  # 30 MB
    return e


# Each runs for seconds in natives (building a range, walking it with a
# native or a callback that meets no other check, sorting with a
# comparator, matching); the signal comes while it does.
@pytest.mark.parametrize("program, seconds", [
    ("(reduce + (range 30000000))", 0.3),
    ("(reduce (fn [a x] (+ a x)) 0 (range 30000000))", 0.8),
    ("(count (map inc (range 50000000)))", 0.6),
    ("(count (sort (fn [a b] (< a b)) (reverse (range 3000000))))", 0.6),
    ("(count (into #{} (range 5000000)))", 0.5),
    ("(count (re-seq #\"[a-z]+\" text))", 0.3),
])
def test_ctrl_c_ends_a_long_native(text_engine, program, seconds):
    delay = interrupted(text_engine, program, seconds)
    assert delay is not None, "the evaluation ended before the signal"
    # The check comes every few milliseconds; the bound leaves room for a
    # busy machine.
    assert delay < 2.0
    assert text_engine.eval("(count (re-seq #\"[0-9]+\" (subs text 0 80)))") == 10


@pytest.fixture(scope="module")
def data_engine():
    e = quorvel.Engine()
    e.define("text", "lorem42 " * 3_750_000)  # 30 MB
    e.eval("""(do (defn pairs [] (vec (map (fn [i] [i (str i)]) (range 500000))))
                  (def pv (pairs)) (def pw (pairs))
                  (def maps (vec (map (fn [i] {:id i :b [i]}) (range 500000))))
                  (def words (split text " "))
                  (def shuffled (vec (map (fn [i] (mod (* i 7919) 1000003)) (range 4000000))))
                  (defn nest [n] (loop [i 0 v nil] (if (< i n) (recur (+ i 1) [v i]) v)))
                  (def deep-a (nest 300000)) (def deep-b (nest 300000))
                  (def numbers (vec (range 1000000)))
                  nil)""")
    return e


MANY_FORMS = "(+ 1 2)\n" * 2_000_000
ONE_LITERAL = "(count '[" + "[1 \"a\"] " * 2_000_000 + "])"
# The same text evaluated as an agent's.
AGENT_TEXT = "(def n " + ONE_LITERAL + ")"


# Each runs for a long while inside one native, the reader or the compiler,
# where only the machine's step budget lets the host in; the signal comes
# while it runs.
@pytest.mark.parametrize("program, seconds", [
    ("(= pv pw)", 0.05),
    ("(count (conj #{} pv))", 0.02),
    ("(string-length (pr-str pv))", 0.02),
    ("(string-length (join \" \" words))", 0.05),
    ("(count (split text \" \"))", 0.05),
    ("(string-length (upper-case text))", 0.02),
    ("(count (read-string (str \"[\" text \"]\")))", 0.2),
    ("(count (view-all #x\"/**/b\" maps))", 0.1),
    ("(count (view-all #x\"/*[.id = -1]\" maps))", 0.05),
    ("(count (sort shuffled))", 0.1),
    ("(count (sort-by - shuffled))", 0.1),
    (MANY_FORMS, 0.3),
    (ONE_LITERAL, 0.3),
    (AGENT_TEXT, 0.3),
    ("(= deep-a deep-b)", 0.1),
    ("(string-length (apply str numbers))", 0.05),
], ids=["equal", "hash", "pr-str", "join", "split", "upper-case", "read-string", "xpath-deep",
        "xpath-filter", "sort", "sort-by", "many-forms", "one-literal", "agent-text", "equal-deep",
        "apply-str"])
def test_ctrl_c_ends_a_long_step(data_engine, program, seconds):
    # A step that a fast machine ends before the signal comes is run again
    # until it does: the signal still finds it running, mostly inside the
    # step. The reader and compiler rows are one text each.
    evaluate = None
    if program == AGENT_TEXT:
        journal = quorvel.AgentJournal()
        evaluate = lambda text: data_engine.eval_agent(text, journal)  # noqa: E731
    elif program not in (MANY_FORMS, ONE_LITERAL):
        program = f"(loop [i 0] (do {program} (recur (+ i 1))))"
    delay = interrupted(data_engine, program, seconds, evaluate)
    assert delay is not None, "the evaluation ended before the signal"
    assert delay < 2.0
    assert data_engine.eval("(and (= pv pw) (contains? (conj #{} pw) pv) (= 2 (count (read-string \"[1 2]\"))))")


# Agent evaluations of a large literal kept whole (recorded, converted to
# Python, written as text) and the text of a large result: the signal comes
# at a point of the text chosen by the delay, whichever phase runs then.
LARGE_LITERAL = "(def big '[" + "[1 \"a\"] " * 2_000_000 + "])"


@pytest.mark.parametrize("method, program, seconds", [
    ("eval_agent", LARGE_LITERAL, 0.3),
    ("eval_agent", LARGE_LITERAL, 1.2),
    ("eval_text", LARGE_LITERAL, 0.3),
    ("eval_text", LARGE_LITERAL, 1.2),
    ("eval_text", "(vec (concat pv pw pv pw))", 0.2),
], ids=["agent-early", "agent-late", "text-early", "text-late", "text-of-pairs"])
def test_ctrl_c_ends_agent_evaluations_of_large_data(data_engine, method, program, seconds):
    journal = quorvel.AgentJournal()
    evaluate = lambda text: getattr(data_engine, method)(text, journal)  # noqa: E731
    delay = interrupted(data_engine, program, seconds, evaluate)
    if delay is None:
        pytest.skip("the evaluation ended before the signal")
    assert delay < 2.0
    assert data_engine.eval_text("(def x [1 \"a\"]) (count pv)", journal) == '[1 "a"]\nRecorded as x@1.\n500000'


@pytest.fixture(scope="module")
def big_texts():
    return {"map": "{" + " ".join(f"{i} {i}" for i in range(1_000_000)) + "}",
            "set": "#{" + " ".join(str(i) for i in range(1_000_000)) + "}"}


# A parse of a 1M-entry map or set, and a text holding one as a literal,
# signalled while they read, build and (later) free what they read; the
# later signals may come after a fast machine is done, or find a parse
# freeing what the stopped one before it left.
@pytest.mark.parametrize("kind", ["map", "set"])
@pytest.mark.parametrize("way", ["parse", "eval"])
def test_ctrl_c_ends_the_reading_and_freeing_of_a_large_map_or_set(bare, big_texts, kind, way):
    text = big_texts[kind]
    evaluate = quorvel.parse_edn if way == "parse" else bare.eval
    program = text if way == "parse" else f"(count '{text})"
    first = interrupted(bare, program, 0.05, evaluate)
    assert first is not None, "the evaluation ended before the signal"
    assert first < 2.0
    for seconds in (0.3, 0.8):
        delay = interrupted(bare, program, seconds, evaluate)
        assert delay is None or delay < 2.0
    result = evaluate(program)
    assert (len(result) if way == "parse" else result) == 1_000_000
    assert quorvel.parse_edn("{1 2 1 3}") == {1: 3}


# Data crossing into the engine (define) and results crossing back: each
# conversion runs again and again until the signal comes, mostly inside one.
@pytest.fixture(scope="module")
def crossing_engine():
    e = quorvel.Engine()
    e.eval("""(do (def ints (vec (range 2000000)))
                  (def pairs (vec (map (fn [i] [i (str i)]) (range 800000))))
                  (def entries (into {} (map (fn [i] [i (str i)]) (range 800000))))
                  (def members (set (map str (range 800000))))
                  nil)""")
    return e


@pytest.mark.parametrize("way", ["define ints", "define pairs", "define dict",
                                 "result vector", "result pairs", "result map", "result set"])
def test_ctrl_c_ends_a_long_conversion(crossing_engine, way):
    e = crossing_engine
    n = 800_000
    data = {
        "define ints": lambda: list(range(2_000_000)),
        "define pairs": lambda: [[i, str(i)] for i in range(n)],
        "define dict": lambda: {i: str(i) for i in range(n)},
    }
    if way.startswith("define"):
        value = data[way]()
        step = lambda: e.define("x", value)  # noqa: E731
    else:
        name = {"result vector": "ints", "result pairs": "pairs", "result map": "entries", "result set": "members"}[way]
        step = lambda: e.eval(name)  # noqa: E731

    def again(_):
        while True:
            step()
    thresholds = None if PYPY else gc.get_threshold()
    delay = interrupted(e, None, 0.3, again)
    assert delay is not None
    assert delay < 2.0
    # CPython's full collections, held off while a conversion runs, are due
    # again as before.
    assert thresholds is None or gc.get_threshold() == thresholds
    # The engine still works, and converts in full.
    assert e.eval("(count entries)") == n
    if way.startswith("define"):
        e.define("x", value)
        assert e.eval("(count x)") == len(value)
    else:
        assert len(step()) == (2_000_000 if way == "result vector" else n)


# A conversion long enough holds Python's full collections off while it runs
# (its last threshold out of reach), and leaves the thresholds as it found
# them, as does one that a signal handler stops.
@pytest.mark.skipif(PYPY, reason="PyPy's collector has no thresholds")
def test_conversions_leave_pythons_collector_as_they_found_it(engine):
    before = gc.get_threshold()
    engine.eval("(def many (vec (map (fn [i] [i (str i)]) (range 5000))))")

    def converting(_):
        while True:
            engine.eval("many")
            quorvel.parse_edn("[" + "{:a [1]} " * 5000 + "]")
    try:
        for thresholds in [(700, 10, 10), (500, 7, 3), before]:
            gc.set_threshold(*thresholds)
            assert len(engine.eval("many")) == 5000
            assert len(quorvel.parse_edn("[" + "{:a [1]} " * 5000 + "]")) == 5000
            assert gc.get_threshold() == thresholds
            assert interrupted(engine, None, 0.05, converting) is not None
            assert gc.get_threshold() == thresholds
    finally:
        gc.set_threshold(*before)


@pytest.fixture(scope="module")
def long_text_engine():
    e = quorvel.Engine()
    # 5 MB of a and b at random: the search for "a[ab]{20}c" meets far more
    # states than the regex engine's fast automaton keeps.
    coin = bytes.maketrans(bytes(range(256)), bytes(b"ab"[i & 1] for i in range(256)))
    e.define("ab", random.Random(5).randbytes(5_000_000).translate(coin).decode())
    e.define("big", "lorem42 " * 6_250_000)  # 50 MB
    e.define("big20", "lorem42 " * 2_500_000)  # 20 MB
    e.define("wide", "\u00e9" * 25_000_000)  # 50 MB of two-byte characters
    return e


# Each is one native over a long text: a regex search (one the engine runs
# with its slow path; one that meets no match), a literal replacement,
# concatenation, printing, trimming, formatting and a substring far into
# the text. Each is run in a loop until the signal comes; a second signal
# ends the next run too.
@pytest.mark.parametrize("program", [
    "(re-find #\"a[ab]{20}c\" ab)",
    "(re-matches #\"a[ab]{20}c\" ab)",
    "(replace ab #\"a[ab]{20}c\" \"x\")",
    "(re-find #\"[0-9]{3}x\" big)",
    "(re-matches #\"[a-z]{8}\" big)",
    "(replace-first big #\"zz\" \"x\")",
    "(replace big \"lorem\" \"ipsum!\")",
    "(replace big20 \"\" \"-\")",
    "(string-length (str big big big big))",
    "(string-length (pr-str big))",
    "(string-length (trim big))",
    "(string-length (format big 1))",
    "(subs wide 24999990)",
], ids=["re-find-slow", "re-matches-slow", "replace-slow", "re-find-none", "re-matches", "replace-first-none",
        "replace-literal", "replace-empty", "str", "pr-str", "trim", "format", "subs"])
def test_ctrl_c_ends_a_long_text_native(long_text_engine, program):
    looped = f"(loop [i 0] (do {program} (recur (+ i 1))))"
    for seconds in (0.3, 0.2):
        delay = interrupted(long_text_engine, looped, seconds)
        assert delay is not None, "the evaluation ended before the signal"
        assert delay < 2.0
    assert long_text_engine.eval("(re-find #\"a[ab]{2}c\" (str (subs ab 0 100) \"abbc\"))") == "abbc"
    assert long_text_engine.eval("(replace \"a-b\" \"-\" \"+\")") == "a+b"
    assert long_text_engine.eval("(subs wide 24999998)") == "\u00e9\u00e9"


@pytest.fixture(scope="module")
def collection_engine():
    e = quorvel.Engine()
    e.eval("""(do (def ma (into {} (map (fn [i] [i i]) (range 2000000))))
                  (def mb (into {} (map (fn [i] [i i]) (reverse (range 2000000)))))
                  (def sa (set (range 3000000))) (def sb (set (reverse (range 3000000))))
                  (defn nest [n] (loop [i 0 v []] (if (< i n) (recur (+ i 1) [i v]) v)))
                  (def na (nest 1000000)) (def nb (nest 1000000))
                  (defn table [] (vec (map (fn [i] {:id i :name (str "n" i) :score (* 0.5 i)}) (range 600000))))
                  (def ta (table)) (def tb (table))
                  (def v (vec (range 3000000)))
                  (def kv (vec (mapcat (fn [i] [i i]) (range 1500000))))
                  nil)""")
    return e


# Long comparisons of large collections and calls with millions of
# arguments, inside one native or one comparison; the signal comes while
# they run.
@pytest.mark.parametrize("program, seconds", [
    ("(= ma mb)", 0.05),
    ("(= sa sb)", 0.05),
    ("(= na nb)", 0.05),
    ("(= ta tb)", 0.05),
    ("(count (apply hash-set v))", 0.1),
    ("(count (apply hash-map kv))", 0.1),
    ("(count (apply conj #{} v))", 0.1),
    ("(count (apply assoc {} kv))", 0.1),
    ("(count (apply dissoc ma v))", 0.1),
], ids=["equal-maps", "equal-sets", "equal-nested", "equal-tables", "hash-set", "hash-map", "conj-set",
        "assoc", "dissoc"])
def test_ctrl_c_ends_a_long_collection_step(collection_engine, program, seconds):
    program = f"(loop [i 0] (do {program} (recur (+ i 1))))"
    delay = interrupted(collection_engine, program, seconds)
    assert delay is not None, "the evaluation ended before the signal"
    assert delay < 2.0
    assert collection_engine.eval("(and (= ma mb) (= sa sb) (= 3 (count (apply hash-set [1 2 3 1]))))")


def test_an_exception_of_a_signal_handler_ends_the_evaluation(bare):
    class Timeout(Exception):
        pass

    def on_alarm(signum, frame):
        raise Timeout("too long")
    old = signal.signal(signal.SIGALRM, on_alarm)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.1)
        with pytest.raises(Timeout, match="too long"):
            bare.eval(SWALLOW.format(LOOP))
        # A handler that raises nothing lets the evaluation go on.
        signal.signal(signal.SIGALRM, lambda signum, frame: None)
        signal.setitimer(signal.ITIMER_REAL, 0.01)
        assert bare.eval("(loop [i 0] (if (< i 3000000) (recur (+ i 1)) i))") == 3_000_000
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)
    assert bare.eval("(+ 1 2)") == 3


# Fifty strings: with their vector, 51 objects in the engine's heap each time
# they cross.
FIFTY = [f"item {i}" for i in range(50)]


@pytest.mark.parametrize("way", ["define and read", "define only", "native", "handler"])
def test_what_the_host_gives_an_engine_is_collected(bare, way):
    # Each round replaces what the last one gave, and evaluates nothing that
    # allocates: the live objects stay bounded all the same.
    if way == "native":
        bare.define_fn("f", lambda: FIFTY)
    elif way == "handler":
        bare.register_handler("console", lambda op, args: ("resume", FIFTY))
    steps = {
        "define and read": lambda: bare.define("d", FIFTY) or bare.eval("(count d)"),
        "define only": lambda: bare.define("d", FIFTY),
        "native": lambda: bare.eval("(count (f))"),
        "handler": lambda: bare.eval("(count (console/println 1))"),
    }
    step = steps[way]
    rounds = 3000
    live, protos = [], []
    for _ in range(rounds):
        step()
        live.append(quorvel._heap_objects(bare))
        protos.append(quorvel._prototypes(bare))
    # 153,000 objects given in all: the later rounds peak where the first
    # ones did, far below what was given.
    first, later = max(live[:rounds // 3]), max(live[rounds // 3:])
    assert later <= first + 51 * 20 and later < 51 * rounds // 10, (first, later)
    # Each evaluation compiles a form: its prototype goes once it has run.
    first, later = max(protos[:rounds // 3]), max(protos[rounds // 3:])
    assert later <= first, (first, later)
    assert bare.eval("(count d)" if "define" in way else "(+ 1 2)") == (50 if "define" in way else 3)
