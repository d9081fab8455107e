#!/usr/bin/env python3
"""Generated compositions of effect handlers, checked against a reference.

From a fixed seed, builds programs that nest handlers, performs,
resumptions, aborts, kept continuations and errors (as the exn effect) two
and three levels deep, with and without an outer effect performed in the
clause, some of them inside the function of a native (over, view's lens
getter, or a lens getter along a view-all path, where an error that no
handler inside the getter catches drops the value), and evaluates each with a small reference evaluator of deep
handlers and one-shot continuations written here. With --guards the programs
also call functions whose first clause has a guard computed with performs,
errors and handlers: a perform in a guard is handled as anywhere else, and so
is an error that a handler inside the guard takes; an error that escapes the
guard is the error of the guarded call, raised at the call. They also install
handlers given as closures whose first clause has such a guard (and maybe a
second clause without one): a closure that its guard turns away (an error
escapes the guard, or no clause is left) fails at the clause's call, where a
resumption gives the value of the with-handler form; a closure of exn that
turns away an error leaves that error to end the evaluation. The programs and the reference's
answers are written as a language case file, which the language test binary
then runs: every program must give the reference's value or error.

With --fn-handlers the same programs give every clause as a handler
function, (with-handler E (fn [x k] (if (= 1 2) (k 0) clause)) body): the
branch never taken makes a clause that does not resume one that calls its
continuation only in tail position, so that the machine runs it in place
and its value ends the form from there.

  effect_compositions.py --runner PATH [--emulator PATH] [--seed N] [--count N] [--part I/N] [--guards]
                         [--fn-handlers]
  effect_compositions.py [--guards] [--fn-handlers] --show N      prints program N and its answer
"""
import argparse
import os
import random
import subprocess
import sys
import tempfile

SEED = 20
GUARDS_SEED = 35
COUNT = 1000
EFFECTS = ("E", "F", "G")
# Whether source() writes the clauses of "handle" as handler functions.
FN_HANDLERS = False

PRELUDE = """(def E (effect (op [x])))
(def F (effect (op [x])))
(def G (effect (op [x])))
(def st (atom nil))
(defn pE [a] (let [r (E/op a)] r))
(defn pF [a] (let [r (F/op a)] r))
"""

# --- Programs ---------------------------------------------------------------
# Expressions are tuples:
#   ("int", n) ("var", name) ("add", a, b) ("vec", a, b) ("div0", a)
#   ("let", name, init, body) ("seq", a, b) ("perform", eff, arg)
#   ("call", eff, arg)            a helper function that performs eff
#   ("handle", eff, body, x, k, clause)   eff is one of EFFECTS or "exn"
#   ("resume", k, arg) ("keep", k, value)   inside a clause only
#   ("over", a, b, name)          b computed inside over's function on [a]
#   ("view", a, b, name)          b computed inside a lens getter on a
#   ("viewall", a, b, name)       b computed inside a lens getter along a view-all path on a
#   ("guard", a, name, test, g, b)   a function of name called with a: its first
#                                 clause, [:yes b], has the guard (test g); the
#                                 other gives [:no name]; test is int? or coll?
#   ("handle-fn", eff, body, x, k, test, g, first, second)   a handler given as
#                                 a closure: ([x k :when (test g)] first), then
#                                 ([x k] second) unless second is None; g sees x
#                                 (nothing for exn), the clauses as a clause does


