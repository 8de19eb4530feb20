#!/usr/bin/env bash
# The skip gate (scripts/lib/did_not_run.py) on CTest's own JUnit report of a
# small project: a test that passes is let through, whatever skip words its
# programs log or other words hold; a script that exits 77, a disabled test, a
# GoogleTest skip that CTest counts as passed, a GoogleTest program that ran
# no case, a TAP skip, and a test that says it skipped but exits 0 (alone or
# beside GoogleTest's output) are each named, and fail the gate unless the
# allowed list names them with a reason; so are those of a second report, and
# the tests a list says could not start.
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
add_test(NAME tap_skip COMMAND sh -c "printf '%s\\n' '1..2' 'ok 1 - starts' 'ok 2 # SKIP no display'")
add_test(NAME tap_plan_skip COMMAND sh -c "echo '1..0 # Skipped: no sound server'")
add_test(NAME says_skip COMMAND sh -c "echo 'looking for Wine'; echo skip")
add_test(NAME says_SKIP COMMAND sh -c "echo 'SKIP: no sound server'")
add_test(NAME says_skipping COMMAND sh -c "echo 'no display, skipping'")
add_test(NAME gtest_says_skipping COMMAND sh -c "printf '%s\\n' '[==========] Running 1 test from 1 test suite.' \
  '[ RUN      ] Suite.Third' 'no display here, skipping' '[       OK ] Suite.Third (0 ms)' \
  '[==========] 1 test from 1 test suite ran. (0 ms total)' '[  PASSED  ] 1 test.'")
add_test(NAME gtest_ran_none COMMAND sh -c "printf '%s\\n' 'Note: Google Test filter = Suite.Gone' \
  '[==========] Running 0 tests from 0 test suites.' '[==========] 0 tests from 0 test suites ran. (0 ms total)' \
  '[  PASSED  ] 0 tests.'")
# What the suite's passing tests print: a skip word inside another word, and
# the log lines of the programs they drive (tagged, stamped, libobs's level).
add_test(NAME words_and_logs COMMAND sh -c "printf '%s\\n' '[==========] Running 1 test from 1 test suite.' \
  '[ RUN      ] Suite.RecutSkippedWhenTheParentIsGone' 'wine LeagueClient.exe -SkipBuild --locale=pt_BR' \
  '[Coaching] dedup-skip key=1' 'live_callback:skip' '[Coaching] post-game: g_app.coaching null, skip' \
  '[PID 12] [AudioPlayer] file not on disk yet, skipping: /tmp/a.wav' \
  '[2026-01-02 10:00:00] [INFO] Skipping yonu_updater (updater never updates itself).' \
  'info: Output: Number of skipped frames due to encoding lag: 0/250 (0.0%)' \
  '12:00:01.250 [yonu-recorder] Watermark skipped: disabled' 'skips.log written' \
  '0024:fixme:ntdll:x skipping' 'libEGL warning: DRI2: skipping' '(yonu:12): Gtk-WARNING **: skip' \
  '[       OK ] Suite.RecutSkippedWhenTheParentIsGone (0 ms)' \
  '[==========] 1 test from 1 test suite ran. (0 ms total)' '[  PASSED  ] 1 test.'")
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

did_not_run=(exits_77 disabled gtest_skip says_skipped tap_skip tap_plan_skip says_skip says_SKIP says_skipping
  gtest_says_skipping gtest_ran_none)
check "under the gate, nothing allowed" 1 "" --gate
for t in "${did_not_run[@]}"; do named "$t" "[fails CI]"; done
named exits_77 "no Wine: skipped"
named gtest_skip "no sound server here"
named says_skipped "no display: skipped"
named tap_skip "ok 2 # SKIP no display"
named tap_plan_skip "1..0 # Skipped: no sound server"
named says_skip "says it skipped): skip "
named says_SKIP "SKIP: no sound server"
named says_skipping "no display, skipping"
named gtest_says_skipping "no display here, skipping"
named gtest_ran_none "ran no test"
not_named passes
not_named gtest_log_skip
not_named words_and_logs

check "under the gate, each allowed with a reason" 0 \
  "$(printf '%s\n' 'exits_77 no Wine on the runner' 'disabled run by another test' 'gtest_* no sound' \
    'says_* no display' 'tap_* no display')" --gate
for t in "${did_not_run[@]}"; do named "$t" "[allowed:"; done

check "under the gate, one left off the list" 1 \
  "$(printf '%s\n' 'exits_77 no Wine on the runner' 'disabled run by another test' 'gtest_*skip* no sound' \
    'says_* no display' 'tap_* no display')" --gate
named gtest_ran_none "[fails CI]"
named says_skipping "[allowed:"
if grep -F "[fails CI]" "$dir/out" | grep -qv "^  gtest_ran_none ("; then
  cat "$dir/out"
  echo "FAILED: more than the one left off fails"
  failures=$((failures + 1))
fi

# scripts/test's two reports, the ordinary account's and root's, and the
# tests that need root where there is none: what did not run in either, and
# each test that could not start, is named.
cat >"$dir/root.xml" <<'EOF'
<testsuite tests="2"><testcase name="root_passes" status="run"><system-out>ok: runs as root</system-out></testcase>
<testcase name="root_disabled" status="disabled"><skipped message="Disabled"/></testcase></testsuite>
EOF
echo "needs_root needs root (tests/root-tests.txt), and sudo asks a password" >"$dir/not-run"
check "two reports, and tests that could not start" 1 \
  "$(printf '%s\n' 'exits_77 no Wine on the runner' 'disabled run by another test' 'gtest_* no sound' \
    'says_* no display' 'tap_* no display')" --gate --not-run "$dir/not-run" "$dir/root.xml"
named root_disabled "[fails CI]"
named needs_root "and sudo asks a password  [fails CI]"
named exits_77 "[allowed:"
not_named root_passes
if [ "$(grep -c "\[fails CI\]" "$dir/out")" != 2 ]; then
  cat "$dir/out"
  echo "FAILED: not just the two of root's fail"
  failures=$((failures + 1))
fi

check "an allowed name without a reason" 1 \
  "$(printf '%s\n' 'exits_77' 'disabled x' 'gtest_* x' 'says_* x' 'tap_* x')" --gate

check "without the gate, named and let through" 0 ""
named says_skipped "says it skipped"

[ "$failures" = 0 ]
