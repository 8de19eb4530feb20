#!/usr/bin/env python3
"""Names every test of a CTest run that did not run, and why.

Reads the JUnit file `ctest --output-junit` wrote. A test did not run when
CTest says so (skipped, disabled, not run) or when its output holds a
GoogleTest skip while CTest counted it as passed. A script test skips only by
exiting 77: one that says it skipped and passed is named too. With --gate (what
scripts/test passes under CI) each one fails the run unless the allowed list
names it with a reason.

  did_not_run.py [--gate] JUNIT_XML ALLOWED_LIST
"""
import argparse
import fnmatch
import re
import sys
import xml.etree.ElementTree as ET

GTEST_SKIPPED = re.compile(r"^\[  SKIPPED \] ", re.M)
GTEST_RUN = re.compile(r"^\[==========\] ", re.M)
# A script's own word that it did not do its work ("no Wine: skipped").
SCRIPT_SKIPPED = re.compile(r"^.*\bskipp(?:ed|ing)\b.*$", re.M | re.I)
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
    ap.add_argument("junit")
    ap.add_argument("allowed")
    a = ap.parse_args()
    junit, allowed_path, ci = a.junit, a.allowed, a.gate
    try:
        cases = ET.parse(junit).getroot().iter("testcase")
    except (OSError, ET.ParseError) as e:
        print(f"did not run: cannot read CTest's report {junit}: {e}", file=sys.stderr)
        return 1
    allowed, errors = read_allowed(allowed_path)
    not_run = []
    for case in cases:
        output = case.findtext("system-out") or ""
        status = case.get("status", "")
        script_skip = None
        if status == "run" and not GTEST_RUN.search(output):
            script_skip = SCRIPT_SKIPPED.search(output)
        if status == "run" and not GTEST_SKIPPED.search(output) and not script_skip:
            continue
        if status == "fail":
            continue
        label = "skipped" if status in ("run", "notrun") else status
        reason = reason_of(case, output)
        if script_skip:
            label, reason = "passed, but says it skipped", script_skip.group(0).strip()
        not_run.append((case.get("name"), label, reason))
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