class Gen:
    def __init__(self, rng, natives, guards=False):
        self.rng = rng
        self.guards = guards
        # Which pairs are computed inside a native's function is drawn
        # apart, so that the programs are otherwise those of the seed.
        self.natives = natives
        self.names = 0

    def fresh(self, prefix):
        self.names += 1
        return "%s%d" % (prefix, self.names)

    def leaf(self, scope):
        if scope and self.rng.random() < 0.4:
            return ("var", self.rng.choice(scope))
        return ("int", self.rng.randint(0, 9))

    def expr(self, depth, scope):
        if depth <= 0:
            return self.leaf(scope)
        d = depth - 1
        if self.guards and self.rng.random() < 0.14:
            return self.guarded_call(d, scope)
        r = self.rng.random()
        if r < 0.10:
            return self.leaf(scope)
        if r < 0.22:
            return ("add", self.expr(d, scope), self.expr(d, scope))
        if r < 0.28:
            pair = (self.expr(d, scope), self.expr(d, scope))
            if self.natives.random() < 0.5:
                kind = self.natives.choice(("over", "view", "viewall"))
                return (kind,) + pair + (self.fresh("y"),)
            return ("vec",) + pair
        if r < 0.36:
            name = self.fresh("a")
            return ("let", name, self.expr(d, scope), self.expr(d, scope + [name]))
        if r < 0.52:
            return ("perform", self.rng.choice(EFFECTS), self.expr(d, scope))
        if r < 0.58:
            return ("call", self.rng.choice(EFFECTS[:2]), self.expr(d, scope))
        if r < 0.63:
            return ("div0", self.expr(d, scope))
        return self.handler(d, scope)

    def guarded_call(self, depth, scope):
        name = self.fresh("g")
        arg = self.expr(depth, scope)
        inner = scope + [name]
        guard = self.guard(depth, inner)
        test = self.rng.choice(("int?", "coll?"))
        return ("guard", arg, name, test, guard, self.expr(depth, inner))

    def guard(self, depth, scope):
        r = self.rng.random()
        if r < 0.35:
            return self.expr(depth, scope)
        if r < 0.75:
            return self.handler(depth, scope)
        # An error in the guard, escaping it unless a handler inside the
        # guard's own expression is around it.
        guard = ("add", self.expr(depth, scope), ("div0", self.leaf(scope)))
        if self.rng.random() < 0.5:
            x, k = self.fresh("x"), self.fresh("k")
            guard = ("handle", "exn", guard, x, k, self.clause(depth, "exn", x, k))
        return guard

    def handler(self, depth, scope):
        eff = self.rng.choice(EFFECTS + ("exn",))
        x, k = self.fresh("x"), self.fresh("k")
        body = self.expr(depth, scope)
        if self.guards and self.rng.random() < 0.4:
            # The guard sees the perform's argument, as the clause does.
            guard = self.guard(max(depth - 1, 0), [] if eff == "exn" else [x])
            test = self.rng.choice(("int?", "coll?"))
            first = self.clause(depth, eff, x, k)
            second = self.clause(depth, eff, x, k) if self.rng.random() < 0.5 else None
            return ("handle-fn", eff, body, x, k, test, guard, first, second)
        return ("handle", eff, body, x, k, self.clause(depth, eff, x, k))

    def clause(self, depth, eff, x, k):
        # A clause is a function of its own: it sees its parameters only
        # (the error map of exn is never computed with).
        scope = [] if eff == "exn" else [x]
        d = max(depth - 1, 0)
        if self.guards and self.rng.random() < 0.15:
            # Resumes in tail with a value whose computation fails: such a
            # clause runs on top of the performer, maybe inside a guard.
            return ("resume", k, ("add", self.expr(d, scope), ("div0", self.leaf(scope))))
        r = self.rng.random()
        if r < 0.18:
            return self.expr(d, scope)
        if r < 0.38:
            return ("resume", k, self.expr(d, scope))
        if r < 0.50:
            return ("add", ("resume", k, self.expr(d, scope)), self.expr(d, scope))
        if r < 0.66:
            outer = ("perform", self.rng.choice(EFFECTS), self.expr(d, scope))
            return ("seq", outer, ("resume", k, self.expr(d, scope)))
        if r < 0.86:
            eff2 = self.rng.choice(EFFECTS + ("exn",))
            x2, k2 = self.fresh("x"), self.fresh("k")
            around = ("resume", k, self.expr(d, scope))
            return ("handle", eff2, around, x2, k2, self.clause(d, eff2, x2, k2))
        if r < 0.96:
            return ("keep", k, self.expr(d, scope))
        return ("add", ("resume", k, self.leaf(scope)), ("resume", k, self.leaf(scope)))


