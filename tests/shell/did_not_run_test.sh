#!/usr/bin/env bash
# The skip gate (scripts/lib/did_not_run.py) on CTest's own JUnit report of a
# small project: a test that passes is let through; a script that exits 77, a
# disabled test, a GoogleTest skip that CTest counts as passed and a script
# that says it skipped but exits 0 are each named, and fail the gate unless
# the allowed list names them with a reason.
#   tests/shell/did_not_run_test.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
gate="$root/scripts/lib/did_not_run.py"
dir=$(mktemp -d /tmp/yonu-did-not-run.XXXXXX)
trap 'rm -rf "$dir"' EXIT

mkdir -p "$dir/src"
cat >"$dir/src/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.20)
project(gate NONE)
enable_testing()
add_test(NAME passes COMMAND sh -c "echo 'ok: 3 of 3 half seconds loud'")
add_test(NAME exits_77 COMMAND sh -c "echo 'no Wine: skipped'; exit 77")
set_tests_properties(exits_77 PROPERTIES SKIP_RETURN_CODE 77)
add_test(NAME disabled COMMAND sh -c "exit 0")
set_tests_properties(disabled PROPERTIES DISABLED ON)
add_test(NAME gtest_skip COMMAND sh -c "printf '%s\\n' '[==========] Running 1 test from 1 test suite.' \
  '[ RUN      ] Suite.Case' 'x.cpp:12: Skipped' 'no sound server here' '[  SKIPPED ] Suite.Case (0 ms)' \
  '[==========] 1 test from 1 test suite ran. (0 ms total)'")
add_test(NAME says_skipped COMMAND sh -c "echo 'no display: skipped'; exit 0")
add_test(NAME gtest_log_skip COMMAND sh -c "printf '%s\\n' '[==========] Running 1 test from 1 test suite.' \
  '[ RUN      ] Suite.Other' '[Overlay] already visible, skipped' '[       OK ] Suite.Other (0 ms)' \
  '[==========] 1 test from 1 test suite ran. (0 ms total)'")
EOF
cmake -S "$dir/src" -B "$dir/build" >/dev/null
ctest --test-dir "$dir/build" --output-junit "$dir/junit.xml" >/dev/null 2>&1 || true

failures=0
check() {
  local what=$1 want_code=$2 allowed=$3
  shift 3
  printf '%s' "$allowed" >"$dir/may-skip"
  local code=0 out
  out=$(python3 "$gate" "$@" "$dir/junit.xml" "$dir/may-skip" 2>&1) || code=$?
  if [ "$code" != "$want_code" ]; then
    printf '%s\n' "$out"
    echo "FAILED: $what: exit $code, expected $want_code"
    failures=$((failures + 1))
    return
  fi
  printf '%s\n' "$out" >"$dir/out"
  echo "ok: $what (exit $code)"
}
named() {
  local name=$1 mark=$2
  if ! grep -E "^  $name \(" "$dir/out" | grep -qF -- "$mark"; then
    cat "$dir/out"
    echo "FAILED: $name is not named with \"$mark\""
    failures=$((failures + 1))
  fi
}
not_named() {
  if grep -qE "^  $1 \(" "$dir/out"; then
    cat "$dir/out"
    echo "FAILED: $1 is named, but it ran"
    failures=$((failures + 1))
  fi
}

check "under the gate, nothing allowed" 1 "" --gate
for t in exits_77 disabled gtest_skip says_skipped; do named "$t" "[fails CI]"; done
named exits_77 "no Wine: skipped"
named gtest_skip "no sound server here"
named says_skipped "no display: skipped"
not_named passes
not_named gtest_log_skip

check "under the gate, each allowed with a reason" 0 \
  "$(printf '%s\n' 'exits_77 no Wine on the runner' 'disabled run by another test' 'gtest_* no sound' \
    'says_skipped no display')" --gate
for t in exits_77 disabled gtest_skip says_skipped; do named "$t" "[allowed:"; done

check "under the gate, one left off the list" 1 \
  "$(printf '%s\n' 'exits_77 no Wine on the runner' 'disabled run by another test' 'gtest_* no sound')" --gate
named says_skipped "[fails CI]"

check "an allowed name without a reason" 1 "$(printf '%s\n' 'exits_77' 'disabled x' 'gtest_* x' 'says_skipped x')" --gate

check "without the gate, named and let through" 0 ""
named says_skipped "says it skipped"

[ "$failures" = 0 ]
