#!/usr/bin/env python3
"""Runs the same programs in quorvel, Lua 5.4 and Python 3 and prints each
time (best of several runs, whole process) and the ratio quorvel/Lua.

A program NAME may come with a baseline NAME.gen that builds the same data
and does nothing else; for such programs a second table gives the time of
the work itself (program minus baseline) and its ratio to the faster of Lua
and Python.

usage: bench/lang_bench.py [path/to/quorvel-eval] [--runs N] [NAME ...]
"""
import argparse
import os
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PROGRAMS = ["fib", "tak", "loop", "split_join", "re_seq", "sort", "sort_by"]


def best_time(cmd, runs):
    best = None
    out = None
    for _ in range(runs):
        t0 = time.perf_counter()
        res = subprocess.run(cmd, capture_output=True, text=True)
        dt = time.perf_counter() - t0
        if res.returncode != 0:
            sys.exit(f"{' '.join(cmd)} failed: {res.stderr.strip()}")
        out = res.stdout.strip()
        best = dt if best is None else min(best, dt)
    return best, out


def run_all(name, quorvel, lua, runs):
    """The three times of one program, its outputs checked to agree."""
    p = os.path.join(HERE, "programs", name)
    tq, oq = best_time([quorvel, "--bare", p + ".qv"], runs)
    tl, ol = best_time([lua, p + ".lua"], runs)
    tp, op = best_time([sys.executable, p + ".py"], runs)
    if not (oq == ol == op):
        sys.exit(f"{name}: outputs differ: quorvel {oq!r}, lua {ol!r}, python {op!r}")
    return tq, tl, tp


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("args", nargs="*", help="[path/to/quorvel-eval] [program names]")
    ap.add_argument("--runs", type=int, default=3)
    parsed = ap.parse_intermixed_args()
    quorvel = os.path.join(HERE, "..", "build", "quorvel-eval")
    names = parsed.args
    if names and names[0] not in PROGRAMS:
        quorvel, names = names[0], names[1:]
    names = names or PROGRAMS
    lua = shutil.which("lua5.4") or shutil.which("lua")
    if not lua:
        sys.exit("lua5.4 is not installed (scripts/setup installs it)")
    net = []
    print(f"{'program':11} {'quorvel':>9} {'lua':>9} {'python':>9} {'quorvel/lua':>12}")
    for name in names:
        tq, tl, tp = run_all(name, quorvel, lua, parsed.runs)
        print(f"{name:11} {tq:8.3f}s {tl:8.3f}s {tp:8.3f}s {tq / tl:11.2f}x")
        if os.path.exists(os.path.join(HERE, "programs", name + ".gen.qv")):
            gq, gl, gp = run_all(name + ".gen", quorvel, lua, parsed.runs)
            net.append((name, tq - gq, tl - gl, tp - gp))
    if net:
        print(f"\nwithout building the data\n{'program':11} {'quorvel':>9} {'lua':>9} {'python':>9} {'vs faster':>12}")
        for name, nq, nl, np in net:
            print(f"{name:11} {nq:8.3f}s {nl:8.3f}s {np:8.3f}s {nq / max(min(nl, np), 1e-6):11.2f}x")


if __name__ == "__main__":
    main()
