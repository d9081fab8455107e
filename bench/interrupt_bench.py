"""Ctrl-C latency: for each long operation, SIGINT is sent to this process
while the operation runs, and the time from the kill to the KeyboardInterrupt
reaching Python is measured (median and max of RUNS runs, in ms). Run it with
the interpreter whose module is to be measured, e.g.

    build/venv-cpython/bin/python bench/interrupt_bench.py
    build/venv-pypy/bin/python bench/interrupt_bench.py [row-name ...]

SIGNAL_AT=6 sends the signal that many seconds into every row chosen instead
of the row's own delay, to reach the later phases of a long one (evaluating
a text reads it, then compiles, merges and runs each form, then frees it).
"""
import os
import random
import signal
import statistics
import subprocess
import sys
import time

import quorvel

RUNS = int(os.environ.get("RUNS", "5"))
SIGNAL_AT = os.environ.get("SIGNAL_AT")

SETUP = """(do (defn pairs [] (vec (map (fn [i] [i (str i)]) (range 1000000))))
               (def pv (pairs)) (def pw (pairs))
               (def maps (vec (map (fn [i] {:id i :b [i]}) (range 1000000))))
               (def words (split text " "))
               (def shuffled (vec (map (fn [i] (mod (* i 7919) 1000003)) (range 10000000))))
               (def r (vec (reverse (range 3000000))))
               nil)"""

# Large maps, sets, nested vectors and tables compared, and calls with
# millions of arguments.
COLLECTION_SETUP = """(do (def ma (into {} (map (fn [i] [i i]) (range 2000000))))
               (def mb (into {} (map (fn [i] [i i]) (reverse (range 2000000)))))
               (def sa (set (range 3000000))) (def sb (set (reverse (range 3000000))))
               (defn nest [n] (loop [i 0 v []] (if (< i n) (recur (+ i 1) [i v]) v)))
               (def na (nest 1000000)) (def nb (nest 1000000))
               (defn table [] (vec (map (fn [i] {:id i :name (str "n" i) :score (* 0.5 i)}) (range 600000))))
               (def ta (table)) (def tb (table))
               (def kv (vec (mapcat (fn [i] [i i]) (range 1500000))))
               nil)"""

# Rows evaluated as an agent's text (Engine.eval_agent) rather than by Engine.eval.
AGENT = "agent"
# Rows evaluated as an agent's text given back as text (Engine.eval_text).
TEXT = "text"
AGENT_LITERAL_28MB = "(def big '[" + "[1 \"a\"] " * 3_500_000 + "])"
# Rows whose text is read by quorvel.parse_edn rather than evaluated.
PARSE = "parse"

