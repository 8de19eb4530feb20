#pragma once
// The desktop program's command line: the arguments saved before an update
// (relaunch-args.txt) and the flags read from it. Values in, values out,
// apart from the relaunch file itself.
#include <chrono>
#include <functional>
#include <string>

namespace yonu {

struct StartFlags {
    bool overlay_test = false;
    bool overlay_page_only = false;
    bool agent_mode = false;
    std::string agent_nome;
};

// "--overlay-test" and "--overlay-page-only" anywhere in the text,
// "--agente" as a whole argument after the program path, "--nome=" as an
// argument prefix (the last wins). In agent mode without a name: the
// computer's name, else "Agente".
StartFlags parse_start_flags(std::string const& command_line, std::function<std::string()> const& computer_name);
void apply_start_flags(StartFlags const& flags);

// Called only when the program got no arguments: when `file` exists it is
// deleted, and its content replaces `command_line` when it is younger than
// 600 s, not dated in the future, readable and not empty.
std::string restore_relaunch_args(std::string const& command_line, std::string const& file,
                                  std::chrono::system_clock::time_point now);

}  // namespace yonu
