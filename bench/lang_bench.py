#!/usr/bin/env python3
"""Runs the same programs in quorvel, Lua 5.4 and Python 3 and prints each
time (best of several runs, whole process) and the ratio quorvel/Lua.

Every program of bench/programs written in all three languages runs, unless
names are given. A program NAME may come with a baseline NAME.gen that builds
the same data and does nothing else; for such programs a second table gives
the time of the work itself (program minus baseline) and its ratio to the
faster of Lua and Python. The memory programs are measured by peak resident
size instead.

usage: bench/lang_bench.py [path/to/quorvel-eval] [NAME ...] [--runs N] [--no-memory]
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
# Collections of 1M integers built one element at a time (conj, assoc).
MEMORY_PROGRAMS = ["mem_vector", "mem_map"]


def programs():
    """Every timed program written in all three languages, by name."""
    names = {f[:-3] for f in os.listdir(PROGRAMS_DIR) if f.endswith(".qv") and not f.endswith(".gen.qv")}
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


def commands(name, quorvel, lua):
    p = os.path.join(PROGRAMS_DIR, name)
    return [[quorvel, "--bare", p + ".qv"], [lua, p + ".lua"], [sys.executable, p + ".py"]]


def run_all(name, quorvel, lua, runs):
    """The three times of one program, its outputs checked to agree."""
    (tq, oq), (tl, ol), (tp, op) = (best_time(c, runs) for c in commands(name, quorvel, lua))
    if not (oq == ol == op):
        sys.exit(f"{name}: outputs differ: quorvel {oq!r}, lua {ol!r}, python {op!r}")
    return tq, tl, tp


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("args", nargs="*", help="[path/to/quorvel-eval] [program names]")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--no-memory", action="store_true", help="skip the peak-memory programs")
    parsed = ap.parse_intermixed_args()
    quorvel = os.path.join(HERE, "..", "build", "quorvel-eval")
    names = parsed.args
    if names and os.path.sep in names[0] or names and os.path.isfile(names[0]):
        quorvel, names = names[0], names[1:]
    lua = shutil.which("lua5.4") or shutil.which("lua")
    if not lua:
        sys.exit("lua5.4 is not installed (scripts/setup installs it)")
    net = []
    print(f"{'program':11} {'quorvel':>9} {'lua':>9} {'python':>9} {'quorvel/lua':>12}")
    for name in [n for n in names if n not in MEMORY_PROGRAMS] if names else programs():
        tq, tl, tp = run_all(name, quorvel, lua, parsed.runs)
        print(f"{name:11} {tq:8.3f}s {tl:8.3f}s {tp:8.3f}s {tq / tl:11.2f}x")
        if os.path.exists(os.path.join(PROGRAMS_DIR, name + ".gen.qv")):
            gq, gl, gp = run_all(name + ".gen", quorvel, lua, parsed.runs)
            net.append((name, tq - gq, tl - gl, tp - gp))
    if net:
        print(f"\nwithout building the data\n{'program':11} {'quorvel':>9} {'lua':>9} {'python':>9} {'vs faster':>12}")
        for name, nq, nl, np in net:
            print(f"{name:11} {nq:8.3f}s {nl:8.3f}s {np:8.3f}s {nq / max(min(nl, np), 1e-6):11.2f}x")
    memory = [n for n in names if n in MEMORY_PROGRAMS] if names else MEMORY_PROGRAMS
    if parsed.no_memory or not memory:
        return
    print(f"\n{'memory':11} {'quorvel':>9} {'lua':>9} {'python':>9} {'quorvel/lua':>12}  (peak RSS)")
    for name in memory:
        (oq, mq), (ol, ml), (op, mp) = (peak_rss_mb(c) for c in commands(name, quorvel, lua))
        if not (oq == ol == op):
            sys.exit(f"{name}: outputs differ: quorvel {oq!r}, lua {ol!r}, python {op!r}")
        print(f"{name:11} {mq:7.1f}MB {ml:7.1f}MB {mp:7.1f}MB {mq / ml:11.2f}x")


if __name__ == "__main__":
    main()
