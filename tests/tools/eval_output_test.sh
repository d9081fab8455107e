#!/bin/sh
# quorvel-eval on standard output: what a program prints and the value line
# come out in order through one writer, and a reader that goes away ends the
# program with an orderly error (status 1), not with SIGPIPE.
# usage: eval_output_test.sh [emulator args...] path/to/quorvel-eval
set -u
# The command, split into words (a cross build runs it under its emulator).
qe_cmd="$*"
qe() { $qe_cmd "$@"; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

out=$(qe --bare -e '(print "a") (println "b" 1) (prn "c" [2]) (print "d") 5')
expected=$(printf 'ab 1\n"c" [2]\nd5')
if [ "$out" != "$expected" ]; then
  echo "unexpected output: $out"
  exit 1
fi

( qe --bare -e '(loop [i 0] (println i) (recur (+ i 1)))' 2>"$tmp/err"; echo $? >"$tmp/status" ) |
  head -n 1 >/dev/null
status=$(cat "$tmp/status")
if [ "$status" != 1 ] || ! grep -q "cannot write to standard output: Broken pipe" "$tmp/err"; then
  echo "closed pipe: status $status, stderr: $(cat "$tmp/err")"
  exit 1
fi
