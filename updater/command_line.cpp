#include "updater/command_line.h"

#include <cerrno>
#include <climits>
#include <cwchar>

#include "platform/files.h"
#include "updater/wide_text.h"

namespace yonu {
namespace {

bool is_blank(wchar_t c) { return c == L' ' || c == L'\t'; }

bool has_blank(std::string const& s) { return s.find_first_of(" \t") != std::string::npos; }

// The C library's reading of a decimal integer: leading digits after an
// optional sign; no digit gives 0. Values beyond 32 bits are clamped before
// they become a process id, as the id is an unsigned 32-bit number.
std::uint32_t read_pid(std::wstring const& piece) {
    errno = 0;
    long long v = std::wcstoll(piece.c_str(), nullptr, 10);
    if (v > INT_MAX) v = INT_MAX;
    if (v < INT_MIN) v = INT_MIN;
    return static_cast<std::uint32_t>(static_cast<std::int32_t>(v));
}

}  // namespace

std::wstring GetArgValue(std::wstring const& cmdline, std::wstring const& key) {
    std::size_t const at = cmdline.find(key);
    if (at == std::wstring::npos) return {};
    std::size_t const start = at + key.size();
    if (start < cmdline.size() && cmdline[start] == L'"') {
        std::size_t const close = cmdline.find(L'"', start + 1);
        if (close == std::wstring::npos) return cmdline.substr(start + 1);
        return cmdline.substr(start + 1, close - start - 1);
    }
    std::size_t end = start;
    while (end < cmdline.size() && !is_blank(cmdline[end])) ++end;
    return cmdline.substr(start, end - start);
}

namespace {

void read_wait_pids(std::wstring const& pids, Args& args) {
    std::wstring piece;
    auto flush = [&] {
        if (!piece.empty()) args.waitPids.push_back(read_pid(piece));
        piece.clear();
    };
    for (wchar_t const c : pids) {
        if (c == L',' || is_blank(c))
            flush();
        else
            piece += c;
    }
    flush();
}

}  // namespace

Args ParseArgs(std::wstring const& cmdline) {
    Args args;
    args.silent = cmdline.find(L"--silent") != std::wstring::npos;
    args.installPath = GetArgValue(cmdline, L"--install-path=");
    read_wait_pids(GetArgValue(cmdline, L"--wait-pids="), args);
    return args;
}

Args ParseArgVector(std::vector<std::string> const& argv) {
    Args args;
    bool have_path = false, have_pids = false;
    for (std::string const& arg : argv) {
        if (arg == "--silent") {
            args.silent = true;
        } else if (!have_path && arg.rfind("--install-path=", 0) == 0) {
            args.installPath = Utf8ToWide(arg.substr(15));
            have_path = true;
        } else if (!have_pids && arg.rfind("--wait-pids=", 0) == 0) {
            read_wait_pids(Utf8ToWide(arg.substr(12)), args);
            have_pids = true;
        }
    }
    return args;
}

char const kUpdaterUsage[] =
    "uso: yonu_updater [--apply] [--silent] [--install-path=PASTA] [--wait-pids=PID,...]\n"
    "Instala a versao publicada do Yonu sobre a pasta (a do updater, sem --install-path); o Yonu o inicia sozinho.";

std::string UnknownArgument(std::vector<std::string> const& args) {
    for (std::string const& arg : args) {
        if (arg == "--apply" || arg == "--silent" || arg.rfind("--install-path=", 0) == 0 ||
            arg.rfind("--wait-pids=", 0) == 0)
            continue;
        return arg.empty() ? std::string("\"\"") : arg;
    }
    return {};
}

std::string JoinArguments(std::vector<std::string> const& args) {
    std::string out;
    for (std::string const& arg : args) {
        if (!out.empty()) out += ' ';
        if (!has_blank(arg) || arg.find('"') != std::string::npos) {
            out += arg;
            continue;
        }
        std::size_t const eq = arg.find('=');
        if (arg.rfind("--", 0) == 0 && eq != std::string::npos && !has_blank(arg.substr(0, eq))) {
            out += arg.substr(0, eq + 1) + '"' + arg.substr(eq + 1) + '"';
        } else {
            out += '"' + arg + '"';
        }
    }
    return out;
}

std::wstring GetDirectoryFromPath(std::wstring const& path) {
    std::size_t const sep = path.find_last_of(L"/\\");
    if (sep == std::wstring::npos) return path;
    return path.substr(0, sep);
}

std::wstring DefaultInstallPath() { return GetDirectoryFromPath(Utf8ToWide(platform::executable_path())); }

}  // namespace yonu
