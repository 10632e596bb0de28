#!/bin/sh
# The sources' layout and checks: every C and C++ source laid out as .clang-format says, and
# clang-tidy's checks (.clang-tidy) clean over every file of the build in BUILD (its
# compile_commands.json). Any finding fails. Run by the build's "lint" target.
set -u
cd "$(dirname "$0")/.."
build=$1
sources=$(find src tests bench -name '*.cpp' -o -name '*.h' -o -name '*.c')
# shellcheck disable=SC2086
clang-format-14 --dry-run --Werror $sources || exit 1
echo "clang-format: clean"
status=0
run-clang-tidy-14 -p "$build" -quiet "$(pwd)/(src|tests|bench)/" >"$build/clang-tidy.log" 2>&1 || status=$?
sed 's/\x1b\[[0-9;]*m//g' "$build/clang-tidy.log" | grep -v -e ' warnings generated\.$' -e '^clang-tidy-14 ' || true
if [ $status = 0 ]; then echo "clang-tidy: clean"; else echo "clang-tidy: findings above"; fi
exit $status
