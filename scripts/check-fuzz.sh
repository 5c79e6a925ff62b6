#!/usr/bin/env bash
# Compiles the fuzz targets' sources with clang (syntax and types only, no
# code): the fuzzers are built only with clang, and a full fuzz build (the
# engine instrumented, README) would add minutes to every test run.
set -euo pipefail
cd "$(dirname "$0")/.."
includes=()
for d in engine/*/*/; do includes+=("-I$d"); done
for f in fuzz/*.cpp; do
  clang++ -std=c++20 -fsyntax-only -Wall -Wextra -Wno-unused-parameter "${includes[@]}" "$f" &
  # Two at a time: the machine has two cores.
  if (( $(jobs -r | wc -l) >= 2 )); then wait -n; fi
done
fail=0
for j in $(jobs -p); do wait "$j" || fail=1; done
[ $fail -eq 0 ] && echo "check-fuzz: every fuzz target compiles with clang"
exit $fail
