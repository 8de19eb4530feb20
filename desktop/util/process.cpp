#include "desktop/util/process.h"

#include <cwctype>
#include <optional>

#include "desktop/util/strings.h"
#include "platform/process.h"
#include "platform/wine_path.h"

namespace yonu {
namespace {

std::wstring lower(std::wstring s) {
    for (auto& c : s) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    return s;
}

std::vector<ProcessInfo> named(std::optional<std::vector<platform::ProcessEntry>> const& listing,
                               std::wstring const& exe_name) {
    std::vector<ProcessInfo> out;
    if (!listing) return out;
    std::wstring const wanted = lower(exe_name);
    for (auto const& entry : *listing) {
        std::wstring name = utf8_to_wide(entry.exe_name);
        if (lower(name) == wanted) out.push_back(ProcessInfo{entry.pid, std::move(name)});
    }
    return out;
}

}  // namespace

bool is_process_running(std::wstring const& exe_name) { return !find_processes_by_name(exe_name).empty(); }

bool is_own_process_running(std::wstring const& exe_name) { return !find_own_processes_by_name(exe_name).empty(); }

std::vector<ProcessInfo> find_processes_by_name(std::wstring const& exe_name) {
    return named(platform::list_processes(), exe_name);
}

std::vector<ProcessInfo> find_own_processes_by_name(std::wstring const& exe_name) {
    return named(platform::list_own_processes(), exe_name);
}

bool terminate_process(std::uint32_t pid, std::wstring const& exe_name) {
    return platform::terminate_own_process(pid, wide_to_utf8(exe_name));
}

std::vector<std::uint32_t> terminate_processes_by_name(std::wstring const& exe_name) {
    std::vector<std::uint32_t> ended;
    for (auto const& p : find_processes_by_name(exe_name))
        if (terminate_process(p.pid, exe_name)) ended.push_back(p.pid);
    return ended;
}

std::wstring get_process_image_path(std::uint32_t pid) {
    std::string image = platform::process_image_path(pid);
    auto slash = image.find_last_of('/');
    if (!image.empty() && platform::is_wine_loader(image.substr(slash == std::string::npos ? 0 : slash + 1))) {
        auto r = platform::read_command_line(pid);
        if (r.status == platform::CommandLineStatus::Ok && !r.args.empty()) {
            std::string mapped = platform::wine_unix_path(static_cast<int>(pid), r.args[0]);
            if (!mapped.empty()) image = std::move(mapped);
        }
    }
    return utf8_to_wide(image);
}

std::wstring get_process_command_line_ex(std::uint32_t pid, CommandLineError* error) {
    if (error) *error = CommandLineError::None;
    auto r = platform::read_command_line(pid);
    CommandLineError e = CommandLineError::None;
    switch (r.status) {
        case platform::CommandLineStatus::Ok:
            break;
        case platform::CommandLineStatus::NoSuchProcess:
        case platform::CommandLineStatus::AccessDenied:
            e = CommandLineError::OpenFailed;
            break;
        case platform::CommandLineStatus::ReadFailed:
            e = CommandLineError::ReadFailed;
            break;
        case platform::CommandLineStatus::Empty:
            e = CommandLineError::Empty;
            break;
    }
    std::wstring text = e == CommandLineError::None ? utf8_to_wide(r.command_line) : std::wstring();
    if (text.empty() && e == CommandLineError::None) e = CommandLineError::Empty;
    if (error) *error = e;
    return text;
}

std::wstring get_process_command_line(std::uint32_t pid) { return get_process_command_line_ex(pid, nullptr); }

std::wstring extract_command_arg(std::wstring const& command_line, std::wstring const& key) {
    auto pos = command_line.find(key);
    if (pos == std::wstring::npos) return {};
    auto start = pos + key.size();
    auto end = command_line.find_first_of(L" \t\"", start);
    if (end == std::wstring::npos) end = command_line.size();
    return command_line.substr(start, end - start);
}

platform::WindowId find_window_by_title(std::wstring const& title) {
    auto display = platform::current_display();
    if (!display) return 0;
    for (auto window : display->top_level_windows()) {
        std::string text = display->window_title(window);
        if (text.empty()) continue;
        std::wstring wide = utf8_to_wide(text);
        if (wide.size() > 511) wide.resize(511);  // the part of a title that is compared
        if (wide.find(title) == std::wstring::npos) continue;
        if (!display->is_visible(window)) continue;
        return window;
    }
    return 0;
}

}  // namespace yonu
