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
    print(f"{sys.implementation.name} {sys.version.split()[0]}: ms from SIGINT to KeyboardInterrupt")
    journal = quorvel.AgentJournal()
    for name, *how, program, seconds in ROWS:
        if names and name not in names:
            continue
        evaluate = (lambda text: engine.eval_agent(text, journal)) if how == [AGENT] else None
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


if __name__ == "__main__":
    main(set(sys.argv[1:]))
