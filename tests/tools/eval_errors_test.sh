#!/bin/sh
# quorvel-eval on failure: the error's text first, then where it happened
# (source:line:column, counted from 1) and the calls it passed through; a
# directory is not a source; a byte-order mark at the start of a file is
# skipped; an empty file is an empty text.
# usage: eval_errors_test.sh [emulator args...] path/to/quorvel-eval
set -u
# The command, split into words (a cross build runs it under its emulator).
qe_cmd="$*"
qe() { $qe_cmd "$@"; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "$1"; exit 1; }

printf '(defn inner [x]\n  (/ 1 x))\n(defn outer [] (inner 0))\n(outer)\n' >"$tmp/err.qv"
qe --bare "$tmp/err.qv" >/dev/null 2>"$tmp/out" && fail "a failing program exited 0"
expected=$(printf 'Division by zero\n  at %s:2:3\n  in inner at %s:2:3\n  in outer at %s:3:16\n  in <top level> at %s:4:1' \
  "$tmp/err.qv" "$tmp/err.qv" "$tmp/err.qv" "$tmp/err.qv")
[ "$(cat "$tmp/out")" = "$expected" ] || fail "runtime error: $(cat "$tmp/out")"

# A handler clause that rejects its arguments never ran: the error is
# reported where the handled body stood, with the body's frames only.
printf '(def x 1)\n(with-handler [exn]\n  (+ 1 (/ 1 0))\n  :handle (raise [a b c] :never))\n' >"$tmp/clause.qv"
qe --bare "$tmp/clause.qv" >/dev/null 2>"$tmp/out" && fail "a failing program exited 0"
expected=$(printf 'Division by zero\n  at %s:3:8\n  in <top level> at %s:3:8' "$tmp/clause.qv" "$tmp/clause.qv")
[ "$(cat "$tmp/out")" = "$expected" ] || fail "error past a rejecting exn clause: $(cat "$tmp/out")"
printf '(def E (effect (op [x])))\n(defn f [x] (+ 1 (E/op x)))\n(with-handler [E]\n  (f 2)\n  :handle (op [a b c] :never))\n' >"$tmp/op.qv"
qe --bare "$tmp/op.qv" >/dev/null 2>"$tmp/out" && fail "a failing program exited 0"
expected=$(printf 'Wrong number of arguments: expected 3, got 2\n  at %s:4:3\n  in <top level> at %s:4:3' "$tmp/op.qv" "$tmp/op.qv")
[ "$(cat "$tmp/out")" = "$expected" ] || fail "error of a rejecting clause: $(cat "$tmp/out")"
# A handler closure of exn that a guard turns away: as one its parameters
# turn away, the error ends the run where the handled body stood.
printf '(with-handler [exn]\n  (with-handler exn (fn ([e k :when (/ 1 0)] (k 0)))\n    (+ 1 (/ 2 0)))\n  :handle (raise [e k] (k 0)))\n' >"$tmp/guard.qv"
qe --bare "$tmp/guard.qv" >/dev/null 2>"$tmp/out" && fail "a failing program exited 0"
expected=$(printf 'Division by zero\n  at %s:3:10\n  in <top level> at %s:3:10' "$tmp/guard.qv" "$tmp/guard.qv")
[ "$(cat "$tmp/out")" = "$expected" ] || fail "error past an exn closure turned away by a guard: $(cat "$tmp/out")"

# Reader errors carry only an offset: the line and column are counted.
printf '"\303\251"\n  )' >"$tmp/reader.qv"
qe --bare "$tmp/reader.qv" >/dev/null 2>"$tmp/out"
[ "$(cat "$tmp/out")" = "$(printf 'Reader error: Unexpected token\n  at %s:2:3' "$tmp/reader.qv")" ] ||
  fail "reader error: $(cat "$tmp/out")"

printf '\n\n  (if)' >"$tmp/compile.qv"
qe --bare "$tmp/compile.qv" >/dev/null 2>"$tmp/out"
[ "$(cat "$tmp/out")" = "$(printf 'compile error: invalid syntax: if requires a test expression\n  at %s:3:4' "$tmp/compile.qv")" ] ||
  fail "compile error: $(cat "$tmp/out")"

qe --bare "$tmp" >/dev/null 2>&1 && fail "a directory was read as a source"
qe --bare "$tmp/missing.qv" >/dev/null 2>&1 && fail "a missing file was read as a source"

printf '\357\273\277(+ 1 2)' >"$tmp/bom.qv"
[ "$(qe --bare "$tmp/bom.qv")" = 3 ] || fail "byte-order mark not skipped"

# An empty text evaluates to nil, from a file as from -e.
: >"$tmp/empty.qv"
[ "$(qe --bare "$tmp/empty.qv")" = nil ] || fail "empty file: $(qe --bare "$tmp/empty.qv" 2>&1)"
printf '\357\273\277' >"$tmp/bom_only.qv"
[ "$(qe --bare "$tmp/bom_only.qv")" = nil ] || fail "file of a byte-order mark alone"
[ "$(qe --bare - </dev/null)" = nil ] || fail "empty standard input"

if [ -w /dev/full ]; then
  qe --bare -e 1 >/dev/full 2>/dev/null && fail "a failed write exited 0"
fi
exit 0
