#!/usr/bin/env bash
# The check scripts/test makes of tests/root-tests.txt before any test runs
# (scripts/lib/root_tests.py), on a small project that labels its tests
# through cmake/YonuTesting.cmake: GoogleTest cases and a script test a line
# names get the label "root" and pass; a stale line is named with its number;
# a test labelled "root" by hand with no line, and a listed test whose label
# was taken off, are named.
#   tests/shell/root_tests_test.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
check="$root/scripts/lib/root_tests.py"
dir=$(mktemp -d /tmp/yonu-root-tests.XXXXXX)
trap 'rm -rf "$dir"' EXIT

mkdir -p "$dir/src/tests"
cat >"$dir/src/CMakeLists.txt" <<EOF
cmake_minimum_required(VERSION 3.25)
project(root_list CXX)
enable_testing()
find_package(Threads REQUIRED)
include($root/cmake/YonuTesting.cmake)
yonu_add_gtest(cases_test SOURCES cases_test.cpp)
add_test(NAME needs_root_script COMMAND sh -c "exit 0")
add_test(NAME plain_script COMMAND sh -c "exit 0")
if(PLANT_LABEL)
  set_property(TEST plain_script APPEND PROPERTY LABELS root)
endif()
if(DROP_LABEL)
  # After the label the list gives it, once the folder is read.
  cmake_language(DEFER CALL set_tests_properties needs_root_script PROPERTIES LABELS "")
endif()
yonu_write_test_locks()
EOF
cat >"$dir/src/cases_test.cpp" <<'EOF'
#include <gtest/gtest.h>
TEST(Privileged, DropsToTheUser) {}
TEST(Privileged, KeepsNothingOfRoots) {}
TEST(Plain, Works) {}
EOF
list="$dir/src/tests/root-tests.txt"
good() {
  cat >"$list" <<'EOF'
# The tests that run as root.

Privileged.* start as root and drop to the user
needs_root_script binds a port below 1024
EOF
}
failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}
# Configures and builds with the options given, lists the tests as
# scripts/test does and runs the check: its exit status, what it said in
# $dir/said.
check() {
  cmake -S "$dir/src" -B "$dir/build" -DPLANT_LABEL=OFF -DDROP_LABEL=OFF "$@" >"$dir/cmake.log" 2>&1 ||
    { cat "$dir/cmake.log"; exit 1; }
  cmake --build "$dir/build" >>"$dir/cmake.log" 2>&1 || { cat "$dir/cmake.log"; exit 1; }
  ctest --test-dir "$dir/build" --show-only=json-v1 >"$dir/tests.json"
  local status=0
  python3 "$check" "$list" "$dir/tests.json" 2>"$dir/said" || status=$?
  cat "$dir/said"
  return "$status"
}
said() { grep -qF -- "$1" "$dir/said" || fail "$2: not said: $1"; }

# The list as it should be: passes, and the label is where it says.
good
check || fail "a list that names its tests was refused"
labelled=$(ctest --test-dir "$dir/build" -N -L '^root$' | sed -n 's/^ *Test *#[0-9]*: //p' | sort | tr '\n' ' ')
[ "$labelled" = "Privileged.DropsToTheUser Privileged.KeepsNothingOfRoots needs_root_script " ] ||
  fail "labelled root: $labelled"

# A stale line, as a renamed test leaves it.
good
echo "Vanished.* was renamed long ago" >>"$list"
if check; then fail "a line that names no test passed"; fi
said "$list:5: \"Vanished.* was renamed long ago\" names no test" "stale line"

# A test labelled root by hand, with no line saying why.
good
if check -DPLANT_LABEL=ON; then fail "a root label with no line passed"; fi
said 'plain_script: labelled "root", but no line' "label with no line"

# A listed test whose label was taken off would run as the account.
if check -DDROP_LABEL=ON; then fail "a listed test with no label passed"; fi
said "needs_root_script: $list:4 names it, but it has no label \"root\"" "listed test unlabelled"

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "every check passed"
