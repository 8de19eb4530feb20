#include "desktop/util/debug_log.h"

#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/files.h"
#include "platform/log_file.h"

namespace yonu {
namespace {

// Made on first use, so that code running before main (a static
// initialiser) can log, and never destroyed, so that a detached worker may
// still log while the process's statics are being destroyed at exit.
std::mutex& path_mutex() {
    static auto* m = new std::mutex;
    return *m;
}
std::string& test_path() {
    static auto* s = new std::string;
    return *s;
}

std::string const& default_path() {
    // Determined once per process; the executable does not move meanwhile.
    static std::string const& s_path = *new std::string([] {
        char const* env = std::getenv("YONU_DEBUG_LOG");
        if (env && *env) return std::string(env);
        // The user's state folder, not the install folder, which an
        // installed program cannot write.
        std::string const dir = platform::yonu_state_dir();
        if (dir.empty() || !platform::make_dirs(dir, 0700)) return std::string();
        return dir + "/yonu-debug.log";
    }());
    return s_path;
}

bool is_value_end(char c) {
    switch (c) {
        case '&':
        case '#':
        case ' ':
        case '\t':
        case '\r':
        case '\n':
        case '"':
        case '\'':
        case '<':
        case '>':
        case ')':
        case ',':
        case ';':
            return true;
        default:
            return false;
    }
}

bool name_at(std::string const& text, std::size_t at, char const* name) {
    std::size_t const n = std::strlen(name);
    if (text.size() < at + n + 1 || text[at + n] != '=') return false;
    for (std::size_t i = 0; i < n; ++i) {
        char c = text[at + i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != name[i]) return false;
    }
    return true;
}

}  // namespace

std::string mask_url_secrets(std::string text) {
    static char const* const names[] = {"t", "token", "access_token", "refresh_token", "id_token", "yonu-frames"};
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '?' && text[i] != '&' && text[i] != '#') continue;
        for (char const* name : names) {
            if (!name_at(text, i + 1, name)) continue;
            std::size_t const start = i + 1 + std::strlen(name) + 1;
            std::size_t end = start;
            while (end < text.size() && !is_value_end(text[end])) ++end;
            if (end > start) text.replace(start, end - start, "***");
            i = start - 1;
            break;
        }
    }
    return text;
}

std::string escape_log_text(std::string const& text) {
    std::string out;
    out.reserve(text.size());
    char buf[8];
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto const c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
            out += "\\u0085";
            ++i;
        } else if (c == 0xe2 && i + 2 < text.size()) {
            auto const b1 = static_cast<unsigned char>(text[i + 1]);
            auto const b2 = static_cast<unsigned char>(text[i + 2]);
            // U+2028-202E are E2 80 A8..AE; U+2066-2069 are E2 81 A6..A9.
            if ((b1 == 0x80 && b2 >= 0xa8 && b2 <= 0xae) || (b1 == 0x81 && b2 >= 0xa6 && b2 <= 0xa9)) {
                std::snprintf(buf, sizeof buf, "\\u%04X", 0x2000 + ((b1 & 0x3f) << 6) + (b2 & 0x3f));
                out += buf;
                i += 2;
            } else {
                out += static_cast<char>(c);
            }
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string debug_log_path() {
    {
        std::lock_guard<std::mutex> lock(path_mutex());
        if (!test_path().empty()) return test_path();
    }
    return default_path();
}

platform::LogFile& debug_log_file() {
    // Never destroyed, as the path above.
    static auto* file = new platform::LogFile();
    return *file;
}

void set_debug_log_path_for_tests(std::string const& path) {
    std::lock_guard<std::mutex> lock(path_mutex());
    test_path() = path;
}

}  // namespace yonu

void dbg_log(char const* message) { dbg_log_from({}, message); }

void dbg_log_from(std::string_view source, char const* message) {
    std::string path = yonu::debug_log_path();
    if (path.empty()) return;
    std::string line = "[PID " + std::to_string(::getpid()) + "] ";
    // URLs that pages and requests put into the log keep their secrets out,
    // and outside text stays on its own line.
    if (message) line += yonu::escape_log_text(yonu::mask_url_secrets(message));
    // Line feeds alone, as every tool on this system reads a text file.
    yonu::debug_log_file().append_to(path, line, "\n", source);
}
