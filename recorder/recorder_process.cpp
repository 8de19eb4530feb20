// yonu-recorder: the console program that records and streams the match on
// top of libobs, driven by JSON lines on standard input (see recorder_engine.h
// for its threads).

#include <X11/Xlib.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "platform/exclusive_open.h"
#include "platform/files.h"
#include "recorder/engine_host_linux.h"
#include "recorder/engine_log.h"
#include "recorder/engine_rules.h"
#include "recorder/muxer_wake.h"
#include "recorder/obs_api_libobs.h"
#include "recorder/recorder_engine.h"

namespace {

std::string executable_folder() {
    std::error_code ec;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string(".") : exe.parent_path().string();
}

// In the user's data folder as the desktop program finds it (a relative
// XDG_DATA_HOME is ignored, as the base-directory rules say).
std::string plugin_config_folder() {
    std::string base = yonu::platform::roaming_appdata_dir();
    if (base.empty()) base = "/tmp/.local/share";
    return base + "/yonu/recorder-plugins";
}

bool verbose_from_environment() {
    const char* value = std::getenv("YONU_RECORDER_VERBOSE");
    return value && *value && *value != '0';
}

}  // namespace

int main(int argc, char** argv) {
    using namespace yonu::rec;
    // Before any thread starts: libobs' muxer helper inherits the environment.
    const std::string muxer_wake = preload_muxer_wake(executable_folder());
    // libobs' capture and graphics threads and the game-window lookup all use
    // Xlib; it must be made thread-safe before anything opens a connection.
    XInitThreads();
    // A client that went away must not kill the engine in the middle of a
    // write; the loop ends at the end of its input instead.
    std::signal(SIGPIPE, SIG_IGN);
    // The updater replaces this file only once no engine holds it.
    yonu::platform::mark_own_executable_in_use();

    const CommandLine args = parse_command_line(std::vector<std::string>(argv + 1, argv + argc));
    EngineOptions options;
    options.exe_dir = executable_folder();
    options.data_path = args.data_path.empty() ? options.exe_dir : args.data_path;
    options.adapter = args.adapter;
    options.modules = obs_layout_for(options.data_path);
    options.graphics_module = kGraphicsModule;

    EngineLog log;
    // The user's state folder, beside the desktop program's log: an installed
    // program's own folder is not writable.
    const std::string log_dir = yonu::platform::yonu_state_dir();
    const std::string log_path = log_dir.empty() || !yonu::platform::make_dirs(log_dir, 0700)
                                     ? std::string()
                                     : log_dir + "/yonu-recorder-debug.log";
    if (!log.open_file(log_path)) {
        std::fprintf(stderr, "[yonu-recorder] WARNING: Could not open log file: %s\n", log_path.c_str());
    }
    // The protocol keeps standard output to itself: libobs' helper processes
    // (the muxer) and libraries print there, so the engine writes its lines to
    // a private copy of the descriptor and points descriptor 1 at standard error.
    const int protocol_fd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    dup2(STDERR_FILENO, STDOUT_FILENO);
    ProtocolOut out([protocol_fd](const std::string& line) {
        std::size_t done = 0;
        while (done < line.size()) {
            const ssize_t n = write(protocol_fd, line.data() + done, line.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
    });

    LibobsApi::set_log_handler([&log](int level, const std::string& message) {
        static std::once_flag once;
        static bool verbose = false;
        std::call_once(once, [] { verbose = verbose_from_environment(); });
        if (level < 400 || verbose) log.log_text("[OBS] " + message);
    });

    LinuxEngineHost host;
    LibobsApi obs(plugin_config_folder());
    RecorderEngine engine(obs, host, log, out, options);
    engine.start_up();
    log.log_text(muxer_wake);

    std::string line;
    const char* reason = "EOF";
    for (;;) {
        if (!std::getline(std::cin, line)) {
            log.log("stdin EOF, shutting down");
            break;
        }
        if (!engine.handle_line(line)) {
            reason = "quit";
            break;
        }
    }
    engine.shut_down();
    LibobsApi::set_log_handler(nullptr);
    log.log("=== yonu-recorder exiting (%s) ===", reason);
    log.close_file();
    // libobs still runs an output that never stopped: the exit handlers would
    // tear down under its threads. Ending the process at once closes the
    // muxer's input, and the muxer finishes the file.
    if (engine.output_left_running()) {
        std::fflush(nullptr);
        _exit(0);
    }
    return 0;
}
