#pragma once
// The system's dialogs the program asks the user through: the file-save
// dialog, the folder picker and message boxes, none owned by a window
// unless said.
//
// Callable from any thread: a worker's call is run on the UI thread (the
// thread that called mark_ui_thread(), through ui_timers()) while the worker
// waits, so the UI loop keeps running; a call on the UI thread runs there
// directly. The implementation is GTK 3 (platform/browser/dialogs_gtk.cpp);
// tests install scripted answers with set_dialogs().
#include <memory>
#include <optional>
#include <string>

namespace yonu::platform {

enum class MessageIcon { Information, Error };
enum class MessageButtons { Ok, YesNo };

struct SaveFileRequest {
    std::string title;
    std::string default_name;
    std::string filter_name;  // "Arquivo ZIP"
    std::string pattern;      // "*.zip"
    std::string default_extension;
};

class Dialogs {
public:
    virtual ~Dialogs() = default;
    // The chosen path; nullopt when cancelled or the dialog cannot be shown.
    virtual std::optional<std::string> save_file(SaveFileRequest const& request) = 0;
    // The chosen folder (must exist); nullopt when cancelled or unavailable.
    virtual std::optional<std::string> pick_folder(std::string const& title, std::string const& start_folder) = 0;
    // Whether dialogs can be shown at all (a display to show them on). A
    // save_file or pick_folder answer of nullopt is a cancel only when true.
    virtual bool available() { return true; }
    // True for Yes (YesNo); OK boxes return true when shown.
    virtual bool message_box(std::string const& text, std::string const& caption, MessageIcon icon,
                             MessageButtons buttons) = 0;
};

Dialogs& dialogs();
std::shared_ptr<Dialogs> set_dialogs(std::shared_ptr<Dialogs> d);

// Records the calling thread as the UI thread.
void mark_ui_thread();
bool on_ui_thread();

}  // namespace yonu::platform
