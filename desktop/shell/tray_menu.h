#pragma once
// What the shell does when the user acts on the tray icon: the menu's
// commands, the status window, the logs zip ("Obter logs") and the restart
// with administrator rights.
//
// UI thread, except run_get_logs, which runs on a worker of its own.
#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "desktop/browser/tray.h"

namespace yonu {

void on_tray_menu(TrayMenuId id);

// Any click on the tray icon: shows the tray panel at the icon, or hides it
// when it shows.
void abrir_painel_da_bandeja();

// The status window's page, from the state gathered on the UI thread.
struct StatusValues {
    bool lcu_connected = false;
    std::string summoner;
    std::string phase = "None";
    bool recording = false;
    int upload_count = 0;
    bool coach_on = false;
};
StatusValues gather_status();
std::string status_toast_url(std::string const& version, StatusValues const& v);

// Logs zip.
std::string default_logs_zip_name(std::tm const& local_time);
// The ".log" files of the logs folder (sorted by name), then those an earlier
// version left in `old_dir` (beside the executable), sorted, each unless
// already listed.
std::vector<std::string> collect_log_files(std::string const& log_dir, std::string const& old_dir);
// zip's argument vector for a temporary target.
std::vector<std::string> zip_argv(std::string const& target, std::vector<std::string> const& files);
// Each collected file's name inside the zip: its base name, unless an
// earlier file took that name (compared case-insensitively), then with
// "temp-" before it until it is unique.
std::vector<std::string> log_zip_entry_names(std::vector<std::string> const& files);
// The job: asks for the file, zips, reports (its own thread). `log_dir`
// empty: the user's state folder, where the programs keep their logs;
// `old_dir` empty: the executable's folder, where earlier versions kept them.
void run_get_logs(std::chrono::milliseconds zip_timeout = std::chrono::seconds(30),
                  std::string const& zip_program = "zip", std::string const& log_dir = "",
                  std::string const& old_dir = "");

// Restart with administrator rights (pkexec).
void restart_as_admin();
// The elevated instance's start: true when it took over from the instance
// that started it (the knocker's side of the hand-over).
std::vector<std::string> pkexec_argv(std::string const& exe);

}  // namespace yonu
