#pragma once
// Opening a match in the game's spectator mode: the parameters the page or
// the agent sends, their check, the game's start and the result report.
//
// Every value reaches the game's command line, so each is held to a small
// character set and the game is started from an argument vector, never
// through a shell.
#include <string>

#include "desktop/shell/page_sink.h"

namespace yonu {

struct SpecArgs {
    std::string host;         // address and port: letters, digits, ".:-"
    std::string key;          // encryption key: letters, digits, "+/=_-"
    std::string matchGameId;  // letters and digits
    std::string platform;     // letters, digits, "_"
};

// Parses and checks the parameter text (a JSON object of four strings, each
// 1 to 200 characters of its set); empty on success, else
// "dados de spec inválidos". `out` may be partly filled on failure.
std::string spec_args_de(std::string const& text, SpecArgs& out);

// The command line's region: the platform without its trailing digits,
// except "LA1" -> "LAN", "LA2" -> "LAS", "EUN1" -> "EUNE".
std::string spec_region(std::string const& platform);

// The game's argument vector for the League folder (executable first).
std::vector<std::string> spec_argv(std::string const& lol_folder, SpecArgs const& args);

// Starts the game in spectator mode from the League folder; empty on
// success, else the text for the user.
std::string lancar_spec(std::wstring const& lol_folder, SpecArgs const& args);

// "spectateResult" {"success", "error" on failure} -> main page, then
// champ-select window; a failure is also logged.
void enviar_resultado_spec(PageSink const& sink, std::string const& error);
void enviar_resultado_spec(std::string const& error);

}  // namespace yonu
