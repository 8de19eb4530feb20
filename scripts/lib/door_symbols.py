#!/usr/bin/env python3
"""The doors for outside text, checked where no spelling can hide: in the
compiled objects. However a source reaches nlohmann's parser (json::parse
through an alias, basic_json<>::parse, a value's .parse, operator>>, the
_json literal, sax_parse, accept, the binary formats' from_*) the object it
compiles to holds the parser's or the binary reader's code; however it opens
a file stream for reading (std::ifstream, std::fstream, std::basic_ifstream,
through an alias or a macro) or calls fopen, the object names the stream's
constructor or fopen. A debug build emits every template it uses out of
line, so nothing is inlined away.

  door_symbols.py BUILD_DIR
      checks the object of every source of the product (compile_commands.json;
      the tests, the benchmarks and the doors' own files left out)
  door_symbols.py --object OBJECT SOURCE...
      checks OBJECT as if compiled from SOURCE (a path inside the tree), for
      each pair given

Exit 1, each finding printed, when a source outside the doors holds them.
"""
import concurrent.futures
import json
import os
import re
import shlex
import subprocess
import sys

ALLOWED_PREFIXES = ("tests/", "benchmarks/")
# The JSON door.
PARSER_ALLOWED = {"platform/json_text.cpp"}
# Sources that may open a file stream for reading or call fopen, and why.
STREAM_ALLOWED = {
    "previous/clips/uploader.cpp": "the program's own recording, read for its upload",
    "platform/sha256_linux.cpp": "hashes a file in pieces, whatever its size",
    "desktop/recording/recorder.cpp": "the engine's own output, written and read back by this program",
    "desktop/input/key_overlay_render.cpp": "writes the overlay's frames",
    "platform/audio/audio_backend_gstreamer.cpp": "the sound server's own descriptor files",
}

PARSER = re.compile(r"nlohmann::[\w:]*detail::(?:parser|binary_reader|json_sax_dom(?:_callback)?_parser)<")
STREAM = re.compile(r"std::(?:__cxx11::)?basic_i?fstream<|\bfopen(?:64)?\b")
# Words every name the two patterns match holds: the names are long, and
# most hold none of them.
PARSER_WORDS = ("parser<", "binary_reader<")
STREAM_WORDS = ("fstream<", "fopen")


def first_match(names: list, words: tuple, pattern: re.Pattern):
    return next((n for n in names if any(w in n for w in words) and pattern.search(n)), None)


def parse_nm(lines) -> list:
    # Only the code and the data the object defines or needs, not its strings.
    names = []
    for line in lines:
        words = line.split(None, 2)
        if len(words) == 3 and re.fullmatch(r"[0-9a-f]+", words[0]):
            kind, name = words[1], words[2]
        else:
            words = line.split(None, 1)
            if len(words) != 2:
                continue
            kind, name = words
        if kind in "TtWwVvUDdBb":
            names.append(name)
    return names


def symbols_of(objects: list) -> dict:
    """The names of each object, from one nm for all of them: nm's start-up
    (its plug-ins) costs far more than reading one more object."""
    out = subprocess.run(["nm", "-A", "-C", "--"] + objects, capture_output=True, text=True, check=False)
    if out.returncode != 0:
        raise SystemExit(f"door_symbols: nm cannot read {' '.join(objects)}: {out.stderr.strip()}")
    # Each line is the object's path, a colon and nm's own line, the objects
    # in the order given.
    lines = {obj: [] for obj in objects}
    at = 0
    for line in out.stdout.splitlines():
        while at < len(objects) and not line.startswith(objects[at] + ":"):
            at += 1
        if at == len(objects):
            raise SystemExit(f"door_symbols: nm named no object given: {line[:160]}")
        lines[objects[at]].append(line[len(objects[at]) + 1:])
    return {obj: parse_nm(found) for obj, found in lines.items()}


def all_symbols(objects: list) -> dict:
    """symbols_of in a batch for each core, the batches side by side."""
    objects = list(dict.fromkeys(objects))
    workers = max(1, len(os.sched_getaffinity(0)))
    size = max(1, -(-len(objects) // workers))
    batches = [objects[i:i + size] for i in range(0, len(objects), size)]
    names = {}
    with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
        for found in pool.map(symbols_of, batches):
            names.update(found)
    return names


def check(names: list, source: str) -> list:
    if source.startswith(ALLOWED_PREFIXES):
        return []
    found = []
    if source not in PARSER_ALLOWED:
        hit = first_match(names, PARSER_WORDS, PARSER)
        if hit:
            found.append(f"{source}: parses JSON past platform/json_text.h ({hit[:160]})")
    if source not in STREAM_ALLOWED and source not in PARSER_ALLOWED:
        hit = first_match(names, STREAM_WORDS, STREAM)
        if hit:
            found.append(f"{source}: reads a file past platform::read_whole_file ({hit[:160]})")
    return found


def product_objects(build_dir: str, root: str) -> list:
    with open(os.path.join(build_dir, "compile_commands.json"), encoding="utf-8") as f:
        commands = json.load(f)
    pairs = []
    for c in commands:
        source = os.path.relpath(os.path.realpath(c["file"]), root)
        output = c.get("output")
        if not output:
            words = shlex.split(c.get("command", ""))
            output = words[words.index("-o") + 1] if "-o" in words[:-1] else None
        if source.startswith("..") or source.startswith(ALLOWED_PREFIXES) or not output:
            continue
        # What the build generates (the precompiled headers and their
        # anchors) is no source of ours.
        if os.path.realpath(c["file"]).startswith(os.path.realpath(build_dir) + os.sep) or output.endswith(".pch"):
            continue
        pairs.append((output if os.path.isabs(output) else os.path.join(c["directory"], output), source))
    return pairs


def main(argv: list) -> int:
    root = os.path.realpath(os.path.join(os.path.dirname(__file__), "..", ".."))
    if argv[:1] == ["--object"]:
        rest = argv[1:]
        if not rest or len(rest) % 2:
            print(__doc__, file=sys.stderr)
            return 2
        pairs = list(zip(rest[0::2], rest[1::2]))
    elif len(argv) == 1:
        pairs = product_objects(argv[0], root)
        missing = [o for o, _ in pairs if not os.path.exists(o)]
        if missing:
            print(f"door_symbols: {len(missing)} objects not built, the first {missing[0]}", file=sys.stderr)
            return 2
    else:
        print(__doc__, file=sys.stderr)
        return 2
    names = all_symbols([obj for obj, _ in pairs])
    found = []
    for obj, source in pairs:
        found += check(names[obj], source)
    for line in found:
        print(line)
    if found:
        print("door_symbols: JSON from outside goes through yonu::platform::parse_json (platform/json_text.h), "
              "files through platform::read_whole_file (platform/files.h)", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
