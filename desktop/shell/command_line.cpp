#include "desktop/shell/command_line.h"

#include <sys/stat.h>

#include "desktop/shell/app_state.h"
#include "desktop/util/paths.h"
#include "platform/files.h"
#include "platform/process.h"

namespace yonu {

StartFlags parse_start_flags(std::string const& command_line, std::function<std::string()> const& computer_name) {
    StartFlags f;
    f.overlay_test = command_line.find("--overlay-test") != std::string::npos;
    f.overlay_page_only = command_line.find("--overlay-page-only") != std::string::npos;
    auto const args = platform::split_command_line(command_line);
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--agente") f.agent_mode = true;
        if (args[i].rfind("--nome=", 0) == 0) f.agent_nome = args[i].substr(7);
    }
    if (f.agent_mode && f.agent_nome.empty()) {
        f.agent_nome = computer_name ? computer_name() : std::string();
        if (f.agent_nome.empty()) f.agent_nome = "Agente";
    }
    return f;
}

void apply_start_flags(StartFlags const& flags) {
    g_overlay_test_mode = flags.overlay_test;
    g_overlay_page_only_mode = flags.overlay_page_only;
    g_agent_mode = flags.agent_mode;
    g_agent_nome = flags.agent_nome;
}

std::string restore_relaunch_args(std::string const& command_line, std::string const& file,
                                  std::chrono::system_clock::time_point now) {
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0) return command_line;
    auto const written =
        std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    auto const age = now - written;
    std::string content;
    // Only a regular file of this user may steer the start.
    bool const usable = S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && age >= decltype(age)::zero() &&
                        age < std::chrono::seconds(600) && read_file(file, content) && !content.empty();
    platform::remove_file(file);
    return usable ? content : command_line;
}

}  // namespace yonu
