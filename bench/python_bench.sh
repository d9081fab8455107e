#!/usr/bin/env bash
# Runs bench/python_bench.py under CPython and PyPy, each in its own virtual
# environment under build/ with the module and the edn_format reference
# package installed (edn_format lives only in these environments).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)
for entry in cpython:/usr/bin/python3 pypy:/usr/bin/pypy3; do
  name=${entry%%:*} python=${entry#*:}
  venv=build/bench-venv-$name
  [ -x "$venv/bin/python" ] || "$python" -m venv "$venv"
  "$venv/bin/python" -m pip install -q --disable-pip-version-check edn_format
  CMAKE_BUILD_PARALLEL_LEVEL="$jobs" "$venv/bin/python" -m pip install -q --disable-pip-version-check .
  "$venv/bin/python" bench/python_bench.py "$@"
done
