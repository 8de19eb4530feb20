#pragma once
// The League of Legends install folder as the user picks and the program
// remembers it, and the program's generic folder picker.
//
// Callers' threads: the picker blocks its caller (a worker) while the
// dialog, run on the UI thread, is open.
#include <string>

namespace yonu {

// True when the user chose a folder (its path in `out`); false when
// cancelled or the dialog could not be shown (`out` unchanged).
bool escolher_pasta(std::wstring const& title, std::wstring const& start_folder, std::wstring& out);

// Stores a non-empty folder as the configured League install folder.
void lembrar_pasta_do_lol(std::wstring const& folder);

}  // namespace yonu
