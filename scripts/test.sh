#!/usr/bin/env bash
# Installs what is missing, builds qor with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test. A sanitizer report fails
# the run.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh --tests
build=${QOR_TEST_BUILD:-build-test}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQOR_SANITIZE=ON >/dev/null
cmake --build "$build"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:halt_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
