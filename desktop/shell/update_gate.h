#pragma once
// The update gate: turns the update checker's results into what the user
// sees (the update toast, the tray's update mark, the ready version) and
// keeps an update from interrupting a match or the saving of its recording:
// notices and an apply request made while busy wait for on_update_gate_idle.
//
// UI thread, except the checker handlers, which only post.
#include <memory>
#include <string>

#include "desktop/shell/update_checker.h"

namespace yonu {

extern std::string g_update_pronta;

// Busy: the in-game pipeline runs or a recording is being finalised.
bool update_gate_busy();

// The toast pages.
std::string update_available_url(UpdateAvailableInfo const& info);
std::string update_checking_url();
std::string update_uptodate_url(std::string const& version);
// Notes longer than 600 bytes become their first 597 bytes + "...".
std::string cut_release_notes(std::string const& notes);

void show_update_toast(UpdateAvailableInfo const& info);
// The UI-thread part of an announcement.
void on_update_announced(UpdateAvailableInfo const& info);
void on_update_gate_idle();
void apply_update_now();
// "Restart as administrator" asked while busy: it runs once the gate is
// idle (after a pending update, which goes first and makes it moot).
void hold_admin_restart();

// Installs the gate's handlers into the checker's callbacks.
void wire_update_gate(UpdateChecker& checker);

// The program's own command line (saved for the restart after an update).
void set_own_command_line(std::string const& command_line);
std::string own_command_line();

}  // namespace yonu