# name, [AGENT,] program, seconds before the signal
ROWS = [
    ("loop", "(loop [i 0] (if (< i 4000000000) (recur (+ i 1)) i))", 0.2),
    ("equal", "(= pv pw)", 0.1),
    ("hash-as-set-element", "(count (conj #{} pv))", 0.05),
    ("pr-str", "(string-length (pr-str pv))", 0.05),
    ("join", "(string-length (join \" \" words))", 0.05),
    ("split", "(count (split text \" \"))", 0.05),
    ("upper-case", "(string-length (upper-case text))", 0.03),
    ("read-string", "(count (read-string (str \"[\" text \"]\")))", 0.3),
    ("xpath /**/b", "(count (view-all #x\"/**/b\" maps))", 0.2),
    ("xpath filter", "(count (view-all #x\"/*[.id = -1]\" maps))", 0.1),
    ("sort", "(count (sort shuffled))", 0.2),
    ("sort-by", "(count (sort-by - shuffled))", 0.2),
    ("eval many forms", "(+ 1 2)\n" * 4_000_000, 0.5),
    ("eval one literal", "(count '[" + "[1 \"a\"] " * 4_000_000 + "])", 0.5),
    ("eval_agent one literal", AGENT, "(def n (count '[" + "[1 \"a\"] " * 4_000_000 + "]))", 0.5),
    ("eval_agent 28 MB early", AGENT, AGENT_LITERAL_28MB, 1.0),
    ("eval_agent 28 MB late", AGENT, AGENT_LITERAL_28MB, 3.0),
    ("eval_text 28 MB early", TEXT, AGENT_LITERAL_28MB, 1.0),
    ("eval_text 28 MB late", TEXT, AGENT_LITERAL_28MB, 3.0),
    ("eval_text 2M pairs", TEXT, "(vec (concat pv pw))", 0.3),
    ("define_fn from map", "(count (map host-inc (range 20000000)))", 0.3),
    ("host handler in a loop", "(loop [i 0] (if (< i 20000000) (do (console/println i) (recur (+ i 1))) i))", 0.3),
    ("= 2M-entry maps", "(loop [i 0] (do (= ma mb) (recur (+ i 1))))", 0.1),
    ("= 3M-element sets", "(loop [i 0] (do (= sa sb) (recur (+ i 1))))", 0.1),
    ("= 1M-deep vectors", "(loop [i 0] (do (= na nb) (recur (+ i 1))))", 0.1),
    ("= 600k-row tables", "(loop [i 0] (do (= ta tb) (recur (+ i 1))))", 0.1),
    ("apply hash-set 3M", "(loop [i 0] (do (apply hash-set r) (recur (+ i 1))))", 0.2),
    ("apply hash-map 3M", "(loop [i 0] (do (apply hash-map kv) (recur (+ i 1))))", 0.2),
    ("apply conj #{} 3M", "(loop [i 0] (do (apply conj #{} r) (recur (+ i 1))))", 0.2),
    ("apply assoc 3M", "(loop [i 0] (do (apply assoc {} kv) (recur (+ i 1))))", 0.2),
    ("apply dissoc 3M", "(loop [i 0] (do (apply dissoc ma r) (recur (+ i 1))))", 0.2),
]

# Read 2M-entry maps and sets: reading, building and, signalled later, the
# freeing of the read data at the end of the text or of the parse (the
# texts are made in main; SIGNAL_AT moves every row's signal).
READ_ROWS = [
    ("parse_edn 2M map", PARSE, "map", 0.5),
    ("parse_edn 2M map late", PARSE, "map", 2.0),
    ("parse_edn 2M set", PARSE, "set", 0.5),
    ("parse_edn 2M set late", PARSE, "set", 1.5),
    ("eval 2M map literal late", "count-map", 3.0),
    ("eval 2M set literal late", "count-set", 2.0),
]


# Data crossing the boundary, each repeated until the signal comes: define
# of Python data (made once), and large results back to Python (defined in
# the engine by CROSSING_SETUP).
CROSSING_SETUP = """(do (def ints (vec (range 5000000)))
                        (def pairs (vec (map (fn [i] [i (str i)]) (range 2000000))))
                        (def entries (into {} (map (fn [i] [i (str i)]) (range 2000000))))
                        (def members (set (range 2000000)))
                        nil)"""
CROSSING = [
    ("define 5M-int list", "define", lambda: list(range(5_000_000)), 0.3),
    ("define 2M-pair list", "define", lambda: [[i, str(i)] for i in range(2_000_000)], 0.3),
    ("define 1M-entry dict", "define", lambda: {i: str(i) for i in range(1_000_000)}, 0.3),
    ("result 5M vector", "eval", "ints", 0.3),
    ("result 2M pairs", "eval", "pairs", 0.3),
    ("result 2M-entry map", "eval", "entries", 0.3),
    ("result 2M set", "eval", "members", 0.3),
]


