#!/usr/bin/env python3
"""Names every test of a CTest run that did not run, and why.

Reads the JUnit files `ctest --output-junit` wrote (scripts/test runs two
passes: the ordinary account's and root's). A test did not run when
CTest says so (skipped, disabled, not run), or when CTest counted it as passed
while its output holds a GoogleTest skip, a GoogleTest run of no test at all
(a filter that matched no case), a TAP skip ("ok 1 # SKIP no display") or a
skip word standing on its own ("skip", "SKIP", "no display: skipping"),
beside GoogleTest's output or not. A test skips only by exiting 77 (a script)
or GTEST_SKIP (a case): one that says it skipped and passed is named too. A
skip word inside another word ("-SkipBuild", "dedup-skip") or on a log line
of the program under test ("[Overlay] ... skip", libobs's "info: ...") is not
the test's own. With --gate (what scripts/test passes under CI) each one fails
the run unless the allowed list names it with a reason.

The tests named in a --not-run file (a test's name and why it could not run
on each line: the tests that need root where there is none) are named too.

  did_not_run.py [--gate] [--not-run FILE] JUNIT_XML... ALLOWED_LIST
"""
import argparse
import fnmatch
import re
import sys
import xml.etree.ElementTree as ET

GTEST_SKIPPED = re.compile(r"^\[  SKIPPED \] ", re.M)
# GoogleTest's summary of a run in which no case matched its filter.
GTEST_NONE = re.compile(r"^\[==========\] (?:Running 0 tests\b|0 tests from \d+ test suites? ran\b)", re.M)
# TAP's skip of one test ("ok 1 # SKIP no display") or of the whole plan
# ("1..0 # skip no display").
TAP_SKIPPED = re.compile(r"^\s*(?:not )?ok\b[^#\n]*#\s*skip|^\s*1\.\.0\b", re.M | re.I)
# A test's own word that it did not do its work ("no Wine: skipped", "SKIP",
# "skipping: no display"): the word not glued to another one by a letter,
# digit, "_", "-", "/", ":" or a "." within a name ("skips.log").
SKIP_WORD = re.compile(r"(?<![\w./:-])skip(?:s|ped|ping)?(?![\w/-]|\.\w)", re.I)
# A log line of the program under test or of a library, not the test's own
# words: a tag in brackets ("[Coaching] ... skip", "[PID 12] ..."; GoogleTest's
# own lines look alike), a stamp, a level ("info: " from libobs, "libEGL
# warning:", Wine's "0024:fixme:") or GLib's "(prog:pid): ".
LOG_LINE = re.compile(
    r"^\s*(?:\[|\(\S+:\d+\)|\*\*|\d+[-:/.]\d"
    r"|(?:[\w.-]+[ :]+)?(?:info|warning|warn|error|err|debug|fixme|trace)\s*:)",
    re.I,
)
# GoogleTest's "file:line: Skipped" and the message after it.
GTEST_REASON = re.compile(r"^\S+:\d+: Skipped\n(.*?)(?=^\[  SKIPPED \]|\Z)", re.M | re.S)


def read_allowed(path):
    allowed, errors = {}, []
    try:
        with open(path, encoding="utf-8") as f:
            lines = f.readlines()
    except FileNotFoundError:
        return allowed, [f"{path} is missing"]
    for n, line in enumerate(lines, 1):
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        name, _, reason = line.partition(" ")
        if not reason.strip():
            errors.append(f"{path}:{n}: {name} has no reason")
        allowed[name] = reason.strip()
    return allowed, errors


def says_it_did_not_run(output):
    """How a passed test's output says it did not run, and the line that
    says so; None when it does not."""
    m = GTEST_NONE.search(output)
    if m:
        return "passed, but ran no test", output[m.start():].splitlines()[0].strip()
    m = TAP_SKIPPED.search(output)
    if m:
        return "passed, but says it skipped", output[m.start():].splitlines()[0].strip()
    for line in output.splitlines():
        if not LOG_LINE.match(line) and SKIP_WORD.search(line):
            return "passed, but says it skipped", line.strip()
    return None


def reason_of(case, output):
    found = [m.group(1).strip() for m in GTEST_REASON.finditer(output)]
    found = [r for r in found if r]
    if found:
        return "; ".join(dict.fromkeys(found))
    skipped = case.find("skipped")
    if skipped is not None and skipped.get("message"):
        last = [l for l in output.splitlines() if l.strip()]
        return skipped.get("message") + (f": {last[-1].strip()}" if last else "")
    status = case.get("status", "")
    return output.strip().splitlines()[-1] if output.strip() else status


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--gate", action="store_true", help="a test that did not run fails unless allowed")
    ap.add_argument("--not-run", help="a file naming tests that could not be started, each with why")
    ap.add_argument("junit", nargs="+")
    ap.add_argument("allowed")
    a = ap.parse_args()
    allowed_path, ci = a.allowed, a.gate
    cases = []
    for junit in a.junit:
        try:
            cases.extend(ET.parse(junit).getroot().iter("testcase"))
        except (OSError, ET.ParseError) as e:
            print(f"did not run: cannot read CTest's report {junit}: {e}", file=sys.stderr)
            return 1
    allowed, errors = read_allowed(allowed_path)
    not_run = []
    for case in cases:
        output = case.findtext("system-out") or ""
        status = case.get("status", "")
        said = None
        if status == "run" and not GTEST_SKIPPED.search(output):
            said = says_it_did_not_run(output)
            if said is None:
                continue
        if status == "fail":
            continue
        label = "skipped" if status in ("run", "notrun") else status
        reason = reason_of(case, output)
        if said is not None:
            label, reason = said
        not_run.append((case.get("name"), label, reason))
    if a.not_run:
        try:
            with open(a.not_run, encoding="utf-8") as f:
                for line in f:
                    name, _, why = line.strip().partition(" ")
                    if name:
                        not_run.append((name, "not run", why.strip()))
        except OSError as e:
            print(f"did not run: cannot read {a.not_run}: {e}", file=sys.stderr)
            return 1
    for e in errors:
        print(f"did not run: {e}", file=sys.stderr)
    if not not_run:
        return 1 if errors else 0
    print(f"== {len(not_run)} tests did not run:")
    failing = 0
    for name, label, reason in not_run:
        mark = ""
        pattern = next((p for p in allowed if fnmatch.fnmatchcase(name, p)), None)
        if pattern is not None:
            mark = f"  [allowed: {allowed[pattern]}]"
        elif ci:
            mark = "  [fails CI]"
            failing += 1
        print(f"  {name} ({label}): {reason}{mark}")
    if failing:
        print(f"did not run: {failing} tests skipped under the gate and are not on {allowed_path}", file=sys.stderr)
        return 1
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
