#!/usr/bin/env bash
# Runs clang-tidy (Debian 12's clang-tidy 14) with the committed .clang-tidy
# over the project's own sources (src/, helpers/, tools/, app/) as the build
# folder's compile_commands.json compiles them, and fails on any finding.
#
#   bash scripts/tidy.sh [build folder]    (default: build)
#
# The build folder must be configured and built (Qt's generated sources are
# part of the compile commands). JOBS=<n> sets how many files are checked at
# once (default: the number of processors).
set -euo pipefail
. "$(dirname "$0")/common.sh"
help_if_asked "$@"
cd "$(dirname "$0")/.."
if [ $# -gt 1 ]; then
  echo "tidy.sh: takes at most one argument, the build folder (see --help)" >&2
  exit 2
fi
build=${1:-build}
if [ ! -f "$build/compile_commands.json" ]; then
  echo "tidy.sh: $build/compile_commands.json is missing; configure and build first (cmake --preset default && cmake --build --preset default)" >&2
  exit 2
fi
runner=$(command -v run-clang-tidy-14 || command -v run-clang-tidy || true)
if [ -z "$runner" ]; then
  echo "tidy.sh: run-clang-tidy is missing; bash scripts/install-deps.sh installs clang-tidy" >&2
  exit 2
fi
top=$PWD
start=$SECONDS
# The files regex is matched against the compile commands' absolute paths.
"$runner" -quiet -p "$build" -j "${JOBS:-$(nproc)}" \
  "^$top/(src|helpers|tools|app)/.*\.(c|cc|cpp)$" > "$build/tidy.log" 2>&1 && status=0 || status=$?
sed 's/\x1b\[[0-9;]*m//g' "$build/tidy.log" | grep -E '^/.*: (warning|error): ' | sort -u > "$build/tidy-findings.txt" || true
if [ "$status" -eq 0 ] && [ ! -s "$build/tidy-findings.txt" ]; then
  echo "tidy: no findings ($((SECONDS - start)) s)"
  exit 0
fi
cat "$build/tidy-findings.txt" >&2
echo "tidy.sh: $(wc -l < "$build/tidy-findings.txt") findings (full output in $build/tidy.log)" >&2
exit 1