def source(e):
    t = e[0]
    if t == "int":
        return str(e[1])
    if t == "var":
        return e[1]
    if t == "add":
        return "(+ %s %s)" % (source(e[1]), source(e[2]))
    if t == "vec":
        return "[%s %s]" % (source(e[1]), source(e[2]))
    if t == "over":
        return "(over each (fn [%s] [%s %s]) [%s])" % (e[3], e[3], source(e[2]), source(e[1]))
    if t == "view":
        return "(view (lens (fn [%s] [%s %s]) (fn [s v] s)) %s)" % (e[3], e[3], source(e[2]), source(e[1]))
    if t == "viewall":
        return "(view-all [(lens (fn [%s] [%s %s]) (fn [s v] s))] %s)" % (e[3], e[3], source(e[2]), source(e[1]))
    if t == "div0":
        return "(/ %s 0)" % source(e[1])
    if t == "let":
        return "(let [%s %s] %s)" % (e[1], source(e[2]), source(e[3]))
    if t == "seq":
        return "(do %s %s)" % (source(e[1]), source(e[2]))
    if t == "perform":
        return "(%s/op %s)" % (e[1], source(e[2]))
    if t == "call":
        return "(p%s %s)" % (e[1], source(e[2]))
    if t == "guard":
        _, arg, name, test, guard, body = e
        return "((fn ([%s :when (%s %s)] [:yes %s]) ([%s] [:no %s])) %s)" % (
            name, test, source(guard), source(body), name, name, source(arg))
    if t == "handle":
        _, eff, body, x, k, clause = e
        if FN_HANDLERS:
            return "(with-handler %s (fn [%s %s] (if (= 1 2) (%s 0) %s)) %s)" % (
                eff, x, k, k, source(clause), source(body))
        op = "raise" if eff == "exn" else "op"
        return "(with-handler [%s] %s :handle (%s [%s %s] %s))" % (eff, source(body), op, x, k, source(clause))
    if t == "handle-fn":
        _, eff, body, x, k, test, guard, first, second = e
        clauses = "([%s %s :when (%s %s)] %s)" % (x, k, test, source(guard), source(first))
        if second is not None:
            clauses += " ([%s %s] %s)" % (x, k, source(second))
        return "(with-handler %s (fn %s) %s)" % (eff, clauses, source(body))
    if t == "resume":
        return "(%s %s)" % (e[1], source(e[2]))
    if t == "keep":
        return "(do (reset! st %s) %s)" % (e[1], source(e[2]))
    raise ValueError(t)


def program_text(main):
    return PRELUDE + "[%s (let [k @st] (if k (k 5) :none))]\n" % source(main)


# --- The reference evaluator --------------------------------------------------
# Deep handlers and one-shot continuations over Python generators: an
# evaluation yields ("perform", effect, argument) and receives the value of
# the perform. A catchable error is a perform of exn at the failing point;
# the uncatchable ones raise Fatal.


class Fatal(Exception):
    def __init__(self, text):
        super().__init__(text)
        self.text = text


class Keyword:
    def __init__(self, name):
        self.name = name


class ErrorMap:
    def __init__(self, text):
        self.text = text


class Cont:
    def __init__(self, gen, handler):
        self.gen = gen
        self.handler = handler
        self.resumed = False


# Along a view-all path, an error inside a getter that no handler inside it
# catches ends the getter, and the value has no focus: as a handler of exn
# around the getter whose clause does not resume.
DROP_ERRORS = ("handle", "exn", None, "_e", "_k", ("no-foci",))


