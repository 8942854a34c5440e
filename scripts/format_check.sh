#!/usr/bin/env bash
# format_check.sh - holds the C++ files changed since the tree was formatted to the house style
# (.clang-format): prints the files clang-format would change and fails if there are any.
#   bash scripts/format_check.sh          files changed since the formatting commit
#   bash scripts/format_check.sh BASE     files changed since BASE (a commit)
set -euo pipefail
cd "$(dirname "$0")/.."
command -v clang-format >/dev/null || { echo "format_check: clang-format is not installed" >&2; exit 1; }
base="${1:-}"
if [ -z "$base" ]; then
  # The formatting commit is the first one .git-blame-ignore-revs names.
  base=$(grep -m1 -E '^[0-9a-f]{40}$' .git-blame-ignore-revs || true)
fi
if [ -z "$base" ] || ! git cat-file -e "$base^{commit}" 2>/dev/null; then
  echo "format_check: no base commit to compare with (shallow clone?); checking every file"
  base=$(git hash-object -t tree /dev/null)
fi
mapfile -t files < <(git diff --name-only --diff-filter=ACMR "$base" HEAD -- '*.cpp' '*.h' '*.cu' '*.cuh' '*.hpp' '*.cc' |
  grep -v -E '^(tests/fuzz/corpus|examples)/' || true)
bad=()
for f in "${files[@]}"; do
  [ -f "$f" ] || continue
  if ! clang-format --dry-run -Werror "$f" >/dev/null 2>&1; then bad+=("$f"); fi
done
if [ "${#bad[@]}" -gt 0 ]; then
  echo "format_check: not in the house style (run clang-format -i on them):" >&2
  printf '  %s\n' "${bad[@]}" >&2
  exit 1
fi
echo "format_check: ${#files[@]} changed files in the house style"
