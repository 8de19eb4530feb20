#!/usr/bin/env bash
# The doors' check on compiled objects (scripts/lib/door_symbols.py) against
# every spelling of a way past them that compiles: each is planted in a
# source of its own, compiled as the product is (a debug build), and must be
# named; the same source calling the door instead, and the door's own file,
# pass.
#   tests/shell/door_symbols_test.sh [C++ compiler]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
check="$root/scripts/lib/door_symbols.py"
cxx=${1:-clang++}
dir=$(mktemp -d /tmp/yonu-door-symbols.XXXXXX)
trap 'rm -rf "$dir"' EXIT

head='#include <nlohmann/json.hpp>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>
'
# name|body of a function f(std::string const& text) returning something of it
spellings=(
  'json::parse|return nlohmann::json::parse(text).size();'
  'a using alias|using Doc = nlohmann::json; return Doc::parse(text).size();'
  'basic_json<>::parse|return nlohmann::basic_json<>::parse(text).size();'
  'ordered_json::parse|return nlohmann::ordered_json::parse(text).size();'
  'a value'"'"'s .parse|nlohmann::json v; return v.parse(text).size();'
  'a call split over lines|return nlohmann::json::
      parse(
        text).size();'
  'a stream read with >>|std::istringstream in(text); nlohmann::json v; in >> v; return v.size();'
  'operator>> called by name|std::istringstream in(text); nlohmann::json v; operator>>(in, v); return v.size();'
  'the _json literal|using namespace nlohmann::literals; auto v = "[1,2]"_json; return v.size() + text.size();'
  'sax_parse|nlohmann::json_sax<nlohmann::json>* sax = nullptr; return nlohmann::json::sax_parse(text, sax);'
  'accept|return nlohmann::json::accept(text);'
  'from_cbor|std::vector<std::uint8_t> b(text.begin(), text.end()); return nlohmann::json::from_cbor(b).size();'
  'std::ifstream|std::ifstream in(text); std::string s; in >> s; return s.size();'
  'std::basic_ifstream|std::basic_ifstream<char> in(text); return in.good();'
  'std::fstream|std::fstream in(text, std::ios::in); return in.good();'
  'fopen|std::FILE* f = std::fopen(text.c_str(), "rb"); return f != nullptr;'
)

# The library's header, compiled once: each case then costs only its own lines.
printf '%s' "$head" >"$dir/head.h"
"$cxx" -std=c++20 -O0 -g0 -x c++-header "$dir/head.h" -o "$dir/head.h.pch"
# Each case is a source (written first) and the object compiled from it
# beside it (NAME.o for NAME.cpp), all compiled side by side afterwards.
sources=()
# Each case checked: what | want-exit-code | object | the path in the tree
# it stands for.
cases=()

n=0
for s in "${spellings[@]}"; do
  name=${s%%|*}
  body=${s#*|}
  n=$((n + 1))
  printf '%s\nlong f(std::string const& text) { %s }\n' "$head" "$body" >"$dir/p$n.cpp"
  sources+=("$dir/p$n.cpp")
  cases+=("$name|1|$dir/p$n.o|desktop/shell/planted.cpp")
done

# Headers and sources of any ending: what they hold is compiled into the
# object of the source that takes them in, or their own.
for ext in hpp hh ipp inl; do
  printf '%s\ninline long g(std::string const& t) { return nlohmann::json::parse(t).size(); }\n' "$head" >"$dir/planted.$ext"
  printf '#include "planted.%s"\nlong f(std::string const& t) { return g(t); }\n' "$ext" >"$dir/in_$ext.cpp"
  sources+=("$dir/in_$ext.cpp")
  cases+=("a parse in a .$ext file|1|$dir/in_$ext.o|desktop/shell/in_$ext.cpp")
done
printf '%s\nlong f(std::string const& t) { return nlohmann::json::parse(t).size(); }\n' "$head" >"$dir/planted.cxx"
sources+=("$dir/planted.cxx")
cases+=("a parse in a .cxx file|1|$dir/planted.o|desktop/shell/planted.cxx")

# What the product does instead: values built, dumped and read, no parse.
printf '%s\nlong f(std::string const& t) { nlohmann::json v = {{"a", t}}; std::ofstream("/dev/null") << v.dump(); return v["a"].get<std::string>().size(); }\n' "$head" >"$dir/clean.cpp"
sources+=("$dir/clean.cpp")
cases+=("values built and written, nothing parsed or read|0|$dir/clean.o|desktop/shell/clean.cpp")
cases+=("the door's own file|0|$dir/p1.o|platform/json_text.cpp")
cases+=("a test's own file|0|$dir/p1.o|tests/shell/anything_test.cpp")

# Compiled a few at a time, as many as there are cores (xargs fails when
# any compile does).
printf '%s\0' "${sources[@]}" |
  xargs -0 -n 1 -P "$(nproc)" sh -c '"$0" -std=c++20 -O0 -g0 -I"$1" -include-pch "$1/head.h.pch" -c "$2" -o "${2%.*}.o"' \
    "$cxx" "$dir"

# Each case checked on its own, side by side; the verdicts read in order.
. "$root/scripts/lib/side_by_side.sh"
side_by_side_dir "$dir"
i=0
for c in "${cases[@]}"; do
  IFS='|' read -r _ _ obj source <<<"$c"
  i=$((i + 1))
  side_by_side "verdict$i" python3 "$check" --object "$obj" "$source"
done
side_by_side_wait
fails=0
i=0
for c in "${cases[@]}"; do
  IFS='|' read -r what want _ _ <<<"$c"
  i=$((i + 1))
  code=$(side_by_side_code "verdict$i")
  if [ "$code" != "$want" ]; then
    echo "FAIL: $what: exit $code, not $want: $(side_by_side_out "verdict$i")"
    fails=$((fails + 1))
  else
    echo "ok: $what"
  fi
done

[ "$fails" -eq 0 ] || { echo "$fails cases failed"; exit 1; }
echo "all cases passed"
