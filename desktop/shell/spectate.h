#pragma once
// Opening a match in the game's spectator mode: the parameters the page or
// the agent sends, their check, the game's start and the result report.
//
// Every value reaches the game's command line, so each is held to a small
// character set and the game is started from an argument vector, never
// through a shell.
#include <chrono>
#include <string>
#include <vector>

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

// The game's argument vector for the League folder (executable first);
// "-GameBaseDir" gets `game_base_dir`, the folder as the game names it.
std::vector<std::string> spec_argv(std::string const& lol_folder, std::string const& game_base_dir,
                                   SpecArgs const& args);

// The text for the user when the game, a Windows program, cannot run
// because Wine is not installed.
extern char const kSemWine[];

// The text for the user when the game ended within its first seconds.
extern char const kJogoFechou[];

// How long the game is watched after its start: a game that ends within it
// did not open.
inline constexpr std::chrono::milliseconds kJanelaDoJogo{5000};

// Starts the game in spectator mode from the League folder; empty on
// success, else the text for the user. The game (a Windows program) runs
// through Wine in the prefix the folder lies in (else the running League
// client's, else the prefix of our own environment) and is told the folder
// as a Windows path of that prefix. Returns once the game has stayed up for
// kJanelaDoJogo (or ended): never call it on the UI thread.
std::string lancar_spec(std::wstring const& lol_folder, SpecArgs const& args);

// "spectateResult" {"success", "error" on failure} -> main page, then
// champ-select window; a failure is also logged.
void enviar_resultado_spec(PageSink const& sink, std::string const& error);
void enviar_resultado_spec(std::string const& error);

}  // namespace yonu
