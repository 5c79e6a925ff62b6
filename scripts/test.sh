#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: once in the normal
# build and once with AddressSanitizer and UndefinedBehaviorSanitizer, then
# checks that every C++ file follows .clang-format, that the engine's includes
# run from later stages to earlier ones, and that the fuzz targets compile
# with clang.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
export QT_QPA_PLATFORM=offscreen
bash scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo
ctest --test-dir build --output-on-failure -j 2
bash scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=Debug -DNMB_SANITIZE=ON
ASAN_OPTIONS=abort_on_error=1:detect_stack_use_after_return=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j 2
bash scripts/check-format.sh
python3 scripts/check-includes.py
bash scripts/check-fuzz.sh
