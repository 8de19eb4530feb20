#pragma once
// The League of Legends install folder as the user picks and the program
// remembers it, and the program's generic folder picker.
//
// Callers' threads: the picker blocks its caller (a worker) while the
// dialog, run on the UI thread, is open.
#include <functional>
#include <string>

namespace yonu {

// True when the user chose a folder (its path in `out`); false when
// cancelled or the dialog could not be shown (`out` unchanged).
bool escolher_pasta(std::wstring const& title, std::wstring const& start_folder, std::wstring& out);

// Stores a non-empty folder as the configured League install folder.
void lembrar_pasta_do_lol(std::wstring const& folder);

// The League install folder: the configured one when it still holds the
// game, else whatever the game's own files lead to; empty when none does.
std::wstring pasta_do_lol();
// The same search for another thread: the remembered folder is read from
// the configuration now (UI thread), the search runs when the work is called.
std::function<std::wstring()> busca_da_pasta_do_lol();

// Asks the user for the League folder (blocks; a worker's call). Empty on
// success with the install folder in `out`; otherwise the text to show, with
// `out` unchanged on a cancel and empty for a folder without the game.
std::string perguntar_pasta_do_lol(std::wstring& out);

}  // namespace yonu
