#pragma once
// Helpers shared by the clip and montage cutters. Internal to the clips
// library: other subsystems go through ClipGenerator.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace yonu {

// "out_time=HH:MM:SS.ffffff" -> milliseconds. Other progress keys
// (out_time_ms=, out_time_us=) and negative fields do not match.
bool parse_out_time_ms(const std::string& line, int64_t& out_ms);

// One debug-log line with the last 1500 bytes of an FFmpeg log.
void log_tail(const std::string& label, const std::string& log_path);

// "%.3f": every time FFmpeg receives is written in seconds with three decimals.
std::string fmt_seconds(double seconds);

// Finds "<w>x<h>" after the first "Video:" of FFmpeg's stream dump; an "x"
// with fewer than two digits on a side (a hex codec tag) is skipped.
bool parse_probe_dimensions(const std::string& log_text, int32_t& width, int32_t& height);

bool probe_dimensions(const std::string& ffmpeg_path, const std::string& video_path, const std::string& log_path,
                      int32_t& width, int32_t& height);

// The concat demuxer's list for parts lying beside the list file: one
// "file '<name>'" line per part, single quotes written as '\''. No value
// when a name holds a line break, which would smuggle a directive into the
// list.
std::optional<std::string> build_concat_list(const std::vector<std::string>& part_paths);

bool concat_copy(const std::string& ffmpeg_path, const std::vector<std::string>& part_paths,
                 const std::string& out_path, const std::string& format, const std::string& list_path,
                 const std::string& log_path);

// VP9 + Opus: realtime profile for montage segments, quality for clips.
void append_vp9_opus_args(std::vector<std::string>& args, bool realtime);

void remove_quiet(const std::string& path);
std::filesystem::path wpath(const std::string& utf8);
std::string upath(const std::filesystem::path& p);

// The command line as it is logged: each argument holding a blank or a
// colon in double quotes. Only for the log; FFmpeg itself gets the vector.
std::string ffmpeg_command_line(const std::string& ffmpeg_path, const std::vector<std::string>& args,
                                bool with_progress);

// Cuts a byte stream into lines (LF ends a line, a CR before it is dropped)
// and hands each complete line on. A trailing piece without LF waits.
class LineSplitter {
public:
    void feed(const char* data, size_t n, const std::function<void(const std::string&)>& on_line);
    void clear() { buf_.clear(); }

private:
    std::string buf_;
};

}  // namespace yonu
