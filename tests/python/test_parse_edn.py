"""parse_edn in a hostile or unusual host: the module under another name,
hardened or patched standard modules, and signals during a long parse."""
import gc
import os
import pickle
import shutil
import signal
import subprocess
import sys
import textwrap
import time

import pytest

import quorvel

from conftest import PYPY

# Every kind of object that parse_edn makes by a class or function of its own
# or of a standard module.
MIXED = '[:a 1/2 #"b+" #{:c} {:k [1 2.5 "s" nil true]} sym]'


def check_mixed(q, v):
    import fractions
    import re
    assert v == [q.Keyword("a"), fractions.Fraction(1, 2), re.compile("b+"), frozenset({q.Keyword("c")}),
                 {q.Keyword("k"): [1, 2.5, "s", None, True]}, "sym"]
    assert type(v[0]) is q.Keyword and type(next(iter(v[3]))) is q.Keyword


def run_python(code, *flags, path=None):
    env = dict(os.environ)
    if path is not None:
        env["PYTHONPATH"] = path
    out = subprocess.run([sys.executable, *flags, "-c", code], capture_output=True, text=True,
                         env=env, timeout=300)
    assert out.returncode == 0, out.stderr
    return out.stdout


@pytest.fixture
def package(tmp_path):
    """A folder holding the package mypkg, which holds a copy of the module."""
    pkg = tmp_path / "mypkg"
    pkg.mkdir()
    (pkg / "__init__.py").write_text("")
    shutil.copy(quorvel.__file__, pkg / os.path.basename(quorvel.__file__))
    return str(tmp_path)


# check_mixed for a child process.
CHECK = textwrap.dedent(f"""
    def check(q):
        import fractions, re
        v = q.parse_edn({MIXED!r})
        assert v == [q.Keyword("a"), fractions.Fraction(1, 2), re.compile("b+"), frozenset({{q.Keyword("c")}}),
                     {{q.Keyword("k"): [1, 2.5, "s", None, True]}}, "sym"], v
        assert type(v[0]) is q.Keyword and type(next(iter(v[3]))) is q.Keyword
""")


@pytest.mark.parametrize("imports", [
    # only inside the package: no top-level quorvel to be found
    "import sys; from mypkg import quorvel as inner; assert 'quorvel' not in sys.modules",
    # a top-level copy is loaded too, with a Keyword class of its own
    "import quorvel as top; from mypkg import quorvel as inner; assert inner.Keyword is not top.Keyword",
])
def test_the_module_under_another_name(package, imports):
    code = CHECK + imports + "\ncheck(inner)\nprint('ok')\n"
    # -S leaves the installed module out of reach for the first case.
    flags = ("-S",) if "not in sys.modules" in imports else ()
    path = package if flags else package + os.pathsep + os.path.dirname(quorvel.__file__)
    assert run_python(code, *flags, path=path) == "ok\n"


def test_an_audit_hook_refusing_pickle_lookups():
    code = CHECK + textwrap.dedent("""
    import fractions, pickle, sys
    import quorvel

    def hook(event, args):
        if event == "pickle.find_class":
            raise RuntimeError("refused")
    sys.addaudithook(hook)
    # The hook is in force: a pickle that names a class is refused.
    try:
        pickle.loads(pickle.dumps(fractions.Fraction(1, 2)))
    except RuntimeError:
        pass
    else:
        raise AssertionError("the hook did not refuse")
    assert quorvel.parse_edn(':a') == quorvel.Keyword('a')
    assert quorvel.parse_edn('1/2') == fractions.Fraction(1, 2)
    assert quorvel.parse_edn('#"a"').pattern == 'a'
    check(quorvel)
    print('ok')
    """)
    assert run_python(code) == "ok\n"


def test_patches_of_pickle_change_nothing(monkeypatch):
    def refuse(*args, **kwargs):
        raise AssertionError("pickle was used")
    for name in ("loads", "load", "Unpickler", "_Unpickler", "_loads", "_load", "find_class"):
        if hasattr(pickle, name):
            monkeypatch.setattr(pickle, name, refuse)
    check_mixed(quorvel, quorvel.parse_edn(MIXED))


