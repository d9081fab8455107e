#!/usr/bin/env python3
"""Times reads and updates through optics against the same work written by
hand in quorvel, side by side in one run, and view-all over a large vector.

Each program in bench/programs reads its iteration count from the global N.
A program is run with N iterations and with none; the difference divided by
N is the cost of one iteration (best of several runs, whole process).

usage: bench/optics_bench.py [path/to/quorvel-eval] [--runs N] [--scale X]
"""
import argparse
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))

# (label, optic program, hand-written program or None, iterations)
# A path written in the call is a vector literal, built at every iteration;
# the "bound" programs make it once.
PAIRS = [
    ("view, literal path", "optics_view", "optics_view_by_hand", 2_000_000),
    ("view, bound path", "optics_view_bound", "optics_view_by_hand", 2_000_000),
    ("over, literal path", "optics_over", "optics_over_by_hand", 1_000_000),
    ("over, bound path", "optics_over_bound", "optics_over_by_hand", 1_000_000),
    ("view-all [each :k], 100k", "optics_view_all", None, 50),
]


def run_once(quorvel, source):
    t0 = time.perf_counter()
    res = subprocess.run([quorvel, "--bare", "-"], input=source, capture_output=True, text=True)
    dt = time.perf_counter() - t0
    return dt, res


def per_iteration(quorvel, name, n, runs):
    """Seconds per iteration, or the error text of a program that fails."""
    with open(os.path.join(HERE, "programs", name + ".qv"), encoding="utf-8") as f:
        text = f.read()
    best = {}
    for count in (0, n):
        source = f"(def N {count})\n{text}"
        for _ in range(runs):
            dt, res = run_once(quorvel, source)
            if res.returncode != 0:
                return None, res.stderr.strip()
            best[count] = min(dt, best.get(count, dt))
    return (best[n] - best[0]) / n, None


def fmt(seconds):
    if seconds is None:
        return "-"
    if seconds >= 1e-3:
        return f"{seconds * 1e3:.2f} ms"
    return f"{seconds * 1e9:.0f} ns"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("quorvel", nargs="?", default=os.path.join(HERE, "..", "build", "quorvel-eval"))
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--scale", type=float, default=1.0, help="multiplies every iteration count")
    args = ap.parse_args()
    print(f"{'work':26} {'optics':>10} {'by hand':>10} {'optics/hand':>12}")
    for label, optic, hand, n in PAIRS:
        n = max(1, int(n * args.scale))
        t_optic, err = per_iteration(args.quorvel, optic, n, args.runs)
        if err:
            sys.exit(f"{optic}: {err}")
        t_hand, note = (None, None)
        if hand:
            t_hand, note = per_iteration(args.quorvel, hand, n, args.runs)
        ratio = f"{t_optic / t_hand:11.2f}x" if t_hand else ""
        print(f"{label:26} {fmt(t_optic):>10} {fmt(t_hand):>10} {ratio:>12}")
        if note:
            print(f"  ({hand} did not run: {note})")


if __name__ == "__main__":
    main()
