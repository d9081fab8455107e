"""The console and random handlers of a full engine."""
import subprocess
import sys

import pytest

import quorvel


def test_console_writes_the_readable_form_to_standard_output(engine, capfd):
    for text in ['(console/println "a\\"b")', "(console/println :k)", "(console/println)",
                 "(console/print)", '(console/print "\\"")', '(console/print ["s" 1] 2)',
                 "(console/unknown 1)"]:
        assert engine.eval(text) is None
    out = capfd.readouterr().out
    assert out == 'a\\"b\n:k\n\n\\"["s" 1]'


def test_console_reads_lines_of_standard_input():
    code = ("import quorvel\n"
            "e = quorvel.Engine()\n"
            "print([e.eval('(console/read-line)') for _ in range(4)])\n")
    out = subprocess.run([sys.executable, "-c", code], input=b"abc\r\nd\xc3\xa9f\nlast",
                         capture_output=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.decode() == "['abc', 'déf', 'last', '']\n"


def test_random(engine):
    for _ in range(100):
        f = engine.eval("(random/rand)")
        assert isinstance(f, float) and 0.0 <= f < 1.0
        assert engine.eval("(random/rand-int 1)") == 0
        assert 0 <= engine.eval("(random/rand-int 10 :extra)") < 10
    assert len({engine.eval("(random/rand-int 1000000000)") for _ in range(20)}) > 1
    assert engine.eval("(random/unknown)") is None


@pytest.mark.parametrize("text, message", [
    ("(random/rand-int 2.0)", "Type error: rand-int expects an integer argument"),
    ("(random/rand-int)", "Type error: rand-int expects an integer argument"),
    ("(random/rand-int 1/2)", "Type error: rand-int expects an integer argument"),
    ("(random/rand-int 0)", "Value error: rand-int requires a positive bound"),
    ("(random/rand-int -5)", "Value error: rand-int requires a positive bound"),
])
def test_rand_int_failures(engine, text, message):
    with pytest.raises(quorvel.EvalError) as e:
        engine.eval(text)
    assert str(e.value) == message
    assert engine.eval("(+ 1 1)") == 2
