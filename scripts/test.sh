#!/usr/bin/env bash
# Installs what is missing, builds qor with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs every test, then runs the SSH,
# transfer, portal and update tests and the load on the configurator's
# pages again in a ThreadSanitizer build, and last the browser tests of the
# configurator against the sanitizer build. A sanitizer report fails the run.
#
# Every stage runs, also after one has failed; the summary at the end gives
# each stage's result and every skipped test with its reason, and the status
# is 1 when a stage failed. Run as root, the tests get a network of their own
# (a new network namespace with its loopback), so that the fixed addresses of
# the bank's stand-ins (the portal on port 443) never meet those of another
# run on the same machine. Run as another account, the tests that need root
# skip (see the README).
#
# CMAKE_BUILD_PARALLEL_LEVEL bounds the builds' jobs and CTEST_PARALLEL_LEVEL
# the tests run at once (default: the number of processors).
set -uo pipefail
cd "$(dirname "$0")/.."
# What the suite creates does not depend on the account's own umask.
umask 022

if [ -z "${QOR_TEST_NETWORK:-}" ]; then
  # Packages and npm modules come over the network: before the namespace.
  if ! ./scripts/setup.sh --tests; then
    echo "test.sh: scripts/setup.sh failed: nothing was built or run" >&2
    exit 1
  fi
  if [ "$(id -u)" -ne 0 ]; then
    export QOR_TEST_NETWORK="the machine's (not root)"
  elif unshare --net true 2>/dev/null; then
    exec unshare --net -- env QOR_TEST_NETWORK=own ./scripts/test.sh "$@"
  else
    export QOR_TEST_NETWORK="the machine's (unshare --net is refused here)"
  fi
fi
if [ "$QOR_TEST_NETWORK" = own ] && ! ip link set lo up; then
  echo "test.sh: cannot bring up the loopback of the tests' network" >&2
  exit 1
fi

build=${QOR_TEST_BUILD:-build-test}
tsan=${QOR_TSAN_BUILD:-build-tsan}
export CTEST_PARALLEL_LEVEL=${CTEST_PARALLEL_LEVEL:-$(nproc)}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:halt_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}:suppressions=$PWD/scripts/tsan_suppressions.txt"
reports=$(mktemp -d "${TMPDIR:-/tmp}/qor-test-reports.XXXXXX")
trap 'rm -rf "$reports"' EXIT

results=()
failed=0
# stage NAME COMMAND...: runs the command and notes how it went.
stage() {
  local name=$1
  shift
  echo
  echo "== $name"
  if "$@"; then
    results+=("passed   $name")
  else
    results+=("FAILED   $name")
    failed=1
  fi
}
# not_run NAME WHY: notes a stage that could not run.
not_run() {
  results+=("not run  $1 ($2)")
  failed=1
}

build_asan() {
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQOR_SANITIZE=ON >/dev/null &&
    cmake --build "$build"
}
build_tsan() {
  cmake -S . -B "$tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQOR_SANITIZE=thread >/dev/null &&
    cmake --build "$tsan" --target qor ssh_tests transfer_tests portal_tests update_tests load_tests
}
tsan_tests() {
  ctest --test-dir "$tsan" --output-on-failure --output-junit "$reports/tsan.xml" \
    -L 'ssh_tests|transfer_tests|portal_tests|update_tests|load_tests'
}
asan_tests() {
  ctest --test-dir "$build" --output-on-failure --no-label-summary --output-junit "$reports/asan.xml"
}
browser_tests() {
  local build_dir
  build_dir=$(cd "$build" && pwd)
  (cd tests/browser && QOR_BUILD="$build_dir" node --test --test-concurrency=1 --test-timeout=300000 \
    --test-reporter=spec --test-reporter-destination=stdout \
    --test-reporter=tap --test-reporter-destination="$reports/browser.tap")
}

stage "build with AddressSanitizer and UndefinedBehaviorSanitizer ($build)" build_asan
asan_built=$failed
stage "build with ThreadSanitizer ($tsan)" build_tsan

if [ -x "$tsan/tests/transfer_tests" ] && [ "${results[-1]:0:6}" = passed ]; then
  stage "SSH, transfer, portal and update tests and the pages under load, under ThreadSanitizer" tsan_tests
else
  not_run "tests under ThreadSanitizer" "its build failed"
fi
if [ "$asan_built" -eq 0 ]; then
  stage "benchmark smoke run (correctness only)" /usr/bin/python3 bench/transfer_bench.py --smoke --qor "$build/qor"
  stage "every test under AddressSanitizer and UndefinedBehaviorSanitizer" asan_tests
  stage "browser tests (screenshots in $build/screenshots)" browser_tests
else
  for s in "benchmark smoke run" "tests under AddressSanitizer and UndefinedBehaviorSanitizer" "browser tests"; do
    not_run "$s" "the sanitizer build failed"
  done
fi

echo
echo "== summary (network: $QOR_TEST_NETWORK; account: $(id -un), uid $(id -u))"
printf '  %s\n' "${results[@]}"
for report in tsan asan; do
  [ -f "$reports/$report.xml" ] || continue
  skipped=$(/usr/bin/python3 scripts/skipped_tests.py "$reports/$report.xml")
  if [ -n "$skipped" ]; then
    echo "skipped under ${report^^}:"
    echo "$skipped"
  fi
done
if [ -f "$reports/browser.tap" ]; then
  skipped=$(grep -E '^ *ok .* # SKIP' "$reports/browser.tap" | sed -E 's/^ *ok [0-9]+ - /  /; s/ # SKIP ?/: /')
  if [ -n "$skipped" ]; then
    echo "skipped browser tests:"
    echo "$skipped"
  fi
fi
exit "$failed"
