#!/usr/bin/env bash
# Sets everything up and runs every test: the format and the includes
# between the layers (scripts/check_layers.sh), clang-tidy on the whole tree
# (scripts/tidy.sh --all), the normal build, then the suite
# again built with AddressSanitizer and UndefinedBehaviorSanitizer, and with
# ThreadSanitizer (without the heavy end-to-end cases), and a fixed pass of
# every fuzz target (the same inputs on every run).
# Window tests get a private Xvfb server, started and stopped here.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
bash scripts/check_format.sh
bash scripts/check_layers.sh

jobs=$(nproc)

# A release key pair for the test builds only: the public half is built into
# every build's programs, the private half signs the releases the end-to-end
# tests serve. Made afresh on every run; never a real release key.
key_dir=$PWD/build/test-release-key
mkdir -p "$key_dir"
rm -f -- "$key_dir/private.pem" "$key_dir/public.pem"
(umask 077 && openssl genpkey -algorithm ed25519 -out "$key_dir/private.pem")
openssl pkey -in "$key_dir/private.pem" -pubout -out "$key_dir/public.pem"
key_args=(-DQEV_RELEASE_PUBLIC_KEY="$key_dir/public.pem" -DQEV_TEST_RELEASE_PRIVATE_KEY="$key_dir/private.pem")

normal_args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "${key_args[@]}")

run_suite() {  # build-dir, ctest arguments, extra cmake arguments...
  local dir=$1 ctest_args=$2
  shift 2
  # Warnings are errors here: there are none, and none may come in.
  cmake -S . -B "$dir" -G Ninja -DQEV_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  # shellcheck disable=SC2086
  tests/support/with_xvfb.sh ctest --test-dir "$dir" -j "$jobs" --output-on-failure $ctest_args
}

echo "== clang-tidy on the whole tree =="
# It reads the normal build's compile commands, so that build is configured first.
cmake -S . -B build -G Ninja -DQEV_WERROR=ON "${normal_args[@]}" >/dev/null
bash scripts/tidy.sh --all

echo "== tests =="
run_suite build "" "${normal_args[@]}"

echo "== tests under AddressSanitizer and UndefinedBehaviorSanitizer =="
# Tcl and Tk keep their allocations for the life of the process by design.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export LSAN_OPTIONS=suppressions=$PWD/tests/support/lsan.supp:print_suppressions=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# End-to-end cases with many real encodes ("heavy") run in the normal build only.
run_suite build-asan "-LE heavy" -DCMAKE_BUILD_TYPE=Debug -DQEV_SANITIZE=address,undefined "${key_args[@]}"

echo "== tests under ThreadSanitizer =="
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/support/tsan.supp
run_suite build-tsan "-LE heavy" -DCMAKE_BUILD_TYPE=Debug -DQEV_SANITIZE=thread "${key_args[@]}"

echo "== fuzz targets, a fixed pass each =="
unset ASAN_OPTIONS LSAN_OPTIONS UBSAN_OPTIONS TSAN_OPTIONS
bash scripts/fuzz.sh
