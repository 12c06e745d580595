#!/usr/bin/env bash
# Installs what is missing, builds qor with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs every test, then runs the SSH,
# transfer, portal and update tests and the load on the configurator's
# pages again in a ThreadSanitizer build, and last the browser tests of the configurator
# against the sanitizer build. A sanitizer report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh --tests
build=${QOR_TEST_BUILD:-build-test}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQOR_SANITIZE=ON >/dev/null
cmake --build "$build"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:halt_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}:suppressions=$PWD/scripts/tsan_suppressions.txt"
tsan=${QOR_TSAN_BUILD:-build-tsan}
cmake -S . -B "$tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQOR_SANITIZE=thread >/dev/null
cmake --build "$tsan" --target qor ssh_tests transfer_tests portal_tests update_tests load_tests
echo "== SSH, transfer, portal and update tests and the pages under load, under ThreadSanitizer"
ctest --test-dir "$tsan" --output-on-failure -j "$(nproc)" -L 'ssh_tests|transfer_tests|portal_tests|update_tests|load_tests'

echo "== benchmark smoke run (correctness only)" && /usr/bin/python3 bench/transfer_bench.py --smoke --qor "$build/qor"

echo "== every test under AddressSanitizer and UndefinedBehaviorSanitizer"
ctest --test-dir "$build" --output-on-failure --no-label-summary -j "$(nproc)"

echo "== browser tests (screenshots in $build/screenshots)"
build_dir=$(cd "$build" && pwd)
(cd tests/browser && QOR_BUILD="$build_dir" node --test --test-concurrency=1 --test-timeout=300000)
