#!/usr/bin/env bash
# What scripts/lint hands clang-tidy and its check that clang-tidy ran on
# each source (scripts/lib/tidy_plan.py), on a small project whose path holds
# blanks, with run-clang-tidy's own log: both sources are found in the
# compile database and counted as checked, a source the database lacks is
# named, a source whose run is missing from the log is named, and the
# planted finding is in the log.
#   tests/shell/tidy_plan_test.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
plan="$root/scripts/lib/tidy_plan.py"
tidy=$(command -v run-clang-tidy || command -v run-clang-tidy-14)
top=$(mktemp -d /tmp/yonu-tidy-plan.XXXXXX)
trap 'rm -rf "$top"' EXIT
dir="$top/a checkout/with blanks"
mkdir -p "$dir/src/b c" "$dir/build"

cat >"$dir/src/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.20)
project(planned CXX)
add_library(planned STATIC clean.cpp "b c/found.cpp")
EOF
printf '%s\n' 'int clean(int a) { return a + 1; }' >"$dir/src/clean.cpp"
# bugprone-integer-division: an integer quotient made floating.
printf '%s\n' 'double found(int a, int b) { return a / b; }' >"$dir/src/b c/found.cpp"
printf '%s\n' 'int alone() { return 0; }' >"$dir/src/alone.cpp"
CXX=${CXX:-clang++} cmake -S "$dir/src" -B "$dir/build" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null

failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}

out=$(cd "$dir/src" && python3 "$plan" plan "$dir/build" clean.cpp "b c/found.cpp" alone.cpp)
printf '%s\n' "$out"
for want in "source $dir/src/clean.cpp" "source $dir/src/b c/found.cpp" "unknown alone.cpp"; do
  printf '%s\n' "$out" | grep -qxF -- "$want" || fail "the plan has no line \"$want\""
done

log="$dir/build/clang-tidy.log"
"$tidy" -p "$dir/build" -quiet -checks='-*,bugprone-integer-division' \
  "^$dir/src/clean\.cpp\$" "^$dir/src/b c/found\.cpp\$" >"$log" 2>&1 || true
grep -q "found.cpp:1:.*warning:.*bugprone-integer-division" "$log" || { cat "$log"; fail "clang-tidy's finding is not in its log"; }
unchecked=$(python3 "$plan" checked "$log" "$dir/src/clean.cpp" "$dir/src/b c/found.cpp")
if [ -z "$unchecked" ]; then
  echo "ok: both sources counted as checked"
else
  cat "$log"
  fail "sources run-clang-tidy ran on are named unchecked: $unchecked"
fi

# A source whose clang-tidy run is not in the log is named, even where a
# source that ran has a path ending with its own after a blank.
grep -v "found\.cpp\$" "$log" >"$log.less"
unchecked=$(python3 "$plan" checked "$log.less" "$dir/src/clean.cpp" "$dir/src/b c/found.cpp")
[ "$unchecked" = "$dir/src/b c/found.cpp" ] || fail "a run missing from the log: named \"$unchecked\""
unchecked=$(python3 "$plan" checked "$log" "$dir/src/clean.cpp" "c/found.cpp" "$top/found.cpp")
[ "$unchecked" = "$(printf '%s\n' "c/found.cpp" "$top/found.cpp")" ] ||
  fail "sources clang-tidy never ran on: named \"$unchecked\""

# A run-clang-tidy that quotes the words of the commands it writes.
printf '%s\n' "clang-tidy -checks=-* -p='$dir/build' '$dir/src/b c/found.cpp'" >"$log.quoted"
unchecked=$(python3 "$plan" checked "$log.quoted" "$dir/src/clean.cpp" "$dir/src/b c/found.cpp")
[ "$unchecked" = "$dir/src/clean.cpp" ] || fail "a quoted command line: named \"$unchecked\""

[ "$failures" = 0 ]
