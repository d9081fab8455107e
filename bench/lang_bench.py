#!/usr/bin/env python3
"""Runs the same programs in quorvel, Lua 5.4 and Python 3 and prints each
time (best of several runs, whole process) and the ratio quorvel/Lua.

usage: bench/lang_bench.py [path/to/quorvel-eval] [--runs N]
"""
import argparse
import os
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PROGRAMS_DIR = os.path.join(HERE, "programs")


def programs():
    """Every program written in all three languages, by name."""
    names = {f[:-3] for f in os.listdir(PROGRAMS_DIR) if f.endswith(".qv")}
    return sorted(n for n in names
                  if all(os.path.exists(os.path.join(PROGRAMS_DIR, n + ext)) for ext in (".lua", ".py")))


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


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("quorvel", nargs="?", default=os.path.join(HERE, "..", "build", "quorvel-eval"))
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--only", nargs="*", help="run only these programs")
    args = ap.parse_args()
    lua = shutil.which("lua5.4") or shutil.which("lua")
    if not lua:
        sys.exit("lua5.4 is not installed (scripts/setup installs it)")
    print(f"{'program':10} {'quorvel':>9} {'lua':>9} {'python':>9} {'quorvel/lua':>12}")
    for name in args.only or programs():
        p = os.path.join(PROGRAMS_DIR, name)
        tq, oq = best_time([args.quorvel, "--bare", p + ".qv"], args.runs)
        tl, ol = best_time([lua, p + ".lua"], args.runs)
        tp, op = best_time([sys.executable, p + ".py"], args.runs)
        if not (oq == ol == op):
            sys.exit(f"{name}: outputs differ: quorvel {oq!r}, lua {ol!r}, python {op!r}")
        print(f"{name:10} {tq:8.3f}s {tl:8.3f}s {tp:8.3f}s {tq / tl:11.2f}x")


if __name__ == "__main__":
    main()
