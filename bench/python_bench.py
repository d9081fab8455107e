#!/usr/bin/env python3
"""Times the quorvel module's boundary crossings, each beside a reference
measured in the same run, under the interpreter that runs this script:

  eval       Engine.eval("(+ 1 2)") per call     vs  Python's eval("1 + 2")
  vector     a 10k-element vector result         vs  json.loads of the same data
  native     a Python native called 100k times    vs  the same calls from a Python loop
  parse_edn  parse_edn of 1 MB of EDN text        vs  the edn_format package,
             with where its time goes: the reader (the same text ending in
             a nil, so that only the nil is converted) and the building of
             the Python objects (the rest)
  =, hash    (= a b) of two equal vectors of [i (str i)] pairs, built apart,
             and the hashing of such a vector as a set element
             ((conj #{} v)), at 250k and 1M pairs, each on data built
             afresh in the engine      vs  == of lists of [i, str(i)]
             lists and hash() of a tuple of (i, str(i)) tuples
  agent      eval_agent and eval_text of one large literal text,
             (def big '[[1 "a"] ...]) of 16 MB and 28 MB, each in a fresh
             journal             vs  eval of the same text; with the growth
             of the peak RSS of each, measured in a fresh process
  map text   parse_edn of a 1M-entry map text, {i i} and {i "k<i>"}
             (about 14 MB)             vs  json.loads of the same data as
             JSON text (its keys strings, as JSON's must be)
  define     define of a 1M-entry dict {i: str(i)}, and of a list of 1M
             [i, str(i)] pairs, with the growth of the process's RSS
                                             vs  the engine's own
             (def m (into {} l)) of the same pairs (l defined first)
  map back   eval of that map back to Python  vs  json.loads of the same
             data as JSON text
  keywords   define of a 200k-entry map {:k<i> i} and of 100k records
             {:id i :name "user i" :tags [:a :b] :ok true}
                                             vs  the engine's own into
             building the same from defined pairs; eval of each back to
             Python                          vs  json.loads of the same
             data as JSON text, with under it (floor) what Python alone
             takes to make the same dict or records from keywords made
             once; and what Python takes to make 200k Keywords
  maps, sets (= a b) of two 1M-entry maps {i i} and {"k<i>" i}, of two
             1M-element sets, built in opposite orders, and of pairs that
             differ in one entry (a value, a string key, an element);
             (distinct xs) of 1M numbers and 1M (contains? s x) on a
             1M-element set
                                      vs  dict ==, set ==,
             list(dict.fromkeys(xs)) and x in s

Most rows are the best of several calls in a row. The keyword rows and map
back are measured as PyPy needs: a full collection before each timed call
(PyPy's time for the same call swings about 5x with what the calls before
it left to collect), the two sides (and the floor) called in turn in each
round, so that a change in the machine's load meets both, and the best
round of each side.

usage: bench/python_bench.py [--quick]   (run by bench/python_bench.sh)
"""
import argparse
import gc
import json
import platform
import random
import sys
import time

import quorvel


def best(fn, repeat):
    """The best wall time of fn() over repeat runs."""
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def per_call(fn, calls, repeat):
    def loop():
        for _ in range(calls):
            fn()
    return best(loop, repeat) / calls


def edn_text(size):
    """About `size` bytes of EDN: a vector of records of keywords, strings,
    integers, floats, nested vectors and sets."""
    rnd = random.Random(7)
    parts = ["["]
    n = 0
    i = 0
    while n < size:
        rec = ('{:id %d :name "user-%d" :score %.3f :tags [:a :b "c"] :flags #{%d %d} '
               ':nested {:x [%d %d %d] :ok true :none nil}}\n'
               % (i, i, rnd.random() * 100, i, i + 1, i, i * 2, i * 3))
        parts.append(rec)
        n += len(rec)
        i += 1
    parts.append("]")
    return "".join(parts)


