#include "desktop/agent/collector_process.h"

#include <cerrno>
#include <chrono>

#include "desktop/util/debug_log.h"
#include "desktop/util/paths.h"
#include "platform/process.h"
#include "platform/wine_launch.h"
#include "platform/wine_path.h"

namespace yonu {
namespace {

using Ms = std::chrono::milliseconds;

void log_line(std::string const& line) { dbg_log(line.c_str()); }

// Every occurrence of the placeholder replaced; the scan resumes after the
// inserted value, so a value holding the placeholder is not expanded again.
std::string trocar(std::string text, std::string const& placeholder, std::string const& value) {
    std::size_t at = 0;
    while ((at = text.find(placeholder, at)) != std::string::npos) {
        text.replace(at, placeholder.size(), value);
        at += value.size();
    }
    return text;
}

// The folder of the first ".py" script named in the command line: the path
// begins after the nearest double quote before it, else after the nearest
// blank, else at the start; empty when there is no script or no separator.
std::string script_folder(std::string const& line) {
    std::size_t py = line.find(".py");
    if (py == std::string::npos) return {};
    std::size_t begin = 0;
    std::size_t quote = line.rfind('"', py);
    if (quote != std::string::npos) {
        begin = quote + 1;
    } else {
        std::size_t blank = line.rfind(' ', py);
        if (blank != std::string::npos) begin = blank + 1;
    }
    std::string path = line.substr(begin, py + 3 - begin);
    std::size_t sep = path.find_last_of("\\/");
    if (sep == std::string::npos) return {};
    return path.substr(0, sep);
}

// The package's runtime is a Windows program: it runs through Wine, in the
// prefix of our own environment, and is handed Windows paths for the files
// it is told about. A native program (a configured command) runs as it is.
// False (logged) when the program needs Wine and Wine is not installed.
bool through_wine(platform::SpawnOptions& options) {
    std::string program = options.argv.front();
    std::string const prefix = platform::wine_prefix_of_this_process();
    // A configured command may name the program the Windows way (C:\...).
    if (program.find('/') == std::string::npos && program.size() > 2 && program[1] == ':') {
        std::string const unix_path = platform::wine_unix_path_in(prefix, program);
        if (!unix_path.empty()) program = unix_path;
    }
    if (program.find('/') == std::string::npos || !platform::is_windows_program(program)) return true;
    std::string const wine = platform::find_wine();
    if (wine.empty()) {
        log_line("[Coletor] o Wine não está instalado: o coletor é um programa do Windows");
        return false;
    }
    options.argv.front() = program;
    for (std::size_t i = 1; i < options.argv.size(); ++i) {
        std::string& arg = options.argv[i];
        // Only paths that name something here: "/x" may be an option.
        if (arg.size() > 1 && arg.front() == '/' && file_exists(arg)) {
            std::string const windows = platform::wine_windows_path(prefix, arg);
            if (!windows.empty()) arg = windows;
        }
    }
    platform::run_through_wine(options, wine, prefix);
    return true;
}

}  // namespace

CollectorCommand collector_command(std::string const& command_template, std::string const& broadcast,
                                   std::string const& token) {
    CollectorCommand command;
    // Taken from the template, not the filled line: a broadcast id holding
    // ".py" or a quote must not choose the folder the collector runs in.
    command.working_dir = script_folder(command_template);
    for (std::string const& arg : platform::split_command_line(command_template))
        command.argv.push_back(trocar(trocar(arg, "{broadcast}", broadcast), "{token}", token));
    return command;
}

CollectorProcess::CollectorProcess(std::shared_ptr<platform::Clock> clock) : clock_(std::move(clock)) {
    if (!clock_) clock_ = platform::real_clock();
}

CollectorProcess::~CollectorProcess() { stop(); }

void CollectorProcess::set_template(std::string const& command_template) { command_template_ = command_template; }

pid_t CollectorProcess::pid() const { return process_ ? process_->pid() : -1; }

bool CollectorProcess::start(std::string const& broadcast, std::string const& token) {
    if (command_template_.empty() || broadcast.empty() || token.empty()) return false;
    if (running()) {
        if (broadcast == broadcast_) return true;
        stop();
    }

    // Split with the placeholders still in: the paths are looked at before
    // the values come in, so a value never passes for a path.
    CollectorCommand command = collector_command(command_template_, "{broadcast}", "{token}");
    if (command.argv.empty()) {
        log_line("[Coletor] CreateProcess falhou err=" + std::to_string(ENOENT));
        return false;
    }
    platform::SpawnOptions options;
    std::size_t const args = command.argv.size();
    options.argv = std::move(command.argv);
    // Like a Windows command line without an application name: a bare first
    // token is looked up in PATH.
    options.search_path = true;
    options.working_dir = command.working_dir;
    if (!through_wine(options)) return false;
    for (std::size_t i = options.argv.size() - args; i < options.argv.size(); ++i)
        options.argv[i] = trocar(trocar(options.argv[i], "{broadcast}", broadcast), "{token}", token);
    options.stdin_mode = platform::StreamMode::Null;
    options.stdout_mode = platform::StreamMode::AppendFile;
    options.stderr_mode = platform::StreamMode::AppendFile;
    std::string folder = appdata_dir();
    if (!folder.empty()) {
        ensure_dir(folder);
        options.append_file = folder + "/collector.log";
    }

    auto child = std::make_unique<platform::ChildProcess>();
    // The error text names the program only; the token (an argument) never
    // reaches it nor the log.
    bool ok = child->start(options);
    if (!ok && child->last_start_failure() == platform::StartFailure::OutputFile) {
        // No log file: the collector runs without standard streams.
        options.stdout_mode = platform::StreamMode::Null;
        options.stderr_mode = platform::StreamMode::Null;
        ok = child->start(options);
    }
    if (!ok) {
        log_line("[Coletor] CreateProcess falhou err=" + std::to_string(errno));
        return false;
    }
    process_ = std::move(child);
    broadcast_ = broadcast;
    log_line("[Coletor] iniciado pro canal " + broadcast);
    return true;
}

void CollectorProcess::stop() {
    if (process_) {
        process_->kill();
        // SIGKILL ends it within moments; the bound only guards a process
        // stuck in the kernel, which is then reaped in the background.
        auto deadline = clock_->now() + Ms(5000);
        bool ended = false;
        for (int slice = 0; slice < 100 && !ended; ++slice) {
            ended = process_->wait_for(Ms(50)).has_value();
            if (clock_->now() >= deadline) break;
        }
        if (!ended) process_->detach();
        process_.reset();
        log_line("[Coletor] parado");
    }
    broadcast_.clear();
}

bool CollectorProcess::running() {
    if (!process_) return false;
    // The child's own state from waitpid: any exit code, 259 included, is an exit.
    if (process_->running()) return true;
    int code = process_->exit_code().value_or(0);
    if (code < 0) code = 0;
    process_.reset();
    broadcast_.clear();
    log_line("[Coletor] saiu sozinho (exit " + std::to_string(code) + ")");
    return false;
}

}  // namespace yonu
