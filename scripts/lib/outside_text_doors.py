#!/usr/bin/env python3
"""Text from outside the process comes in through two doors. JSON through
platform/json_text.h, which refuses text past a nesting and a size limit
before any value is built; files through platform::read_whole_file
(platform/files.h), which reads regular files only, never waits on a FIFO
and stops at a size cap. This check fails on any other way in, outside the
doors' own files, the tests and the benchmarks: a direct parse
(json::parse, ordered_json::parse, sax_parse, the binary formats' from_*), a
stream read (>>) into a JSON value, or a file opened with std::ifstream.
A quick look at the sources; what the compiler made of them is checked
without regard to spelling by door_symbols.py on a build's objects.

  outside_text_doors.py FILE...   the files to check (those of `git ls-files`)
"""
import re
import sys

ALLOWED_PREFIXES = ("tests/", "benchmarks/")
ALLOWED_FILES = {"platform/json_text.cpp"}
# Files that may open a file stream, and why.
STREAM_ALLOWED = {
    "previous/clips/uploader.cpp",  # the program's own recording, read for its upload
}
FILE_STREAM = re.compile(r"\bstd::w?(?:i?fstream)\b")

DIRECT = re.compile(
    r"\b(?:o|ordered_)?json::(?:parse|sax_parse|accept|from_cbor|from_msgpack|from_bson|from_ubjson|from_bjdata)\s*\(")
# Names declared with a JSON type in the file: `json doc;`, `nlohmann::json x{};`, `ojson const y`...
DECLARED = re.compile(r"\b(?:nlohmann::)?(?:o|ordered_)?json\b(?:\s+const)?\s*&?\s*(\w+)\s*(?:[;{=(]|$)")


def strip_comment(line: str) -> str:
    cut = line.find("//")
    return line if cut < 0 else line[:cut]


def check(path: str) -> list:
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            lines = f.read().split("\n")
    except OSError:
        return []
    found = []
    names = set()
    for line in lines:
        for m in DECLARED.finditer(strip_comment(line)):
            names.add(m.group(1))
    names.discard("const")
    stream_read = re.compile(r">>\s*(" + "|".join(map(re.escape, sorted(names))) + r")\b") if names else None
    for no, line in enumerate(lines, 1):
        code = strip_comment(line)
        if DIRECT.search(code):
            found.append(f"{path}:{no}: parses JSON past the door: {line.strip()}")
        elif stream_read and stream_read.search(code):
            found.append(f"{path}:{no}: reads JSON from a stream past the door: {line.strip()}")
        elif path not in STREAM_ALLOWED and FILE_STREAM.search(code):
            found.append(f"{path}:{no}: reads a file past platform::read_whole_file: {line.strip()}")
    return found


def main(argv: list) -> int:
    found = []
    for path in argv:
        if path in ALLOWED_FILES or path.startswith(ALLOWED_PREFIXES):
            continue
        if not path.endswith((".cpp", ".h", ".cc", ".c", ".hpp", ".hh", ".cxx", ".ipp", ".inl", ".tcc", ".hxx")):
            continue
        found += check(path)
    for line in found:
        print(line)
    if found:
        print("lint: JSON from outside goes through yonu::platform::parse_json (platform/json_text.h), "
              "files through platform::read_whole_file (platform/files.h)", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