def test_fractions_and_re_are_imported_when_needed(monkeypatch):
    # They are looked up at each use, as the conversions of engine results do.
    import fractions
    import re
    monkeypatch.setattr(fractions, "Fraction", lambda n, d: ("ratio", n, d))
    monkeypatch.setattr(re, "compile", lambda p: ("pattern", p))
    assert quorvel.parse_edn('[1/2 #"a" :k]') == [("ratio", 1, 2), ("pattern", "a"), quorvel.Keyword("k")]
    monkeypatch.setitem(sys.modules, "fractions", None)
    with pytest.raises(ImportError):
        quorvel.parse_edn("[1 2/3]")
    assert quorvel.parse_edn("[1 :x]") == [1, quorvel.Keyword("x")]


# --- Signals during a long parse ---

RECORD = '{:id 1 :name "user" :score 2.5 :tags [:a :b "c"] :flags #{1 2 3/4} :nested {:x [1 2 3] :ok true}}\n'


def long_text(mb):
    """About mb megabytes of EDN: a vector of records. Each megabyte takes
    tens of milliseconds to read and to build, and tens of megabytes of
    memory."""
    return "[" + RECORD * (mb * 2**20 // len(RECORD)) + "]"


@pytest.fixture(scope="module")
def text():
    return long_text(8)


def test_signal_handlers_run_all_through_a_long_parse(text):
    # A timer that fires every 10 ms: its handler runs at each check of the
    # parse, so the longest gap between two runs is the longest stretch of
    # the parse without a check (the reading, the building of the objects,
    # and the release of the reader's data all included).
    # Python's own collector, which the millions of new objects set off, is
    # held off: its pauses are not the parse's.
    runs = []
    old = signal.signal(signal.SIGALRM, lambda signum, frame: runs.append(time.monotonic()))
    collecting = gc.isenabled()
    gc.disable()
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.01, 0.01)
        start = time.monotonic()
        v = quorvel.parse_edn(text)
        end = time.monotonic()
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)
        if collecting:
            gc.enable()
    assert len(v) == text.count("\n") and v[-1][quorvel.Keyword("id")] == 1
    marks = [start] + [t for t in runs if t <= end] + [end]
    # The checks come every few milliseconds; the bound only tells a parse
    # that runs its handlers throughout from one that runs them at its ends,
    # with room for a busy machine.
    assert max(b - a for a, b in zip(marks, marks[1:])) < 1.5


def test_ctrl_c_ends_a_long_parse(text):
    # A child sends SIGINT after a delay and says when it sent it (the
    # monotonic clock is the system's, the same in both processes).
    child = subprocess.Popen(
        [sys.executable, "-c", "import os, signal, sys, time\n"
                               "time.sleep(0.3)\n"
                               "print(time.monotonic(), flush=True)\n"
                               f"os.kill({os.getpid()}, signal.SIGINT)\n"],
        stdout=subprocess.PIPE, text=True)
    try:
        with pytest.raises(KeyboardInterrupt):
            while True:
                quorvel.parse_edn(text)
        caught = time.monotonic()
    finally:
        sent = float(child.communicate(timeout=60)[0])
    assert caught - sent < 2.0
    check_mixed(quorvel, quorvel.parse_edn(MIXED))


# A child process: a parse of one large collection of the kind given, which
# a real SIGINT (sent every few milliseconds by another process) stops while the
# objects are being built. The handler and the code after the stop both walk
# every item of every container that Python's collector tracks: a container
# with empty slots ends the process. Under CPython the objects built stay
# alive until the next parse, which frees them first.
STOPPED_BUILD = textwrap.dedent("""
    import gc, os, signal, subprocess, sys
    import quorvel
    PYPY = sys.implementation.name == "pypy"
    if not PYPY:
        import tracemalloc

    def walk():
        for o in gc.get_objects():
            if isinstance(o, (list, tuple)):
                for x in o:
                    pass
            elif isinstance(o, (dict, set, frozenset)):
                for x in list(o):
                    pass

    def memory():
        return tracemalloc.get_traced_memory()[0] if not PYPY else 0

    kind = sys.argv[1]
    n = 400000
    items = " ".join('"s%d"' % i for i in range(n))
    if kind == "map":
        items = " ".join('%d "s%d"' % (i, i) for i in range(n))
    text = {"vector": "[%s]", "map": "{%s}", "set": "#{%s}", "nested": "[[%s]]"}[kind] % items
    if not PYPY:
        tracemalloc.start()
    base = memory()
    signals = 0

    def handler(signum, frame):
        # Raises once: under CPython once the objects are being built (they
        # show as traced memory, the reader's data does not); under PyPy,
        # which builds them in a loader of Python code, at the tenth signal.
        global signals
        signals += 1
        if signals < 0 or not ((memory() - base > 8e6) if not PYPY else signals >= 10):
            return
        signals = -(1 << 30)
        walk()
        raise KeyboardInterrupt

    signal.signal(signal.SIGINT, handler)
    # The sender ends with this process (a process that died is a zombie
    # until reaped, and a signal to it still succeeds), and holds none of
    # its pipes.
    sender = subprocess.Popen([sys.executable, "-c", "import os, signal, time\\n"
                               "while os.getppid() == %d:\\n"
                               "    os.kill(%d, signal.SIGINT)\\n"
                               "    time.sleep(0.002)\\n" % (os.getpid(), os.getpid())],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    stopped = False
    try:
        # Parses until one is stopped (the first may end before the sender
        # has started).
        for _ in range(100):
            quorvel.parse_edn(text)
    except KeyboardInterrupt:
        stopped = True
    finally:
        sender.kill()
        sender.wait()
    signal.signal(signal.SIGINT, signal.default_int_handler)
    assert stopped, "no parse was stopped"
    walk()
    kept = memory() - base
    assert quorvel.parse_edn("[1]") == [1]
    walk()
    if not PYPY:
        # What the stopped parse built was kept for the next parse to free.
        assert kept > 8e6 and memory() - base < kept / 4, (kept, memory() - base)
    print("ok")
""")