def row(name, ours, ref, ref_name, unit="us"):
    scale = 1e6 if unit == "us" else 1e3
    print(f"{name:10} quorvel {ours * scale:10.2f} {unit}   {ref_name:12} {ref * scale:10.2f} {unit}"
          f"   ratio {ours / ref:7.2f}x")


def equality_rows(rep):
    """= and hashing of nested data against CPython's == and hash. Every
    timed operation gets data built for it alone: no hash is remembered from
    an earlier run, and no equal twin waits in the intern table."""
    e = quorvel.Engine()
    e.eval("(defn eq-bench-build [n k] (loop [i 0 acc []] (if (= i n) acc "
           "(recur (+ i 1) (conj acc [(+ i k) (str i)])))))")
    for n in (250_000, 1_000_000):
        ours_eq, ref_eq, ours_hash, ref_hash = [], [], [], []
        for k in range(rep):
            e.eval(f"(def eq-a (eq-bench-build {n} {k})) (def eq-b (eq-bench-build {n} {k})) nil")
            t0 = time.perf_counter()
            assert e.eval("(= eq-a eq-b)") is True
            ours_eq.append(time.perf_counter() - t0)
            e.eval(f"(def eq-c (eq-bench-build {n} {k + rep})) nil")
            t0 = time.perf_counter()
            assert e.eval("(count (conj #{} eq-c))") == 1
            ours_hash.append(time.perf_counter() - t0)
            e.eval("(def eq-a nil) (def eq-b nil) (def eq-c nil)")
            a = [[i + k, str(i)] for i in range(n)]
            b = [[i + k, str(i)] for i in range(n)]
            t0 = time.perf_counter()
            assert a == b
            ref_eq.append(time.perf_counter() - t0)
            del a, b
            c = tuple((i + k + rep, str(i)) for i in range(n))
            t0 = time.perf_counter()
            hash(c)
            ref_hash.append(time.perf_counter() - t0)
            del c
        label = f"{n // 1000}k"
        row(f"= {label}", min(ours_eq), min(ref_eq), "==", "ms")
        row(f"hash {label}", min(ours_hash), min(ref_hash), "hash()", "ms")


AGENT_SETUP = """
import quorvel, sys
def kb(field):
    for line in open("/proc/self/status"):
        if line.startswith(field):
            return int(line.split()[1])
text = "(def big '[" + "[1 \\"a\\"] " * int(sys.argv[2]) + "])"
e = quorvel.Engine()
journal = quorvel.AgentJournal()
before = kb("VmRSS")
"""
AGENT_RUN = {
    "eval": "r = e.eval(text)",
    "eval_agent": "r = e.eval_agent(text, journal)",
    "eval_text": "r = e.eval_text(text, journal)",
}


def agent_text(mb):
    """(def big '[[1 "a"] ...]) of about mb MB, and its number of pairs."""
    pairs = mb * 1_000_000 // 8
    return "(def big '[" + "[1 \"a\"] " * pairs + "])", pairs


def peak_growth_mb(method, pairs):
    """The growth of the peak RSS over the RSS before the call, in MB, of
    one call in a fresh process (None when that process fails)."""
    import subprocess
    code = AGENT_SETUP + AGENT_RUN[method] + "\nprint((kb('VmHWM') - before) // 1024)\n"
    out = subprocess.run([sys.executable, "-c", code, method, str(pairs)], capture_output=True, text=True)
    return int(out.stdout) if out.returncode == 0 else None