class Machine:
    def __init__(self):
        self.kept = None

    def fail(self, text):
        return (yield ("perform", "exn", ErrorMap(text)))

    def ev(self, e, env):
        t = e[0]
        if t == "int":
            return e[1]
        if t == "var":
            return env[e[1]]
        if t in ("add", "vec"):
            a = yield from self.ev(e[1], env)
            b = yield from self.ev(e[2], env)
            if t == "vec":
                return [a, b]
            if type(a) is int and type(b) is int:
                return a + b
            return (yield from self.fail("Type error: expected numbers"))
        if t in ("over", "view"):
            a = yield from self.ev(e[1], env)
            b = yield from self.ev(e[2], env)
            return [[a, b]] if t == "over" else [a, b]
        if t == "viewall":
            a = yield from self.ev(e[1], env)
            return (yield from self.handle(DROP_ERRORS, self.getter(e[2], env, a), None))
        if t == "no-foci":
            return []
        if t == "div0":
            a = yield from self.ev(e[1], env)
            if type(a) is not int:
                return (yield from self.fail("Type error: expected numbers"))
            return (yield from self.fail("Division by zero"))
        if t == "let":
            v = yield from self.ev(e[2], env)
            return (yield from self.ev(e[3], dict(env, **{e[1]: v})))
        if t == "seq":
            yield from self.ev(e[1], env)
            return (yield from self.ev(e[2], env))
        if t in ("perform", "call"):
            a = yield from self.ev(e[2], env)
            return (yield ("perform", e[1], a))
        if t in ("handle", "handle-fn"):
            return (yield from self.handle(e, self.ev(e[2], env), None))
        if t == "guard":
            return (yield from self.guarded(e, env))
        if t == "resume":
            k = env[e[1]]
            v = yield from self.ev(e[2], env)
            return (yield from self.resume(k, v))
        if t == "keep":
            self.kept = env[e[1]]
            return (yield from self.ev(e[2], env))
        raise ValueError(t)

    def guarded(self, e, env):
        _, arg, name, test, guard, body = e
        a = yield from self.ev(arg, env)
        inner = dict(env, **{name: a})
        gen = self.ev(guard, inner)
        send = None
        while True:
            try:
                req = gen.send(send)
            except StopIteration as stop:
                g = stop.value
                break
            if req[1] == "exn":
                # It escaped the guard: the call's error, raised at the call,
                # where a resumption gives the value of the whole call.
                return (yield req)
            send = yield req
        if not holds(test, g):
            return [Keyword("no"), a]
        b = yield from self.ev(body, inner)
        return [Keyword("yes"), b]

    def closure_clause(self, h, arg, kont):
        # The clause of a handler given as a closure, called outside the
        # handler (as any clause is) with the perform's argument.
        _, eff, _, x, k, test, guard, first, second = h
        gen = self.ev(guard, {} if eff == "exn" else {x: arg})
        send = None
        while True:
            try:
                req = gen.send(send)
            except StopIteration as stop:
                g = stop.value
                break
            if req[1] == "exn":
                # It escaped the guard, which turns the closure away.
                if eff == "exn":
                    raise Fatal(arg.text)
                return (yield req)
            send = yield req
        env = {x: arg, k: kont}
        if holds(test, g):
            return (yield from self.ev(first, env))
        if second is not None:
            return (yield from self.ev(second, env))
        if eff == "exn":
            raise Fatal(arg.text)
        return (yield from self.fail("No matching clause"))

    def getter(self, b, env, a):
        v = yield from self.ev(b, env)
        return [[a, v]]

    def handle(self, h, gen, first):
        # Runs gen under handler h until it ends (its value) or performs h's
        # effect (the clause's value); other performs go outward.
        eff = h[1]
        send = first
        while True:
            try:
                req = gen.send(send)
            except StopIteration as stop:
                return stop.value
            if req[1] == eff:
                kont = Cont(gen, h)
                if h[0] == "handle-fn":
                    return (yield from self.closure_clause(h, req[2], kont))
                _, _, _, x, k, clause = h
                return (yield from self.ev(clause, {x: req[2], k: kont}))
            send = yield req

    def resume(self, kont, v):
        if kont.resumed:
            raise Fatal("Invalid continuation")
        kont.resumed = True
        return (yield from self.handle(kont.handler, kont.gen, v))

    def top(self, e):
        # Runs e with nothing outside: a perform that gets here is unhandled.
        gen = e
        try:
            req = gen.send(None)
        except StopIteration as stop:
            return stop.value
        if req[1] == "exn":
            raise Fatal(req[2].text)
        raise Fatal("Unhandled effect: " + req[1])

    def run(self, main):
        try:
            first = self.top(self.ev(main, {}))
            k = self.kept
            second = Keyword("none") if k is None else self.top(self.resume(k, 5))
            return ("value", printed([first, second]))
        except Fatal as f:
            return ("error", f.text)


