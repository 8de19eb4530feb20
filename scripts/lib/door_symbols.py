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


def symbols(obj: str) -> list:
    out = subprocess.run(["nm", "-C", obj], capture_output=True, text=True, check=False)
    if out.returncode != 0:
        raise SystemExit(f"door_symbols: nm cannot read {obj}: {out.stderr.strip()}")
    # Only the code and the data the object defines or needs, not its strings.
    names = []
    for line in out.stdout.splitlines():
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


def check(obj: str, source: str) -> list:
    if source.startswith(ALLOWED_PREFIXES):
        return []
    found = []
    names = symbols(obj)
    if source not in PARSER_ALLOWED:
        hit = next((n for n in names if PARSER.search(n)), None)
        if hit:
            found.append(f"{source}: parses JSON past platform/json_text.h ({hit[:160]})")
    if source not in STREAM_ALLOWED and source not in PARSER_ALLOWED:
        hit = next((n for n in names if STREAM.search(n)), None)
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
    found = []
    for obj, source in pairs:
        found += check(obj, source)
    for line in found:
        print(line)
    if found:
        print("door_symbols: JSON from outside goes through yonu::platform::parse_json (platform/json_text.h), "
              "files through platform::read_whole_file (platform/files.h)", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