def agent_rows(rep):
    """eval_agent and eval_text of a large literal beside eval of the same
    text: time in this process (each call on a fresh engine, as the engine
    keeps what its journals recorded), peak RSS growth each in a fresh one."""
    def timed(method, text):
        times = []
        for _ in range(rep):
            e, journal = quorvel.Engine(), quorvel.AgentJournal()
            call = e.eval if method == "eval" else lambda t: getattr(e, method)(t, journal)
            t0 = time.perf_counter()
            call(text)
            times.append(time.perf_counter() - t0)
            del e, journal, call
        return min(times)
    for mb in (16, 28):
        text, pairs = agent_text(mb)
        ref = timed("eval", text)
        growth = {m: peak_growth_mb(m, pairs) for m in AGENT_RUN}
        shown = lambda m: "failed" if growth[m] is None else f"+{growth[m]} MB"  # noqa: E731
        for method in ("eval_agent", "eval_text"):
            row(f"{method[5:]} {mb}M", timed(method, text), ref, "eval", "ms")
            print(f"{'':10} peak RSS {shown(method):>10}   eval {shown('eval'):>10}")


def rss_mb():
    """The process's resident set size in MB (Linux), or 0."""
    try:
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024
    except OSError:
        pass
    return 0


def conversion_rows(rep):
    """Data into the engine and back, 1M entries, beside the engine's own
    building of the same map and json.loads of the same data."""
    n = 1_000_000
    d = {i: str(i) for i in range(n)}
    pairs = [[i, str(i)] for i in range(n)]
    ours_l, ours_d, ref_into, grow_l, grow_d = [], [], [], [], []
    for _ in range(rep):
        e = quorvel.Engine()
        r0 = rss_mb()
        t0 = time.perf_counter()
        e.define("l", pairs)
        ours_l.append(time.perf_counter() - t0)
        grow_l.append(rss_mb() - r0)
        t0 = time.perf_counter()
        e.eval("(def m (into {} l)) nil")
        ref_into.append(time.perf_counter() - t0)
        r0 = rss_mb()
        t0 = time.perf_counter()
        e.define("d", d)
        ours_d.append(time.perf_counter() - t0)
        grow_d.append(rss_mb() - r0)
        assert e.eval("(= d m)") is True
        del e
    row("define d", min(ours_d), min(ref_into), "(into {} l)", "ms")
    print(f"{'':10} RSS growth (largest): define of the dict {max(grow_d):.0f} MB, of the list {max(grow_l):.0f} MB")
    row("define l", min(ours_l), min(ref_into), "(into {} l)", "ms")
    e = quorvel.Engine()
    e.define("d", d)
    text = json.dumps(d)
    assert e.eval("d") == d
    row("map back", *alternating([lambda: e.eval("d"), lambda: json.loads(text)], rep), "json.loads", "ms")


def settled(fn):
    """The wall time of one call of fn, after a full collection: on PyPy the
    time of the same call swings several times over with the collector's
    state (how much the calls before it left to collect)."""
    gc.collect()
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def alternating(fns, rep):
    """The best settled time of each of fns over rep rounds, the functions
    called in turn in each round, so that a change in the machine's load
    meets them all."""
    times = [[] for _ in fns]
    for _ in range(rep):
        for fn, ts in zip(fns, times):
            ts.append(settled(fn))
    return [min(ts) for ts in times]