@pytest.mark.parametrize("kind", ["vector", "map", "set", "nested"])
def test_a_parse_stopped_while_building_leaves_no_container_with_empty_slots(kind):
    out = subprocess.run([sys.executable, "-c", STOPPED_BUILD, kind], capture_output=True, text=True, timeout=300)
    assert out.returncode == 0 and out.stdout == "ok\n", (out.returncode, out.stderr)


# Large maps and sets parse whole: every entry, equal to what Python builds
# of the same data, and a later equal key's value in place of an earlier one's.
def test_large_maps_and_sets():
    n = 300_000
    ints = "{" + " ".join(f"{i} {i}" for i in range(n)) + "}"
    assert quorvel.parse_edn(ints) == {i: i for i in range(n)}
    strs = "{" + " ".join(f'"k{i}" [{i} :v]' for i in range(n)) + "}"
    assert quorvel.parse_edn(strs) == {f"k{i}": [i, quorvel.Keyword("v")] for i in range(n)}
    twice = "{" + " ".join(f"{i} 1" for i in range(n)) + " " + " ".join(f"{i} 2" for i in range(0, n, 2)) + "}"
    assert quorvel.parse_edn(twice) == {i: 2 if i % 2 == 0 else 1 for i in range(n)}
    items = "#{" + " ".join(f'"s{i}" {i}' for i in range(n)) + "}"
    assert quorvel.parse_edn(items) == frozenset([f"s{i}" for i in range(n)] + list(range(n)))
    nested = "[" + " ".join("{" + f"{i} #{{{i} {i + 1}}}" + "}" for i in range(n // 10)) + "]"
    assert quorvel.parse_edn(nested) == [{i: frozenset({i, i + 1})} for i in range(n // 10)]


# Sets of more than a few thousand elements are filled a part at a time (so
# that a signal can stop the filling): whole, with every kind of element, at
# and around the sizes where a part ends, read or given back by an engine;
# an unhashable element fails as it does in a small set.
@pytest.mark.parametrize("n", [4095, 4096, 4097, 8192, 8193, 20_000])
def test_sets_filled_in_parts_are_whole(n):
    K = quorvel.Keyword
    kinds = [lambda i: i, lambda i: f"s{i}", lambda i: K(f"k{i}"), lambda i: frozenset({i, -i - 1}), lambda i: i + 0.5]
    text = "#{" + " ".join(["nil"] + [
        ["{0}", '"s{0}"', ":k{0}", "#{{{0} {1}}}", "{0}.5"][i % 5].format(i, -i - 1) for i in range(n)]) + "}"
    expected = frozenset([None] + [kinds[i % 5](i) for i in range(n)])
    parsed = quorvel.parse_edn(text)
    assert type(parsed) is frozenset and parsed == expected
    e = quorvel.Engine.bare()
    result = e.eval(f"(quote {text})")
    assert type(result) is frozenset and result == expected
    assert e.eval("(set (range %d))" % n) == frozenset(range(n))
    with pytest.raises(TypeError):
        quorvel.parse_edn("#{" + " ".join(str(i) for i in range(n)) + " [1]}")
