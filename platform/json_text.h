#pragma once
// The one way text from outside the process becomes a JSON value: replies of
// the service, the League client, the game's live and replay APIs, the
// remote-control stream, update manifests and every file another program or
// the user's account can write. nlohmann parses any depth without recursion,
// but copying, dumping and destroying the value recurse: a reply nested some
// hundred thousand levels deep overflows the stack, which no catch stops.
// Text past the nesting limit or the size limit is refused before any value
// is built.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace yonu::platform {

struct JsonLimits {
    // Arrays and objects inside one another; the outermost counts as 1.
    std::size_t max_depth = 128;
    std::size_t max_bytes = std::size_t{64} << 20;
    // Values the text holds, counted from its arrays and objects and the
    // commas between items (every value after the first of an array or
    // object has one): what the parser would build, without building it.
    // A wide text ("[{},{},...]") costs far more as values than as bytes.
    std::size_t max_values = 4'000'000;
};

// The limits of the peers' paths, fitted to what each one carries, so that
// no reply costs more than a small multiple of its limit. Each is some ten
// times the largest legitimate document seen on the path.
// The game's live-client data (events, the active player, the player list,
// "allgamedata") and its replay interface: flat documents of some hundred KiB
// at most. Shallow, so that whatever is kept of them (an event inside a
// recording's sidecar) stays well within the defaults it is read back with.
inline constexpr JsonLimits kGameReplyLimits{16, std::size_t{8} << 20, 400'000};
// The League client's local API: its largest replies are the item and
// champion catalogues and the match history (a few MiB).
inline constexpr JsonLimits kLeagueClientReplyLimits{64, std::size_t{24} << 20, 1'500'000};
// The service's agent interface: pairing, heartbeats and commands, whose
// largest is a camera path (1000 points).
inline constexpr JsonLimits kAgentReplyLimits{32, std::size_t{2} << 20, 100'000};

// Why the text cannot be accepted ("nesting deeper than 128 levels", "text of
// N bytes, larger than M", "more than N values"), or empty when it is within
// the limits. Scans the
// text once, brackets inside strings left out; builds nothing.
std::string json_limit_breach(std::string_view text, JsonLimits limits = {});

// Parses the text as json::parse does (throwing nlohmann::json::parse_error
// on malformed text); text past a limit throws a parse_error too, whose
// message names the limit, so every existing catch keeps holding.
nlohmann::json parse_json(std::string_view text, JsonLimits limits = {});
nlohmann::ordered_json parse_ordered_json(std::string_view text, JsonLimits limits = {});

// As parse_json, but never throws: malformed or refused text gives a
// discarded value (is_discarded()), as json::parse(text, nullptr, false).
nlohmann::json parse_json_or_discarded(std::string_view text, JsonLimits limits = {});

// Where refusals are told (a program with a log sets it once at start; the
// text of the call is "JSON refused: " + the reason). Unset: nothing is told.
void set_json_refusal_reporter(std::function<void(std::string const&)> reporter);

}  // namespace yonu::platform
