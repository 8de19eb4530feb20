#!/usr/bin/env python3
"""What scripts/lint hands clang-tidy, and whether clang-tidy did it.

The compile database spells a source the way CMake was given the tree (a
checkout reached through a symlink keeps the link's path), while the sources
named to lint may be spelt through the link or resolved. Both sides are
compared resolved, and clang-tidy is handed each source as the database
spells it: run-clang-tidy matches its patterns against those spellings.

  tidy_plan.py plan BUILD SOURCE...
      one line per SOURCE: "source <database spelling>", or "unknown <SOURCE>"
      when the database has no compile command for it; then "pch <target>"
      for each precompiled header those commands load (a ninja target,
      relative to BUILD).
  tidy_plan.py checked LOG SPELLING...
      names each SPELLING run-clang-tidy's log holds no clang-tidy run for.
"""
import json
import os
import shlex
import sys


def plan(build, sources):
    with open(os.path.join(build, "compile_commands.json"), encoding="utf-8") as f:
        db = json.load(f)
    by_real = {}
    for entry in db:
        spelt = entry["file"]
        if not os.path.isabs(spelt):
            spelt = os.path.normpath(os.path.join(entry["directory"], spelt))
        args = entry.get("arguments") or shlex.split(entry.get("command", ""))
        by_real.setdefault(os.path.realpath(spelt), []).append((spelt, entry["directory"], args))
    pchs = []
    for source in sources:
        found = by_real.get(os.path.realpath(source))
        if not found:
            print(f"unknown {source}")
            continue
        print(f"source {found[0][0]}")
        for _, directory, args in found:
            for flag, value in zip(args, args[1:]):
                # clang's own spelling, or the driver's -Xclang pair.
                if flag in ("-include-pch", "-Xclang") and value.endswith(".pch"):
                    pch = value if os.path.isabs(value) else os.path.join(directory, value)
                    rel = os.path.relpath(os.path.realpath(pch), os.path.realpath(build))
                    if rel not in pchs:
                        pchs.append(rel)
    for rel in pchs:
        print(f"pch {rel}")


def ran_on(line, spellings):
    """The spelling a clang-tidy command line of run-clang-tidy's log ends
    with, or None. run-clang-tidy joins the command's words with blanks,
    unquoted, the source last: a source whose path holds a blank spans
    several blank-separated words, so the line is matched against the whole
    spelling (or, where a later run-clang-tidy quotes its words, parsed)."""
    line = line.rstrip("\r\n")
    first = line.split(" ", 1)[0]
    if "clang-tidy" not in os.path.basename(first) or " " not in line:
        return None
    # The source follows run-clang-tidy's last option ("-quiet", "-p=..."):
    # ".../a b/x.cpp" ends with " b/x.cpp" too, after "a", not an option.
    ends = [s for s in spellings if line.endswith(" " + s) and line[: -len(s) - 1].split(" ")[-1].startswith("-")]
    if ends:
        return max(ends, key=len)
    if "'" not in line and '"' not in line:
        return None
    try:
        words = shlex.split(line)
    except ValueError:
        return None
    return words[-1] if len(words) > 1 and words[-1] in spellings else None


def checked(log, spellings):
    # run-clang-tidy writes each clang-tidy command line, the source last,
    # before that source's findings.
    wanted = set(spellings)
    ran = set()
    with open(log, encoding="utf-8", errors="replace") as f:
        for line in f:
            s = ran_on(line, wanted)
            if s is not None:
                ran.add(s)
    for s in spellings:
        if s not in ran:
            print(s)


def main():
    if len(sys.argv) >= 3 and sys.argv[1] == "plan":
        plan(sys.argv[2], sys.argv[3:])
    elif len(sys.argv) >= 3 and sys.argv[1] == "checked":
        checked(sys.argv[2], sys.argv[3:])
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
