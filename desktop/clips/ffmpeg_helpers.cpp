#include "desktop/clips/ffmpeg_helpers.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <system_error>

#include "desktop/clips/clip_generator.h"
#include "desktop/util/debug_log.h"
#include "desktop/util/paths.h"
#include "desktop/util/strings.h"

namespace yonu {

bool parse_out_time_ms(const std::string& line, int64_t& out_ms) {
    static const std::string kKey = "out_time=";
    if (line.size() <= 8 || line.compare(0, kKey.size(), kKey) != 0) return false;
    int h = 0, m = 0, s = 0, frac = 0;
    const int n = std::sscanf(line.c_str() + kKey.size(), "%d:%d:%d.%d", &h, &m, &s, &frac);
    if (n < 3 || h < 0 || m < 0 || s < 0) return false;
    out_ms = (static_cast<int64_t>(h) * 3600 + static_cast<int64_t>(m) * 60 + s) * 1000 + frac / 1000;
    return true;
}

void log_tail(const std::string& label, const std::string& log_path) {
    std::string text;
    if (!read_file(log_path, text) || text.empty()) return;
    if (text.size() > 1500) text.erase(0, text.size() - 1500);
    dbg_log((label + " ffmpeg log tail: " + text).c_str());
}

std::string fmt_seconds(double seconds) { return format_fixed(seconds, 3); }

bool parse_probe_dimensions(const std::string& text, int32_t& width, int32_t& height) {
    const size_t video = text.find("Video:");
    if (video == std::string::npos) return false;
    auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
    for (size_t x = text.find('x', video); x != std::string::npos; x = text.find('x', x + 1)) {
        if (text.size() - x - 1 < 2) break;  // needs two characters after it
        size_t b = x;
        while (b > video && is_digit(text[b - 1])) --b;
        size_t e = x + 1;
        while (e < text.size() && is_digit(text[e])) ++e;
        if (x - b < 2 || e - (x + 1) < 2) continue;
        long long w = 0, h = 0;
        try {
            w = std::stoll(text.substr(b, x - b));
            h = std::stoll(text.substr(x + 1, e - x - 1));
        } catch (...) {
            return false;
        }
        if (w <= 0 || h <= 0 || w > INT32_MAX || h > INT32_MAX) return false;
        width = static_cast<int32_t>(w);
        height = static_cast<int32_t>(h);
        return true;
    }
    return false;
}

bool probe_dimensions(const std::string& ffmpeg_path, const std::string& video_path, const std::string& log_path,
                      int32_t& width, int32_t& height) {
    ClipGenerator::run_ffmpeg(ffmpeg_path, {"-hide_banner", "-i", video_path, "-frames:v", "1", "-f", "null", "-"},
                              log_path, 30000, nullptr);
    std::string text;
    const bool read = read_file(log_path, text);
    remove_quiet(log_path);
    if (!read || text.empty()) return false;
    return parse_probe_dimensions(text, width, height);
}

std::optional<std::string> build_concat_list(const std::vector<std::string>& part_paths) {
    std::string list;
    for (const auto& part : part_paths) {
        const std::string name = upath(wpath(part).filename());
        if (name.find_first_of("\r\n") != std::string::npos) return std::nullopt;
        list += "file '";
        for (char c : name) {
            if (c == '\'') {
                list += "'\\''";
            } else {
                list += c;
            }
        }
        list += "'\n";
    }
    return list;
}

bool concat_copy(const std::string& ffmpeg_path, const std::vector<std::string>& part_paths,
                 const std::string& out_path, const std::string& format, const std::string& list_path,
                 const std::string& log_path) {
    if (part_paths.empty()) return false;
    const auto list = build_concat_list(part_paths);
    if (!list) {
        dbg_log(("[Montage] concat list refused (line break in a part name): " + list_path).c_str());
        return false;
    }
    {
        std::ofstream f(wpath(list_path), std::ios::binary | std::ios::trunc);
        if (!f) {
            dbg_log(("[Montage] concat list ofstream failed: " + list_path).c_str());
            return false;
        }
        f << *list;
    }
    return ClipGenerator::run_ffmpeg(
        ffmpeg_path, {"-f", "concat", "-safe", "0", "-i", list_path, "-c", "copy", "-f", format, "-y", out_path},
        log_path, 300000, nullptr);
}

void append_vp9_opus_args(std::vector<std::string>& a, bool realtime) {
    a.insert(a.end(), {"-c:v", "libvpx-vp9", "-b:v", "2000k", "-minrate", "1500k", "-maxrate", "2500k"});
    if (realtime) {
        a.insert(a.end(),
                 {"-deadline", "realtime", "-cpu-used", "8", "-row-mt", "1", "-tile-columns", "2", "-threads", "8"});
    } else {
        a.insert(a.end(), {"-cpu-used", "5", "-row-mt", "1", "-tile-columns", "2", "-frame-parallel", "1",
                           "-auto-alt-ref", "1", "-lag-in-frames", "16"});
    }
    a.insert(a.end(), {"-c:a", "libopus", "-b:a", "128k", "-ac", "2"});
}

void remove_quiet(const std::string& path) {
    if (path.empty()) return;
    std::error_code ec;
    std::filesystem::remove(wpath(path), ec);
}

std::filesystem::path wpath(const std::string& utf8) { return std::filesystem::path(utf8); }

std::string upath(const std::filesystem::path& p) { return p.string(); }

std::string ffmpeg_command_line(const std::string& ffmpeg_path, const std::vector<std::string>& args,
                                bool with_progress) {
    std::string line = "\"" + ffmpeg_path + "\" -nostdin";
    if (with_progress) line += " -nostats -progress pipe:1";
    for (const auto& a : args) {
        line += ' ';
        if (!a.empty() && a.find_first_of(" :") != std::string::npos) {
            line += '"' + a + '"';
        } else {
            line += a;
        }
    }
    return line;
}

void LineSplitter::feed(const char* data, size_t n, const std::function<void(const std::string&)>& on_line) {
    buf_.append(data, n);
    size_t start = 0;
    for (size_t lf = buf_.find('\n'); lf != std::string::npos; lf = buf_.find('\n', start)) {
        size_t end = lf;
        if (end > start && buf_[end - 1] == '\r') --end;
        on_line(buf_.substr(start, end - start));
        start = lf + 1;
    }
    buf_.erase(0, start);
}

}  // namespace yonu
