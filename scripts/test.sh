#!/usr/bin/env bash
# Sets everything up and runs every test: the normal build, then the whole
# suite again built with AddressSanitizer and UndefinedBehaviorSanitizer.
# Window tests get a private Xvfb server, started and stopped here.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

jobs=$(nproc)
run_suite() {  # build-dir, extra cmake arguments...
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  tests/support/with_xvfb.sh ctest --test-dir "$dir" -j "$jobs" --output-on-failure
}

echo "== tests =="
run_suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo

echo "== tests under AddressSanitizer and UndefinedBehaviorSanitizer =="
# Tcl and Tk keep their allocations for the life of the process by design.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export LSAN_OPTIONS=suppressions=$PWD/tests/support/lsan.supp:print_suppressions=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DQEV_SANITIZE=address,undefined

echo "== tests under ThreadSanitizer =="
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
run_suite build-tsan -DCMAKE_BUILD_TYPE=Debug -DQEV_SANITIZE=thread