def keyword_rows(rep):
    """Keyword-keyed data into the engine and back: define beside the
    engine's own into of the same data from defined pairs, eval beside
    json.loads of the same data as JSON text, and under each eval what
    Python alone takes to make the same values from keywords made once (a
    floor that no conversion goes below). Each row by settled, alternating
    calls (see alternating)."""
    K = quorvel.Keyword
    n = 200_000
    kw_map = {K(f"k{i}"): i for i in range(n)}
    n = 100_000
    records = [{K("id"): i, K("name"): f"user {i}", K("tags"): [K("a"), K("b")], K("ok"): True} for i in range(n)]
    made = list(kw_map)
    ks = [K(x) for x in ("id", "name", "tags", "a", "b", "ok")]
    cases = [
        ("kw map", kw_map, [[k, v] for k, v in kw_map.items()], "(into {} p)",
         {k.name: v for k, v in kw_map.items()}, lambda: dict(zip(made, range(len(made))))),
        ("records", records, [[i, f"user {i}"] for i in range(n)],
         "(into [] (map (fn [[i s]] {:id i :name s :tags [:a :b] :ok true}) p))",
         [{"id": i, "name": f"user {i}", "tags": ["a", "b"], "ok": True} for i in range(n)],
         lambda: [{ks[0]: i, ks[1]: f"user {i}", ks[2]: [ks[3], ks[4]], ks[5]: True} for i in range(n)]),
    ]
    for name, value, pairs, into, as_json, floor in cases:
        e = quorvel.Engine()
        e.define("p", pairs)
        ours, ref = alternating([lambda: e.define("x", value), lambda: e.eval(f"(def y {into}) nil")], rep)
        assert e.eval("(= x y)") is True
        row(f"def {name}", ours, ref, "into", "ms")
        text = json.dumps(as_json)
        assert e.eval("x") == value
        ours, ref, least = alternating([lambda: e.eval("x"), lambda: json.loads(text), floor], rep)
        row(f"back {name}", ours, ref, "json.loads", "ms")
        row("  floor", least, ref, "json.loads", "ms")
        del e
    # What Python itself takes to make the keyword map's keywords.
    names = [f"k{i}" for i in range(len(kw_map))]
    print(f"floor      keywords {alternating([lambda: [K(x) for x in names]], rep)[0] * 1e3:.2f} ms")


