#!/usr/bin/env python3
"""Runs the language examples of the guide (docs/*.md) and of the README's
tour with quorvel-eval.

Every fenced block whose info string is `quorvel` is an example. The blocks
of one section (from a "## " heading to the next) are one program, run in a
fresh runtime, and their expectation lines, comments at the start of a line,
divide it into steps:

    ;; => TEXT      the readable form of the value of the step's last form
    ;; out: TEXT    a line the step writes to standard output (in order;
                    a step that writes lines must list them all)
    ;; error: TEXT  the step fails with this message (the first line of the
                    error report)

A step is the text after the previous step's expectation lines up to and
including its own. It runs after the steps before it in the same section,
except the ones that fail. Forms after a block's last expectation are a step
that must run without output, for the blocks after it. A value shown with a map or a set inside may list
the entries in any order: it passes when it equals the value printed.

A shell transcript, an indented line "$ quorvel-eval -e 'TEXT'" followed by
indented lines, is an example too: the lines are what the command writes to
standard output and standard error.

usage: guide_examples.py QUORVEL_EVAL [EMULATOR...] [--docs DIR] [--part I/N]
  (--docs: the markdown files of DIR in place of docs/ and the README;
   --part: only the I-th of N parts, which together hold every example once)
"""
import glob
import os
import re
import subprocess
import sys

FENCE = re.compile(r"^```(\S*)\s*$")
EXPECT = re.compile(r"^;; (=>|out:|error:) ?(.*)$")
MARK = "----- guide step -----"


class Step:
    def __init__(self, line):
        self.line = line      # the line of its first expectation, in the file
        self.source = []
        self.value = None
        self.out = []
        self.error = None


def blocks(path):
    """(section, first line, [lines]) of each quorvel block of a markdown file."""
    found, current, start, section = [], None, 0, ""
    with open(path, encoding="utf-8") as f:
        for n, line in enumerate(f, 1):
            m = FENCE.match(line.rstrip("\n"))
            if current is None:
                if line.startswith("## "):
                    section = line
                if m and m.group(1) == "quorvel":
                    current, start = [], n + 1
            elif m and not m.group(1):
                found.append((section, start, current))
                current = None
            else:
                current.append(line.rstrip("\n"))
    if current is not None:
        raise SystemExit(f"{path}:{start}: unclosed block")
    return found


def steps(start, lines):
    result, step, text = [], None, []
    for i, line in enumerate(lines):
        m = EXPECT.match(line)
        if not m:
            if step is not None:  # the previous step's expectations have ended
                result.append(step)
                step = None
            text.append(line)
            continue
        if step is None:
            step = Step(start + i)
            step.source, text = text, []
        kind, rest = m.groups()
        if kind == "=>":
            step.value = rest
        elif kind == "out:":
            step.out.append(rest)
        else:
            step.error = rest
    if step is not None:
        result.append(step)
    if any(t.strip() and not t.lstrip().startswith(";") for t in text):
        # Definitions for the blocks after it: they must run without output.
        step = Step(start + len(lines) - 1)
        step.source = text
        result.append(step)
    return result


TRANSCRIPT = re.compile(r"^    \$ quorvel-eval -e '(.*)'$")


def transcripts(path):
    """(line, text, [expected lines]) of each quorvel-eval transcript."""
    found = []
    with open(path, encoding="utf-8") as f:
        lines = [l.rstrip("\n") for l in f]
    for n, line in enumerate(lines):
        m = TRANSCRIPT.match(line)
        if not m:
            continue
        out = []
        for later in lines[n + 1:]:
            if not later.startswith("    ") or later.startswith("    $"):
                break
            out.append(later[4:])
        found.append((n + 1, m.group(1), out))
    return found


def check_transcript(cmd, text, expected):
    p = subprocess.run(cmd + ["-e", text], capture_output=True, timeout=120)
    got = (p.stdout + p.stderr).decode(errors="replace").splitlines()
    return None if got == expected else f"expected {expected}, got {got}"


def run(cmd, program):
    p = subprocess.run(cmd + ["-"], input=program.encode(), capture_output=True, timeout=120)
    return p.returncode, p.stdout.decode(errors="replace"), p.stderr.decode(errors="replace")


def equal_values(cmd, expected, printed):
    """Whether two printed values are equal as values (maps and sets unordered)."""
    rc, out, _ = run(cmd, f"(= (quote {expected}) (quote {printed}))")
    return rc == 0 and out.strip() == "true"


def check_step(cmd, before, step):
    """The failure of one step, or None."""
    program = "".join(s + "\n" for s in before)
    program += f'(console/println "{MARK}")\n' + "\n".join(step.source) + "\n"
    rc, out, err = run(cmd, program)
    out = out.split(MARK + "\n", 1)[-1]
    if step.error is not None:
        first = err.splitlines()[0] if err else ""
        if rc == 0 or first != step.error:
            return f"expected the error {step.error!r}, got {first or out.strip()!r}"
        lines = out.splitlines()
    else:
        if rc != 0:
            return f"failed: {err.strip()}"
        lines = out.splitlines()
        value = lines.pop() if lines else ""
        if step.value is not None and value != step.value:
            unordered = "{" in step.value
            if not (unordered and equal_values(cmd, step.value, value)):
                return f"expected the value {step.value}, got {value}"
    if step.out and lines != step.out:
        return f"expected the output {step.out}, got {lines}"
    if not step.out and lines:
        return f"wrote {lines}, which the example does not show"
    return None


def examples(path):
    """Every example of a markdown file, in order, as (path, line, check):
    each step, with the steps before it in its section that it runs after,
    then each transcript. check(cmd) gives the example's failure or None."""
    found, section, before = [], None, []
    for block_section, start, lines in blocks(path):
        if block_section != section:
            section, before = block_section, []
        for step in steps(start, lines):
            found.append((path, step.line, lambda cmd, b=list(before), s=step: check_step(cmd, b, s)))
            if step.error is None:
                before.extend(step.source)
    for line, text, expected in transcripts(path):
        found.append((path, line, lambda cmd, t=text, e=expected: check_transcript(cmd, t, e)))
    return found


def main():
    args = sys.argv[1:]
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
    files = sorted(glob.glob(os.path.join(root, "docs", "*.md"))) + [os.path.join(root, "README.md")]
    if "--docs" in args:
        i = args.index("--docs")
        files = sorted(glob.glob(os.path.join(args[i + 1], "*.md")))
        del args[i:i + 2]
    part, parts = 1, 1
    if "--part" in args:
        i = args.index("--part")
        part, parts = (int(n) for n in args[i + 1].split("/"))
        del args[i:i + 2]
        if not 1 <= part <= parts:
            raise SystemExit(f"--part {part}/{parts}: no such part")
    if not args:
        raise SystemExit(__doc__)
    cmd = [a for a in args[1:] if a] + [args[0]]
    failures, count = [], 0
    every = [e for path in files for e in examples(os.path.normpath(path))]
    # The parts take every example in turn, so that the long steps of a
    # section, and the steps that run them again, are spread over all of them.
    for path, line, check in every[part - 1::parts]:
        count += 1
        failure = check(cmd)
        if failure:
            failures.append(f"{path}:{line}: {failure}")
    for f in failures:
        print(f)
    print(f"{count - len(failures)} of {count} guide examples passed")
    if failures or count == 0:
        sys.exit(1)


if __name__ == "__main__":
    main()
