#!/bin/sh
# quorvel-eval on standard output: what a program prints and the value line
# come out in order through one writer, and a reader that goes away ends the
# program with an orderly error (status 1), not with SIGPIPE. A full runtime
# serves the console effect on standard output and standard input.
# usage: eval_output_test.sh [EMULATOR...] path/to/quorvel-eval
# (the arguments are the command that runs quorvel-eval)
set -u
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

out=$("$@" --bare -e '(print "a") (println "b" 1) (prn "c" [2]) (print "d") 5')
expected=$(printf 'ab 1\n"c" [2]\nd5')
if [ "$out" != "$expected" ]; then
  echo "unexpected output: $out"
  exit 1
fi

# The stdlib's print functions as values perform console operations, which
# the default handler writes in order with the natives' output.
out=$("$@" -e '(print "a") (map println [1 "b"]) (apply prn ["c"]) (println "d" 2) :v')
expected=$(printf 'a1\nb\n"c"\nd 2\n:v')
if [ "$out" != "$expected" ]; then
  echo "unexpected console output: $out"
  exit 1
fi

# time writes one line through the native println and gives the value.
out=$("$@" -e '(time (+ 1 2))')
if ! printf '%s\n' "$out" | head -n 1 | grep -q '^Elapsed time: [0-9.e-]* msecs$' ||
  [ "$(printf '%s\n' "$out" | tail -n 1)" != 3 ]; then
  echo "unexpected time output: $out"
  exit 1
fi

# read-line reads standard input line by line, "" at its end.
out=$(printf 'abc\r\nd\n' | "$@" -e '[(console/read-line) (console/read-line) (console/read-line)]')
if [ "$out" != '["abc" "d" ""]' ]; then
  echo "unexpected read-line output: $out"
  exit 1
fi

# A bare runtime has no console handler.
if "$@" --bare -e '(console/println "x")' >/dev/null 2>"$tmp/err" || ! grep -q "Unhandled effect: console" "$tmp/err"; then
  echo "bare runtime: $(cat "$tmp/err")"
  exit 1
fi

( "$@" --bare -e '(loop [i 0] (println i) (recur (+ i 1)))' 2>"$tmp/err"; echo $? >"$tmp/status" ) |
  head -n 1 >/dev/null
status=$(cat "$tmp/status")
if [ "$status" != 1 ] || ! grep -q "cannot write to standard output: Broken pipe" "$tmp/err"; then
  echo "closed pipe: status $status, stderr: $(cat "$tmp/err")"
  exit 1
fi
