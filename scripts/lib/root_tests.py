#!/usr/bin/env python3
"""Checks tests/root-tests.txt against the tests CTest knows.

scripts/test runs the tests labelled "root" as root and every other test as
the ordinary test account; configuring labels the tests the list names. A
line whose test was renamed or removed would say nothing, and a test that
lost the label (or got it without a line) would run as the wrong account
unseen. So each of these fails, named:
  - a line that names no test;
  - a test a line names that has no label "root" (it would run as the
    account);
  - a test labelled "root" that no line names (it would run as root with no
    why).

  root_tests.py LIST CTEST_JSON
CTEST_JSON is the output of `ctest --show-only=json-v1`. Each line of LIST is
a test's CTest name, where "*" matches any run of characters, then why it
needs root; blank lines and "#" lines are left aside, as configuring does.
"""
import json
import re
import sys


def patterns(list_path):
    """(line number, line, compiled pattern) of each line that names tests."""
    out = []
    with open(list_path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if re.match(r"^[ \t]*(#|$)", line):
                continue
            name = re.split(r"[ \t]+", line.strip(), maxsplit=1)[0]
            regex = ".*".join(re.escape(part) for part in name.split("*"))
            out.append((number, line, re.compile(regex)))
    return out


def labels(test):
    for prop in test.get("properties", []):
        if prop.get("name") == "LABELS":
            return set(prop.get("value") or [])
    return set()


def problems(list_path, listing):
    tests = [(t["name"], labels(t)) for t in listing.get("tests", [])]
    if not tests:
        return ["CTest knows no test: nothing to check %s against" % list_path]
    lines = patterns(list_path)
    found = []
    # gtest_discover_tests stands a program that is not built for its cases.
    not_built = sorted(name for name, _ in tests if name.endswith("_NOT_BUILT"))
    hint = " (not built, so their cases are unknown: %s)" % ", ".join(not_built) if not_built else ""
    for number, line, regex in lines:
        if not any(regex.fullmatch(name) for name, _ in tests):
            found.append('%s:%d: "%s" names no test CTest knows%s: rename the line or remove it'
                         % (list_path, number, line, hint))
    for name, test_labels in tests:
        named = [number for number, _, regex in lines if regex.fullmatch(name)]
        if named and "root" not in test_labels:
            found.append('%s: %s:%d names it, but it has no label "root", so it would run as the account'
                         % (name, list_path, named[0]))
        elif not named and "root" in test_labels:
            found.append('%s: labelled "root", but no line of %s names it and says why, so it would run as root'
                         % (name, list_path))
    return found


def main(argv):
    if len(argv) != 3:
        print("usage: root_tests.py LIST CTEST_JSON", file=sys.stderr)
        return 2
    with open(argv[2], encoding="utf-8") as f:
        listing = json.load(f)
    found = problems(argv[1], listing)
    for problem in found:
        print("root_tests.py: " + problem, file=sys.stderr)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
