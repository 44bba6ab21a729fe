#!/usr/bin/env bash
# Runs clang-tidy with the committed .clang-tidy over the program and the
# tests; any finding is an error (exit status 1).
#   bash scripts/tidy.sh          the C++ files the last 2 commits changed, and
#                                 any changed since (QEV_TIDY_COMMITS=N: the last N),
#                                 at most 16 of them, the newest commits' first
#                                 (QEV_TIDY_MAX_FILES=M): a quick look while working
#   bash scripts/tidy.sh --all    every C++ file of the tree: what the test
#                                 command runs
# It reads build/compile_commands.json (QEV_TIDY_BUILD=DIR: another build),
# so the normal build must be configured first. A header is checked on its
# own, with the compile command of a source beside it.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd -P)  # the compile commands name files by their real path

folders=(app base cli engine media net queue reporting settings store tk ui updater tests)
build=${QEV_TIDY_BUILD:-build}
commits=${QEV_TIDY_COMMITS:-2}

if [[ ! -f $build/compile_commands.json ]]; then
  echo "tidy: no $build/compile_commands.json: configure the build first" >&2
  exit 2
fi

if [[ ${1:-} == --all ]]; then
  mapfile -t files < <(git ls-files -- "${folders[@]/%//*.cpp}" "${folders[@]/%//*.h}")
  what="every C++ file"
elif [[ $# -eq 0 ]]; then
  # A shallow clone has fewer commits: compare with the oldest it has. With
  # only one there is no earlier state to compare with, so the whole tree is
  # what changed.
  have=$(($(git rev-list --count HEAD) - 1))
  ((commits > have)) && commits=$have
  if ((commits > 0)); then
    # Uncommitted changes first, then each commit's (a merge's against its
    # first parent), newest first; a file named twice counts once.
    mapfile -t files < <({
      git diff --name-only HEAD -- "${folders[@]/%//*.cpp}" "${folders[@]/%//*.h}"
      git log --first-parent --diff-merges=first-parent --name-only --format= -n "$commits" -- \
        "${folders[@]/%//*.cpp}" "${folders[@]/%//*.h}"
    } | awk 'NF && !seen[$0]++')
    what="the C++ files changed since HEAD~$commits"
  else
    mapfile -t files < <(git ls-files -- "${folders[@]/%//*.cpp}" "${folders[@]/%//*.h}")
    what="every C++ file (no earlier commit to compare with)"
  fi
else
  echo "usage: scripts/tidy.sh [--all]" >&2
  exit 2
fi

# Deleted files are gone from the tree; nothing to check there. A source the
# build does not compile here (the Windows variant of a platform file) has no
# compile command and cannot be parsed on this system.
declare -A compiled
while IFS= read -r f; do
  compiled[$f]=1
done < <(sed -n 's/^ *"file": "\(.*\)",\{0,1\}$/\1/p' "$build/compile_commands.json")
existing=()
for f in "${files[@]}"; do
  [[ -f $f ]] || continue
  [[ $f == *.h || -n ${compiled[$root/$f]:-} ]] && existing+=("$f")
done
if [[ ${1:-} != --all ]] && ((${#existing[@]} > ${QEV_TIDY_MAX_FILES:-16})); then
  what+=", the first ${QEV_TIDY_MAX_FILES:-16} of ${#existing[@]}"
  existing=("${existing[@]:0:${QEV_TIDY_MAX_FILES:-16}}")
fi

if ((${#existing[@]} == 0)); then
  echo "tidy: $what: none"
  exit 0
fi

# The build's own generated headers (under the build directory) are not the
# tree's, and system headers never are.
header_filter="^$(printf '%s' "$root" | sed 's/[][\.*^$+?(){}|]/\\&/g')/($(
  IFS='|'
  echo "${folders[*]}"
))/"

# Each file's findings are printed together, once it is done; the exit status
# of xargs is non-zero when any file had one.
export build header_filter
# shellcheck disable=SC2016  # expanded by the inner shell, once per file
if printf '%s\0' "${existing[@]}" | xargs -0 -n 1 -P "$(nproc)" bash -c '
    out=$(clang-tidy -p "$build" --quiet --header-filter="$header_filter" \
      --extra-arg=-Wno-unknown-warning-option "$1" 2>&1) || { printf "%s\n" "$out"; exit 1; }
  ' tidy; then
  echo "tidy: $what (${#existing[@]}): no findings"
else
  echo "tidy: $what: findings above" >&2
  exit 1
fi
