#pragma once
// Decisions of the recorder engine that take values and return values, with
// no libobs and no I/O, so that tests can drive them with tables.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace yonu::rec {

struct CommandLine {
    std::string data_path;  // empty: the engine's own folder
    int adapter = 0;        // 0..7
};
CommandLine parse_command_line(const std::vector<std::string>& args);

struct EncoderCaps {
    bool nvenc_tex = false;
    bool nvenc_jim = false;
    bool amf = false;
    bool qsv = false;
    bool x264 = true;
};
nlohmann::json encoder_caps_to_json(const EncoderCaps& caps);

std::string select_video_encoder(const std::string& setting, const EncoderCaps& caps);

struct Size {
    int w = 0;
    int h = 0;
    bool operator==(const Size&) const = default;
};
Size target_resolution(Size base, const std::string& resolution);
int recording_bitrate_kbps(int configured, Size base, int fps);
int clamp_stream_bitrate(int requested);

// Per-encoder settings of a recording and of a stream (bitrate included).
nlohmann::json recording_encoder_settings(const std::string& id, int bitrate);
nlohmann::json recording_x264_fallback_settings(int bitrate);
nlohmann::json stream_encoder_settings(const std::string& id, int bitrate);
nlohmann::json stream_x264_fallback_settings(int bitrate);

const char* track_name(int mix);

// A JSON number (or boolean) read as a 32-bit integer: fractions cut off,
// values beyond the 32-bit range held at its ends; other types throw the JSON
// library's type error.
int read_int32(const nlohmann::json& v);

// One protocol line: compact, keys in byte order, raw UTF-8.
std::string protocol_line(const nlohmann::json& obj);

// The command line as it may appear in the log: the bearer token of any
// member "bearer" replaced by "***", and the secret parts of a "whip_url"
// (user information, query, fragment) hidden.
std::string mask_command_for_log(const std::string& line);
std::string redact_url(const std::string& url);

bool mentions_stream_status(const std::string& line);

// The JSON reader's complaint about `line` as it may appear in the log: the
// reader quotes the token it stopped in, which can be the bearer token or
// the WHIP URL itself, so that quote is left out of lines that carry either.
std::string parse_error_for_log(const std::string& line, const std::string& reader_message);

// Meter summary entry ("jogo=-12.3 dB") and the joined summary.
std::string meter_entry(const std::string& name, float peak_db);
std::string join(const std::vector<std::string>& parts, const std::string& sep);

// Voice-chat target discovery.
struct Processo {
    std::uint32_t pid = 0;
    std::uint32_t ppid = 0;
    std::string name;
};
bool mesmo_nome(const std::string& a, const std::string& b);
bool e_processo_riot(const std::string& name);
std::vector<std::string> split_voice_process_setting(const std::string& setting);
// The filter; `log` receives each of its log lines.
std::vector<std::string> filtrar_alvos(const std::vector<std::string>& names, const std::vector<Processo>& snapshot,
                                       std::vector<std::string>& log);
std::string describe_riot_processes(const std::vector<Processo>& snapshot);

// Screen crop of a screen capture to the game's client rectangle.
struct Crop {
    int left = 0, top = 0, right = 0, bottom = 0;
    bool operator==(const Crop&) const = default;
};
Crop crop_to_window(int left, int top, int right, int bottom, int screen_w, int screen_h);

}  // namespace yonu::rec
