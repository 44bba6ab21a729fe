#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer (build-fuzz/), and runs them.
#
#   bash scripts/fuzz.sh                      # the test command's pass
#   bash scripts/fuzz.sh SECONDS [TARGET...]  # random fuzzing for SECONDS a target
#
# Without a time, each target runs a fixed number of inputs (its count in
# the table below, up to some 15 s on two cores) from the committed seeds
# (fuzz/seeds/) and a fresh empty corpus, with a fixed random seed: the same
# commit passes or fails the same way on every run. With a
# time, each target runs that long from a random seed, from the seeds and
# what earlier runs found (build-fuzz/corpus/). Either way a crash, a leak or
# a broken property stops with the input kept in build-fuzz/crashes/ and exit
# status 1; such an input goes into fuzz/seeds/ with its fix.
set -euo pipefail
cd "$(dirname "$0")/.."

# Inputs per target in the fixed pass, chosen from each target's speed.
declare -A fixed_runs=(
  [archive]=1500
  [command_line]=150000
  [filter_path]=600000
  [language]=300000
  [probe_json]=45000
  [progress_line]=100000
  [subtitle_text]=180000
  [theme_file]=1000
  [version]=500000
)

seconds=
if [[ $# -gt 0 ]]; then
  seconds=$1
  shift
  [[ $seconds =~ ^[0-9]+$ ]] || {
    echo "usage: bash scripts/fuzz.sh [SECONDS [TARGET...]]" >&2
    exit 2
  }
fi
build="build-fuzz"

CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQEV_FUZZ=ON -DQEV_SANITIZE=address,undefined >/dev/null
cmake --build "$build" --target fuzzers -j "$(nproc)"

targets=("$@")
if [[ ${#targets[@]} -eq 0 ]]; then
  for seeds in fuzz/seeds/*/; do targets+=("$(basename "$seeds")"); done
fi

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
mkdir -p "$build/crashes"
fresh=$(mktemp -d)
trap 'rm -rf "$fresh"' EXIT
for target in "${targets[@]}"; do
  log=$PWD/$build/fuzz_$target.log
  if [[ -z $seconds ]]; then
    runs=${fixed_runs[$target]:-}
    if [[ -z $runs ]]; then
      echo "fuzz_$target has no input count in scripts/fuzz.sh" >&2
      exit 1
    fi
    # Addresses compared in the code under test feed the mutations, so they
    # must not move between runs: no address space randomisation, and the
    # same arguments, environment and program name (what the kernel lays on
    # a new process's stack) wherever the checkout lies. So each target starts
    # in a folder of its own under fixed names. The corpus is reloaded from
    # disk on a timer: off.
    place=$fresh/$target
    mkdir -p "$place/corpus"
    ln -s "$PWD/$build/fuzz/fuzz_$target" "$place/fuzzer"
    ln -s "$PWD/fuzz/seeds/$target" "$place/seeds"
    ln -s "$PWD/$build/crashes" "$place/crashes"
    run=(env -i PATH=/usr/bin:/bin ASAN_OPTIONS="$ASAN_OPTIONS" UBSAN_OPTIONS="$UBSAN_OPTIONS"
      setarch "$(uname -m)" -R ./fuzzer -seed=1 -runs="$runs" -reload=0)
    corpus=corpus seeds=seeds crashes=crashes
    echo "== fuzz_$target: $runs inputs, seed 1"
  else
    place=$PWD
    corpus=$build/corpus/$target seeds=fuzz/seeds/$target crashes=$build/crashes
    mkdir -p "$corpus"
    run=("$build/fuzz/fuzz_$target" -max_total_time="$seconds")
    echo "== fuzz_$target: $seconds s"
  fi
  if ! (cd "$place" && "${run[@]}" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$crashes/$target-" "$corpus" "$seeds") >"$log" 2>&1; then
    tail -n 60 "$log"
    echo "fuzz_$target failed: the input is in $build/crashes/" >&2
    exit 1
  fi
  # What the pass reached: equal for equal commits in the fixed pass.
  grep -E "^#[0-9]+[[:space:]]+DONE" "$log" | sed -E 's/[[:space:]]+exec\/s:.*//' | tr '\n' ' '
  grep -E "^stat::new_units_added" "$log" | tr -s ' \n' ' '
  echo
done
