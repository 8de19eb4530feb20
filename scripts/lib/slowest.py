#!/usr/bin/env python3
"""Prints the slowest tests of a CTest run, slowest first, with their time.

Reads the JUnit files `ctest --output-junit` wrote (scripts/test writes one
for each pass); a file that is missing or cannot be read (a run stopped
before its tests) is passed over.

  slowest.py [--count N] JUNIT_XML...
"""
import argparse
import sys
import xml.etree.ElementTree as ET


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--count", type=int, default=10)
    parser.add_argument("junit", nargs="+")
    args = parser.parse_args()
    times = []
    for path in args.junit:
        try:
            tree = ET.parse(path)
        except (OSError, ET.ParseError):
            continue
        for case in tree.iter("testcase"):
            try:
                seconds = float(case.get("time", "0"))
            except ValueError:
                continue
            times.append((seconds, case.get("name", "?"), case.get("status", "")))
    if not times:
        print("slowest tests: no test report to read")
        return 0
    times.sort(key=lambda t: -t[0])
    total = sum(t[0] for t in times)
    print(f"the {min(args.count, len(times))} slowest of {len(times)} tests ({total:.0f} test-seconds in all):")
    for seconds, name, status in times[: args.count]:
        print(f"  {seconds:8.1f} s  {name}{'' if status in ('', 'run') else f' ({status})'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