def crossing_rows(engine, names):
    engine.eval(CROSSING_SETUP)
    for name, how, what, seconds in CROSSING:
        if names and name not in names:
            continue
        if how == "define":
            data = what()
            step = lambda: engine.define("x", data)  # noqa: E731
        else:
            step = lambda: engine.eval(what)  # noqa: E731

        def again(_):
            while True:
                step()
        delays = []
        for _ in range(RUNS):
            d = interrupted(engine, None, float(SIGNAL_AT) if SIGNAL_AT else seconds, again)
            if d is not None:
                delays.append(d * 1000)
        assert engine.eval("(+ 1 2)") == 3
        print(f"  {name:24} median {statistics.median(delays):7.1f}  max {max(delays):7.1f}"
              f"  ({len(delays)}/{RUNS} interrupted)")
        data = None
    engine.eval("(do (def ints nil) (def pairs nil) (def entries nil) (def members nil))")
# One run of each operation at a time, signalled at points spread over the
# run (fractions of its time, timed first without a signal), so that a phase
# that pays nothing shows as the longest wait wherever it lies: the end of a
# walk, the collection before a define, Python's own collector under the
# objects a conversion makes. The nested vectors hold the deeper one first
# ([[[nil 0] 1] 2]...); the EDN text is ~50 MB of 620,000 maps in a vector.
SPREAD_SETUP = """(do (defn nest-first [n] (loop [i 0 v nil] (if (< i n) (recur (+ i 1) [v i]) v)))
                      (def fa (nest-first 1000000)) (def fb (nest-first 1000000))
                      (def pairs2 (vec (concat pv pw)))
                      nil)"""
SPREAD_AT = [0.15, 0.35, 0.55, 0.75, 0.92]
EDN_RECORD = '{:id %d :name "item-%d" :tags ["a" "b" "c"] :score 0.5 :ok true}'
SPREAD = [
    ("= 1M-deep, deeper first", "eval", "(= fa fb)"),
    ("define 2M-pair list once", "define", lambda: [[i, str(i)] for i in range(2_000_000)]),
    ("result 2M pairs once", "eval", "pairs2"),
    ("parse_edn 620k maps", "parse", lambda: "[" + " ".join(EDN_RECORD % (i, i) for i in range(620_000)) + "]"),
    ("apply str 3M numbers", "eval", "(string-length (apply str r))"),
]


def spread_rows(engine, names):
    chosen = [row for row in SPREAD if not names or row[0] in names]
    if not chosen:
        return
    engine.eval(SPREAD_SETUP)
    for name, how, what in chosen:
        if how == "eval":
            step = lambda: engine.eval(what)  # noqa: E731
        else:
            data = what()
            step = (lambda: engine.define("x", data)) if how == "define" else (lambda: quorvel.parse_edn(data))
        step()
        start = time.perf_counter()
        step()
        seconds = time.perf_counter() - start
        delays = []
        for at in SPREAD_AT:
            d = interrupted(engine, None, at * seconds, lambda _: step())
            delays.append(None if d is None else d * 1000)
        assert engine.eval("(+ 1 2)") == 3
        shown = " ".join("   done" if d is None else f"{d:7.1f}" for d in delays)
        got = [d for d in delays if d is not None]
        print(f"  {name:24} at {', '.join(f'{a:.0%}' for a in SPREAD_AT)} of {seconds * 1000:.0f} ms: {shown}"
              f"  max {max(got) if got else float('nan'):7.1f}")
        data = None
    engine.eval("(do (def fa nil) (def fb nil) (def pairs2 nil) (def x nil))")


