#!/usr/bin/env bash
# Fails when a program file includes a folder the layer table of
# ARCHITECTURE.md does not let it use. The libraries catch a wrong call at
# link time; this catches the include of a header alone, which every target
# could compile since all of them see the project's root.
#
# The table is the fenced block after the line "<!-- layer table -->" in
# ARCHITECTURE.md, one row per line: "SOURCE -> TARGET, TARGET, ...". A
# source is a folder (its files) or a list of file names without their
# extension, with * for any text ("ui/main_window, ui/*_view"): such a row
# takes those files out of their folder's row. A target names a folder (with
# the folders under it, but none of the rows of files) or files, as a source
# does. A file may always include the files of its own row.
set -euo pipefail
cd "$(dirname "$0")/.."

table=ARCHITECTURE.md
folders=$(mktemp)
trap 'rm -f -- "$folders"' EXIT
git ls-files | sed -n 's|/[^/]*$||p' | sort -u >"$folders"

git ls-files -z '*.cpp' '*.h' | xargs -0 awk -v table="$table" -v folders="$folders" '
function trim(s) { gsub(/^[ \t]+|[ \t]+$/, "", s); return s }
function glob_matches(pattern, text,    re) {
  re = pattern
  gsub(/[.+?()|\[\]{}^$]/, "\\\\&", re)
  gsub(/\*/, "[^/]*", re)
  return text ~ ("^" re "$")
}
function bad_row(line) {
  print table ": not a row of the layer table: " line > "/dev/stderr"
  bad_table = 1
}
function stem_of(path) {
  sub(/\.[^\/.]*$/, "", path)
  return path
}
function names_file(row, stem,    n, list, i) {
  if (folder_row[row]) return 0
  n = split(source[row], list, ",")
  for (i = 1; i <= n; i++)
    if (glob_matches(trim(list[i]), stem)) return 1
  return 0
}
# The row a path belongs to: a row of files naming it, else the row of the
# innermost folder it lies in; 0 for files the table does not name (tests,
# tools).
function row_of(path,    stem, i, best) {
  stem = stem_of(path)
  for (i = 1; i <= rows; i++)
    if (names_file(i, stem)) return i
  best = 0
  for (i = 1; i <= rows; i++)
    if (folder_row[i] && index(path, source[i] "/") == 1 && (best == 0 || length(source[i]) > length(source[best]))) best = i
  return best
}
function allows(from, to, included,    n, list, i, t) {
  if (from == to) return 1
  n = split(targets[from], list, ",")
  for (i = 1; i <= n; i++) {
    t = trim(list[i])
    if (t in is_dir) {
      if (to != 0 && folder_row[to] && (source[to] == t || index(source[to], t "/") == 1)) return 1
      if (to == 0 && index(included, t "/") == 1) return 1
    } else if (glob_matches(t, stem_of(included))) return 1
  }
  return 0
}
BEGIN {
  while ((getline line < folders) > 0) {
    is_dir[line] = 1
    split(line, parts, "/")
    top[parts[1]] = 1
  }
  state = "before"
  while ((getline line < table) > 0) {
    if (state == "before" && line == "<!-- layer table -->") { state = "marker"; continue }
    if (state == "marker" && line ~ /^```/) { state = "rows"; continue }
    if (state == "rows" && line ~ /^```/) { state = "done"; break }
    if (state != "rows" || trim(line) == "") continue
    if (line ~ /^[ \t]/) {
      # The row above goes on: its targets, or more of them.
      if (rows == 0) { bad_row(line); continue }
      line = trim(line)
      if (line ~ /^->/) { sub(/^->/, "", line); targets[rows] = line }
      else targets[rows] = targets[rows] ", " line
      continue
    }
    rows++
    n = split(line, halves, "->")
    if (n > 2) { bad_row(line); continue }
    source[rows] = trim(halves[1])
    folder_row[rows] = (source[rows] in is_dir)
    targets[rows] = (n == 2) ? halves[2] : ""
  }
  for (i = 1; i <= rows; i++) if (trim(targets[i]) == "") bad_row(source[i])
  if (state != "done" || rows == 0) { print table ": no layer table after \"<!-- layer table -->\"" > "/dev/stderr"; exit 2 }
  if (bad_table) exit 2
}
FNR == 1 { from = row_of(FILENAME) }
from != 0 && /^[ \t]*#[ \t]*include[ \t]*"/ {
  included = $0
  sub(/^[^"]*"/, "", included)
  sub(/".*$/, "", included)
  split(included, parts, "/")
  if (!(parts[1] in top) || index(included, "/") == 0) next
  to = row_of(included)
  if (!allows(from, to, included)) {
    printf "%s:%d: the row \"%s\" may not include %s: see the layer table in %s\n", FILENAME, FNR, source[from], included, table
    failed = 1
  }
}
END {
  if (failed) exit 1
}
' || {
  echo "layers: includes against ARCHITECTURE.md's layer table (above)" >&2
  exit 1
}
echo "layers: every include as ARCHITECTURE.md's layer table allows"