def collection_rows(rep):
    """= of large maps and sets built in opposite orders, distinct and set
    membership, beside CPython's dict and set."""
    n = 1_000_000
    e = quorvel.Engine()
    rng = random.Random(7)
    xs = [rng.randrange(n // 2) for _ in range(n)]
    e.define("xs", xs)
    e.eval(f"(def n {n}) (def up (range n)) (def down (reverse (range n)))")
    def ints(o):
        return {i: i for i in o}

    def one_off(o):
        return {i: (8 if i == 7 else i) for i in o}
    cases = [
        ("= map int", "(into {} (map (fn [i] [i i]) up))", "(into {} (map (fn [i] [i i]) down))", ints, ints),
        ("= map str", "(into {} (map (fn [i] [(str \"k\" i) i]) up))",
         "(into {} (map (fn [i] [(str \"k\" i) i]) down))", *[lambda o: {f"k{i}": i for i in o}] * 2),
        ("= set", "(set up)", "(set down)", set, set),
        ("!= map int", "(into {} (map (fn [i] [i i]) up))", "(assoc (into {} (map (fn [i] [i i]) down)) 7 8)",
         ints, one_off),
        ("!= map str", "(into {} (map (fn [i] [(str \"k\" i) i]) up))",
         "(into {} (map (fn [i] [(str (if (= i 7) \"x\" \"k\") i) i]) down))",
         lambda o: {f"k{i}": i for i in o}, lambda o: {f"{'x' if i == 7 else 'k'}{i}": i for i in o}),
        ("!= set", "(set up)", "(set (map (fn [i] (if (= i 7) n i)) down))", set,
         lambda o: {n if i == 7 else i for i in o}),
    ]
    for name, left, right, build_left, build_right in cases:
        e.eval(f"(def ca {left}) (def cb {right}) nil")
        want = e.eval("(= ca cb)")
        ours = best(lambda: e.eval("(= ca cb)"), rep)
        a, b = build_left(range(n)), build_right(reversed(range(n)))
        assert (a == b) == want
        row(name, ours, best(lambda: a == b, rep), "==", "ms")
        e.eval("(def ca nil) (def cb nil)")
        del a, b
    # A fresh engine: the collections above, built and dropped, would leave
    # their cost in the collector's sweeps.
    e = quorvel.Engine()
    e.define("xs", xs)
    e.eval(f"(def n {n})")
    assert len(e.eval("(distinct xs)")) == len(dict.fromkeys(xs))
    row("distinct", best(lambda: e.eval("(count (distinct xs))"), rep),
        best(lambda: len(list(dict.fromkeys(xs))), rep), "dict.fromkeys", "ms")
    e.eval("(def s (set (range 0 n 2)))")
    prog = "(loop [i 0 k 0] (if (< i n) (recur (+ i 1) (if (contains? s (nth xs i)) (+ k 1) k)) k))"
    s = set(range(0, n, 2))
    assert e.eval(prog) == sum(1 for x in xs if x in s)
    row("contains?", best(lambda: e.eval(prog), rep), best(lambda: sum(1 for x in xs if x in s), rep), "in", "ms")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="fewer repetitions")
    args = ap.parse_args()
    rep = 3 if args.quick else 7
    print(f"{platform.python_implementation()} {platform.python_version()} ({sys.executable})")

    e = quorvel.Engine()
    calls = 20_000
    for _ in range(2000):  # warm-up (PyPy's JIT)
        e.eval("(+ 1 2)")
        eval("1 + 2")
    row("eval", per_call(lambda: e.eval("(+ 1 2)"), calls, rep), per_call(lambda: eval("1 + 2"), calls, rep),
        "eval()")

    data = list(range(10_000))
    e.define("v", data)
    text = json.dumps(data)
    assert e.eval("v") == data
    for _ in range(50):
        e.eval("v")
        json.loads(text)
    row("vector", per_call(lambda: e.eval("v"), 200, rep), per_call(lambda: json.loads(text), 200, rep),
        "json.loads")

    count = [0]

    def f(x):
        count[0] += 1
        return x
    e.define_fn("f", f)
    prog = "(loop [i 0] (if (= i 100000) i (do (f i) (recur (+ i 1)))))"
    assert e.eval(prog) == 100_000

    def py_loop():
        i = 0
        while i != 100_000:
            f(i)
            i += 1
    row("native", best(lambda: e.eval(prog), rep) / 100_000, best(py_loop, rep) / 100_000, "Python loop")

    equality_rows(3 if args.quick else 5)
    conversion_rows(2 if args.quick else 3)
    keyword_rows(5)
    agent_rows(2 if args.quick else 3)
    map_text_rows(3 if args.quick else 5)
    collection_rows(3 if args.quick else 5)

    src = edn_text(1 << 20)
    try:
        import edn_format
    except ImportError:
        edn_format = None
    ours = best(lambda: quorvel.parse_edn(src), rep)
    reading = best(lambda: quorvel.parse_edn(src + " nil"), rep)
    print(f"parse_edn  reader {reading * 1e3:10.2f} ms   building the objects {(ours - reading) * 1e3:10.2f} ms")
    if edn_format is None:
        print(f"parse_edn  quorvel {ours * 1e3:10.2f} ms   (edn_format is not installed)")
    else:
        theirs = best(lambda: edn_format.loads(src), 2)
        assert len(edn_format.loads(src)) == len(quorvel.parse_edn(src))
        print(f"parse_edn  quorvel {ours * 1e3:10.2f} ms   edn_format   {theirs * 1e3:10.2f} ms"
              f"   edn_format/quorvel {theirs / ours:7.1f}x   ({len(src)} bytes)")


def map_text_rows(rep):
    """parse_edn of a 1M-entry map beside json.loads of the same entries."""
    n = 1_000_000
    for label, value in (("{i i}", lambda i: str(i)), ('{i "k"}', lambda i: f'"k{i}"')):
        edn = "{" + " ".join(f"{i} {value(i)}" for i in range(n)) + "}"
        js = "{" + ", ".join(f'"{i}": {value(i)}' for i in range(n)) + "}"
        assert len(quorvel.parse_edn(edn)) == len(json.loads(js)) == n
        row(f"map {label}", best(lambda: quorvel.parse_edn(edn), rep), best(lambda: json.loads(js), rep),
            "json.loads", "ms")


if __name__ == "__main__":
    main()