# Natives over a long text (LONG_TEXTS): a regex search that the engine runs
# with its slow path (ab: 5 MB of a and b at random), searches that meet no
# match, replacements, concatenation (signalled at three points, the last
# near its final copy), printing, trimming and formatting of 50 MB (big) or
# 20 MB (big20), and a substring near the end of 50 MB of two-byte
# characters (wide).
ROWS += [
    ("re-find slow", "(re-find #\"a[ab]{20}c\" ab)", 0.3),
    ("re-matches slow", "(re-matches #\"a[ab]{20}c\" ab)", 0.3),
    ("re-matches slow unbounded", "(re-matches #\"[ab]*a[ab]{20}c\" ab)", 0.3),
    ("replace slow", "(string-length (replace ab #\"a[ab]{20}c\" \"x\"))", 0.3),
    ("re-find none", "(re-find #\"[0-9]{3}x\" big)", 0.03),
    ("re-find none unbounded", "(re-find #\"[0-9]{3,}x\" big)", 0.03),
    ("re-matches", "(nil? (re-matches #\"[a-z0-9 ]*\" big))", 0.03),
    ("replace-first none", "(string-length (replace-first big #\"zz\" \"x\"))", 0.03),
    ("replace literal", "(string-length (replace big \"lorem\" \"ipsum!\"))", 0.1),
    ("replace empty literal", "(string-length (replace big20 \"\" \"-\"))", 0.1),
    ("str of four", "(string-length (str big big big big))", 0.1),
    ("pr-str string", "(string-length (pr-str big))", 0.05),
    ("trim", "(string-length (trim big))", 0.03),
    ("subs wide", "(loop [i 0] (do (subs wide 24999990) (recur (+ i 1))))", 0.1),
    ("str of four, later", "(string-length (str big big big big))", 0.25),
    ("str of four, last", "(string-length (str big big big big))", 0.4),
    ("format", "(string-length (format big 1))", 0.05),
]


def long_texts(engine):
    coin = bytes.maketrans(bytes(range(256)), bytes(b"ab"[i & 1] for i in range(256)))
    engine.define("ab", random.Random(5).randbytes(5_000_000).translate(coin).decode())
    engine.define("big", "lorem42 " * 6_250_000)
    engine.define("big20", "lorem42 " * 2_500_000)
    engine.define("wide", "\u00e9" * 25_000_000)


def interrupted(engine, program, seconds, evaluate=None):
    """Seconds from the kill to the KeyboardInterrupt; None when the
    evaluation (by engine.eval, or the given evaluate) ended first."""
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


def main(names):
    engine = quorvel.Engine()
    engine.define("text", "lorem42 " * 3_750_000)  # 30 MB
    engine.eval(SETUP)
    engine.eval(COLLECTION_SETUP)
    engine.define_fn("host-inc", lambda x: x + 1)
    engine.register_handler("console", lambda op, args: ("resume", args[0]))
    long_texts(engine)
    print(f"{sys.implementation.name} {sys.version.split()[0]}: ms from SIGINT to KeyboardInterrupt")
    journal = quorvel.AgentJournal()
    rows = list(ROWS)
    if not names or names & {r[0] for r in READ_ROWS}:
        texts = {"map": "{" + " ".join(f"{i} {i}" for i in range(2_000_000)) + "}",
                 "set": "#{" + " ".join(str(i) for i in range(2_000_000)) + "}"}
        texts["count-map"] = "(count '" + texts["map"] + ")"
        texts["count-set"] = "(count '" + texts["set"] + ")"
        rows += [(name, *how[:-1], texts[how[-1]], seconds) for name, *how, seconds in READ_ROWS]
    for name, *how, program, seconds in rows:
        if names and name not in names:
            continue
        evaluate = (lambda text: engine.eval_agent(text, journal)) if how == [AGENT] else None
        if how == [TEXT]:
            evaluate = lambda text: engine.eval_text(text, journal)  # noqa: E731
        if how == [PARSE]:
            evaluate = quorvel.parse_edn
        if SIGNAL_AT:
            seconds = float(SIGNAL_AT)
        delays = []
        for _ in range(RUNS):
            d = interrupted(engine, program, seconds, evaluate)
            if d is not None:
                delays.append(d * 1000)
        assert engine.eval("(+ 1 2)") == 3
        if not delays:
            print(f"  {name:24} ended before the signal")
            continue
        print(f"  {name:24} median {statistics.median(delays):7.1f}  max {max(delays):7.1f}"
              f"  ({len(delays)}/{RUNS} interrupted)")
    crossing_rows(engine, names)
    spread_rows(engine, names)


if __name__ == "__main__":
    main(set(sys.argv[1:]))
