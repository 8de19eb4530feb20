// Golden lists of the coach's replays: each line "time KIND key=value ...
// -absentKey ... [!gate]" names one trigger the replay must yield, in order.
// A value that starts with '{', '[' or '"' is JSON compared whole, "a.b"
// walks into nested objects, "~x" matches a rate to two decimals and
// "!gate" marks a trigger the real gate drops.
#pragma once

#include <algorithm>
#include <cmath>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "coaching/replay_support.h"

namespace yonu::testing {

using json = nlohmann::json;

struct GoldenEntry {
    double t;
    std::string kind;
    std::vector<std::pair<std::string, std::string>> fields;
    std::vector<std::string> absent;
    bool gate_drops = false;
    std::string text;
};

struct Golden {
    std::vector<GoldenEntry> entries;
    // "#! state" in a golden: every trigger that carries "state" must have
    // its whole object written out in the entry.
    bool every_state = false;
};

// The words of a golden line: blanks inside double quotes (a JSON string, or
// the strings of a JSON value) do not split.
inline std::vector<std::string> golden_words(std::string const& line) {
    std::vector<std::string> out;
    std::string word;
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        char const c = line[i];
        if (quoted && c == '\\' && i + 1 < line.size()) {
            word += c;
            word += line[++i];
            continue;
        }
        if (c == '"') quoted = !quoted;
        if (!quoted && (c == ' ' || c == '\t')) {
            if (!word.empty()) out.push_back(std::move(word));
            word.clear();
            continue;
        }
        word += c;
    }
    if (!word.empty()) out.push_back(std::move(word));
    return out;
}

inline Golden load_golden(std::string const& name) {
    std::ifstream in(std::string(YONU_SOURCE_DIR) + "/tests/coaching/replays/" + name);
    Golden out;
    std::string line;
    while (std::getline(in, line)) {
        if (line == "#! state") out.every_state = true;
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> const words = golden_words(line);
        if (words.size() < 2) continue;
        GoldenEntry e;
        e.text = line;
        e.t = std::stod(words[0]);
        e.kind = words[1];
        for (std::size_t i = 2; i < words.size(); ++i) {
            std::string const& w = words[i];
            if (w == "!gate") {
                e.gate_drops = true;
                continue;
            }
            if (w[0] == '-') {
                e.absent.push_back(w.substr(1));
                continue;
            }
            auto eq = w.find('=');
            e.fields.emplace_back(w.substr(0, eq), w.substr(eq + 1));
        }
        out.entries.push_back(std::move(e));
    }
    return out;
}

// A key of the golden: "a.b" walks into nested objects.
inline json const* find_path(json const& trigger, std::string const& path) {
    json const* at = &trigger;
    std::size_t from = 0;
    while (true) {
        auto const dot = path.find('.', from);
        std::string const key = path.substr(from, dot == std::string::npos ? std::string::npos : dot - from);
        if (!at->is_object()) return nullptr;
        auto it = at->find(key);
        if (it == at->end()) return nullptr;
        at = &*it;
        if (dot == std::string::npos) return at;
        from = dot + 1;
    }
}

inline bool field_matches(json const& trigger, std::string const& key, std::string const& want) {
    json const* it = find_path(trigger, key);
    if (!it) return false;
    // An object or a list is written as compact JSON and compared whole
    // (an integer equals the same number as a double).
    // A value in double quotes is a JSON string (it may hold blanks).
    if (!want.empty() && (want[0] == '{' || want[0] == '[' || want[0] == '"')) return *it == json::parse(want);
    if (it->is_string()) return it->get<std::string>() == want;
    if (it->is_boolean()) return (it->get<bool>() ? "true" : "false") == want;
    // "~x" matches a computed rate to two decimals.
    if (it->is_number() && !want.empty() && want[0] == '~')
        return std::abs(it->get<double>() - std::stod(want.substr(1))) < 0.005;
    if (it->is_number()) return it->get<double>() == std::stod(want);
    return false;
}

// Empty when the captured list is exactly the golden one; else the first difference.
inline std::string first_difference(std::vector<CapturedTrigger> const& got, Golden const& golden, bool gated) {
    std::vector<GoldenEntry const*> want;
    for (auto const& e : golden.entries)
        if (!(gated && e.gate_drops)) want.push_back(&e);
    for (std::size_t i = 0; i < std::max(got.size(), want.size()); ++i) {
        if (i >= got.size()) return "missing #" + std::to_string(i) + ": " + want[i]->text;
        std::string const seen = std::to_string(got[i].game_time) + " " + got[i].trigger.dump();
        if (i >= want.size()) return "unexpected #" + std::to_string(i) + ": " + seen;
        GoldenEntry const& e = *want[i];
        bool ok = got[i].game_time == e.t && got[i].trigger.value("kind", "") == e.kind;
        for (auto const& [k, v] : e.fields) ok = ok && field_matches(got[i].trigger, k, v);
        for (auto const& k : e.absent) ok = ok && find_path(got[i].trigger, k) == nullptr;
        if (golden.every_state && got[i].trigger.contains("state"))
            ok = ok && std::any_of(e.fields.begin(), e.fields.end(), [](auto const& f) { return f.first == "state"; });
        if (!ok) return "#" + std::to_string(i) + " expected: " + e.text + "\n got: " + seen;
    }
    return {};
}

}  // namespace yonu::testing