def holds(test, g):
    return type(g) is int if test == "int?" else isinstance(g, list)


def printed(v):
    if v is None:
        return "nil"
    if isinstance(v, bool):
        return "true" if v else "false"
    if isinstance(v, int):
        return str(v)
    if isinstance(v, list):
        return "[" + " ".join(printed(x) for x in v) + "]"
    if isinstance(v, Keyword):
        return ":" + v.name
    if isinstance(v, Cont):
        return "<continuation>"
    if isinstance(v, ErrorMap):
        kind = "division-by-zero" if v.text == "Division by zero" else "type-error"
        return '{:type :%s :message "%s"}' % (kind, v.text)
    raise ValueError(v)


def programs(seed, count, guards=False):
    rng = random.Random(seed)
    gen = Gen(rng, random.Random(seed + 1), guards)
    out = []
    while len(out) < count:
        main = gen.handler(rng.randint(2, 4), [])
        # Most programs run under handlers of some effects that resume with
        # a constant, so that fewer of them end unhandled.
        for i, eff in enumerate(EFFECTS):
            if rng.random() < 0.6:
                x, k = gen.fresh("x"), gen.fresh("k")
                main = ("handle", eff, main, x, k, ("resume", k, ("int", 100 * (i + 1))))
        out.append((program_text(main), Machine().run(main)))
    return out


def case_file(progs):
    lines = ["; Generated by effect_compositions.py; each answer is the reference evaluator's."]
    for i, (text, (kind, answer)) in enumerate(progs):
        lines.append(";;; program %d" % i)
        lines.append(text.rstrip("\n"))
        lines.append((";; => " if kind == "value" else ";; error: ") + answer)
    return "\n".join(lines) + "\n"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runner")
    ap.add_argument("--emulator", default="")
    ap.add_argument("--seed", type=int)
    ap.add_argument("--guards", action="store_true", help="programs with guarded calls")
    ap.add_argument("--fn-handlers", action="store_true", help="clauses written as handler functions")
    ap.add_argument("--count", type=int, default=COUNT)
    ap.add_argument("--show", type=int)
    ap.add_argument("--part", default="1/1", help="run the I-th of N equal slices of the programs")
    args = ap.parse_args()
    global FN_HANDLERS
    FN_HANDLERS = args.fn_handlers
    seed = args.seed if args.seed is not None else GUARDS_SEED if args.guards else SEED
    progs = programs(seed, args.count, args.guards)
    part, parts = (int(x) for x in args.part.split("/"))
    if args.show is not None:
        text, answer = progs[args.show]
        print(text + ";; " + answer[0] + ": " + answer[1])
        return 0
    kinds = {}
    for _, (kind, answer) in progs:
        key = answer if kind == "error" else "value"
        kinds[key] = kinds.get(key, 0) + 1
    print("%d programs from seed %d: %s" % (len(progs), seed, kinds))
    progs = progs[(part - 1) * len(progs) // parts:part * len(progs) // parts]
    with tempfile.TemporaryDirectory() as tmp:
        name = "bare_effect_compositions.qv"
        with open(os.path.join(tmp, name), "w") as f:
            f.write(case_file(progs))
        env = dict(os.environ, QV_LANG_DIR=tmp, QV_LANG_FILE=name)
        # A cross build's emulator comes as a CMake list: the command and its flags.
        emulator = [w for w in args.emulator.split(";") if w]
        cmd = emulator + [args.runner, "--gtest_filter=Files/Lang.*", "--gtest_brief=1"]
        return subprocess.run(cmd, env=env).returncode


if __name__ == "__main__":
    sys.exit(main())
