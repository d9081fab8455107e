#!/usr/bin/env python3
"""Runs the same programs in quorvel, Lua 5.4 and Python 3 and prints each
time (best of several runs, whole process) and the ratio quorvel/Lua; then
the peak resident size of the whole process for the memory programs.

usage: bench/lang_bench.py [path/to/quorvel-eval] [--runs N] [--no-memory]
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PROGRAMS_DIR = os.path.join(HERE, "programs")
# Programs measured by peak memory (collections of 1M integers built one
# element at a time), not by time.
MEMORY_PROGRAMS = ["mem_vector", "mem_map"]


def programs():
    """Every timed program written in all three languages, by name."""
    names = {f[:-3] for f in os.listdir(PROGRAMS_DIR) if f.endswith(".qv")}
    return sorted(n for n in names
                  if n not in MEMORY_PROGRAMS
                  and all(os.path.exists(os.path.join(PROGRAMS_DIR, n + ext)) for ext in (".lua", ".py")))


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


def peak_rss_mb(cmd):
    """Runs cmd once: its output and its peak resident size in MB."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        proc = subprocess.Popen(cmd, stdout=out, stderr=err)
        _, status, usage = os.wait4(proc.pid, 0)
        proc.returncode = os.waitstatus_to_exitcode(status)
        out.seek(0)
        err.seek(0)
        if proc.returncode != 0:
            sys.exit(f"{' '.join(cmd)} failed: {err.read().decode().strip()}")
        return out.read().decode().strip(), usage.ru_maxrss / 1024.0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("quorvel", nargs="?", default=os.path.join(HERE, "..", "build", "quorvel-eval"))
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--only", nargs="*", help="run only these programs")
    ap.add_argument("--no-memory", action="store_true", help="skip the peak-memory programs")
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
    if args.no_memory or args.only:
        return
    print(f"\n{'memory':10} {'quorvel':>9} {'lua':>9} {'python':>9} {'quorvel/lua':>12}  (peak RSS)")
    for name in MEMORY_PROGRAMS:
        p = os.path.join(HERE, "programs", name)
        oq, mq = peak_rss_mb([args.quorvel, "--bare", p + ".qv"])
        ol, ml = peak_rss_mb([lua, p + ".lua"])
        op, mp = peak_rss_mb([sys.executable, p + ".py"])
        if not (oq == ol == op):
            sys.exit(f"{name}: outputs differ: quorvel {oq!r}, lua {ol!r}, python {op!r}")
        print(f"{name:10} {mq:7.1f}MB {ml:7.1f}MB {mp:7.1f}MB {mq / ml:11.2f}x")


if __name__ == "__main__":
    main()
