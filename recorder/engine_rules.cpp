#include "recorder/engine_rules.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <set>

#include "platform/json_text.h"

namespace yonu::rec {

using nlohmann::json;

namespace {

int parse_adapter(const std::string& text) {
    // Read like a C decimal conversion: optional blanks and sign, then digits;
    // anything else reads 0. Saturate instead of overflowing.
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    long long value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = std::min<long long>(value * 10 + (text[i] - '0'), 1000);
    }
    if (negative) value = -value;
    return static_cast<int>(std::clamp<long long>(value, 0, 7));
}

}  // namespace

CommandLine parse_command_line(const std::vector<std::string>& args) {
    CommandLine result;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const bool has_value = i + 1 < args.size();
        if (args[i] == "--data-path" && has_value) {
            result.data_path = args[++i];
        } else if (args[i] == "--adapter" && has_value) {
            result.adapter = parse_adapter(args[++i]);
        }
    }
    return result;
}

json encoder_caps_to_json(const EncoderCaps& caps) {
    return json{{"nvenc", caps.nvenc_tex || caps.nvenc_jim},
                {"nvenc_tex", caps.nvenc_tex},
                {"nvenc_jim", caps.nvenc_jim},
                {"amf", caps.amf},
                {"qsv", caps.qsv},
                {"x264", caps.x264}};
}

std::string select_video_encoder(const std::string& setting, const EncoderCaps& caps) {
    if (setting == "x264") return "obs_x264";
    if (setting == "amf" && caps.amf) return "h264_texture_amf";
    if (setting == "qsv" && caps.qsv) return "obs_qsv11_v2";
    if (caps.nvenc_tex) return "obs_nvenc_h264_tex";
    if (caps.nvenc_jim) return "jim_nvenc";
    if (caps.amf) return "h264_texture_amf";
    if (caps.qsv) return "obs_qsv11_v2";
    return "obs_x264";
}

Size target_resolution(Size base, const std::string& resolution) {
    int cap = 0;
    if (resolution == "720p") cap = 720;
    if (resolution == "1080p") cap = 1080;
    Size out;
    if (cap > 0) {
        if (base.w <= 0 || base.h <= 0) {
            out = {cap * 16 / 9, cap};
        } else if (base.h <= cap) {
            out = base;
        } else {
            const long long w = (static_cast<long long>(cap) * base.w + base.h / 2) / base.h;
            out = {static_cast<int>(w), cap};
        }
    } else if (base.w > 0 && base.h > 0) {
        out = base;
    } else {
        out = {base.h * 16 / 9, base.h};
    }
    out.w &= ~1;
    out.h &= ~1;
    return out;
}

int recording_bitrate_kbps(int configured, Size base, int fps) {
    int kbps = 1500;
    if (configured >= 1) {
        kbps = configured;
    } else if (base.w > 0 && base.h > 0 && fps > 0) {
        kbps = static_cast<int>(static_cast<double>(base.w) * base.h * fps * 0.1 / 1000.0);
    }
    return std::clamp(kbps, 1500, 8000);
}

int clamp_stream_bitrate(int requested) { return std::clamp(requested, 1500, 6000); }

json recording_encoder_settings(const std::string& id, int bitrate) {
    json s{{"bitrate", bitrate}};
    if (id == "obs_nvenc_h264_tex") {
        s.update(json{{"preset", "p5"},
                      {"tune", "hq"},
                      {"multipass", "qres"},
                      {"rate_control", "CBR"},
                      {"profile", "high"},
                      {"lookahead", true},
                      {"psycho_aq", true}});
    } else if (id == "jim_nvenc") {
        s.update(json{{"preset", "hq"}, {"profile", "high"}, {"rate_control", "CBR"}});
    } else if (id == "h264_texture_amf") {
        s.update(json{{"preset", "speed"}, {"rate_control", "CBR"}});
    } else if (id == "obs_qsv11_v2") {
        s.update(json{{"target_usage", "speed"}, {"rate_control", "CBR"}});
    } else if (id == "obs_x264") {
        s.update(json{{"preset", "ultrafast"}, {"profile", "high"}, {"rate_control", "CBR"}});
    }
    return s;
}

json recording_x264_fallback_settings(int bitrate) {
    return json{{"bitrate", bitrate}, {"preset", "ultrafast"}, {"profile", "high"}, {"rate_control", "CBR"}};
}

json stream_encoder_settings(const std::string& id, int bitrate) {
    json s{{"bitrate", bitrate}, {"rate_control", "CBR"}, {"keyint_sec", 1}, {"repeat_headers", true}};
    if (id == "obs_nvenc_h264_tex") {
        s.update(json{{"preset", "p4"}, {"tune", "ll"}, {"profile", "high"}, {"bf", 0}, {"lookahead", false}});
    } else if (id == "jim_nvenc") {
        s.update(json{{"preset", "llhq"}, {"tune", "ll"}, {"profile", "high"}, {"bf", 0}, {"lookahead", false}});
    } else if (id == "h264_texture_amf") {
        s.update(json{{"preset", "speed"}, {"bf", 0}});
    } else if (id == "obs_qsv11_v2") {
        s.update(json{{"target_usage", "speed"}, {"bframes", 0}});
    } else if (id == "obs_x264") {
        s.update(json{{"preset", "veryfast"}, {"profile", "high"}, {"tune", "zerolatency"}, {"x264opts", "bframes=0"}});
    }
    return s;
}

json stream_x264_fallback_settings(int bitrate) {
    return json{{"bitrate", bitrate},   {"rate_control", "CBR"}, {"keyint_sec", 1},        {"repeat_headers", true},
                {"preset", "veryfast"}, {"tune", "zerolatency"}, {"x264opts", "bframes=0"}};
}

const char* track_name(int mix) {
    switch (mix) {
        case 0:
            return "Mix";
        case 1:
            return "Jogo";
        case 2:
            return "Microfone";
        case 3:
            return "Voz de aliados";
        case 4:
            return "Coach Yonu";
        default:
            return "Audio";
    }
}

int read_int32(const json& v) {
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_number_unsigned()) {
        return static_cast<int>(std::min<std::uint64_t>(v.get<std::uint64_t>(), INT_MAX));
    }
    if (v.is_number_integer()) {
        return static_cast<int>(std::clamp<std::int64_t>(v.get<std::int64_t>(), INT_MIN, INT_MAX));
    }
    if (v.is_number_float()) {
        const double d = std::trunc(v.get<double>());
        if (std::isnan(d)) return 0;
        return static_cast<int>(std::clamp(d, static_cast<double>(INT_MIN), static_cast<double>(INT_MAX)));
    }
    return v.get<int>();  // throws "type must be number, but is ..."
}

std::string protocol_line(const json& obj) { return obj.dump(-1, ' ', false, json::error_handler_t::replace); }

namespace {

// Masks the string value of every "bearer" member in text that is not valid
// JSON, escapes included, so a malformed line cannot leak the token either.
std::string mask_bearer_text(std::string text) {
    const std::string key = "\"bearer\"";
    std::size_t pos = 0;
    while ((pos = text.find(key, pos)) != std::string::npos) {
        std::size_t i = pos + key.size();
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
        if (i >= text.size() || text[i] != ':') {
            pos = i;
            continue;
        }
        ++i;
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
        if (i >= text.size() || text[i] != '"') {
            pos = i;
            continue;
        }
        const std::size_t open = i++;
        while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
        const std::size_t close = std::min(i, text.size());
        text.replace(open + 1, close - open - 1, "***");
        pos = open + 5;
    }
    return text;
}

}  // namespace

std::string redact_url(const std::string& url) {
    // Endpoints carry their secrets in the user information, the path (stream
    // keys) or the query, so only the origin is shown.
    const std::size_t scheme_end = url.find("://");
    if (scheme_end == std::string::npos) return url.empty() ? url : "***";
    const std::size_t start = scheme_end + 3;
    std::size_t end = url.find_first_of("/?#", start);
    if (end == std::string::npos) end = url.size();
    std::string authority = url.substr(start, end - start);
    const std::size_t at = authority.rfind('@');
    if (at != std::string::npos) authority = "***@" + authority.substr(at + 1);
    std::string out = url.substr(0, start) + authority;
    if (end < url.size()) out += "/***";
    return out;
}

std::string mask_command_for_log(const std::string& line) {
    json parsed = yonu::platform::parse_json_or_discarded(line);
    if (parsed.is_discarded() || !parsed.is_object()) return mask_bearer_text(line);
    auto bearer = parsed.find("bearer");
    if (bearer != parsed.end() && bearer->is_string() && !bearer->get_ref<const std::string&>().empty()) {
        *bearer = "***";
    }
    auto url = parsed.find("whip_url");
    if (url != parsed.end() && url->is_string()) *url = redact_url(url->get<std::string>());
    return protocol_line(parsed);
}

bool mentions_stream_status(const std::string& line) { return line.find("\"stream_status\"") != std::string::npos; }

std::string parse_error_for_log(const std::string& line, const std::string& reader_message) {
    if (line.find("bearer") == std::string::npos && line.find("whip_url") == std::string::npos) return reader_message;
    const std::size_t quote = reader_message.find("; last read: ");
    return quote == std::string::npos ? reader_message : reader_message.substr(0, quote);
}

std::string meter_entry(const std::string& name, float peak_db) {
    char buf[64];
    if (peak_db <= -190.0f) {
        std::snprintf(buf, sizeof buf, "%s=sem dados", name.c_str());
    } else if (peak_db <= -60.0f) {
        std::snprintf(buf, sizeof buf, "%s=silêncio (%.0f dB)", name.c_str(), peak_db);
    } else {
        std::snprintf(buf, sizeof buf, "%s=%.1f dB", name.c_str(), peak_db);
    }
    return buf;
}

std::string join(const std::vector<std::string>& parts, const std::string& sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

bool mesmo_nome(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

bool e_processo_riot(const std::string& name) {
    if (mesmo_nome(name, "League of Legends.exe")) return false;
    for (const char* word : {"League", "Riot", "Vivox", "vivox"}) {
        if (name.find(word) != std::string::npos) return true;
    }
    return false;
}

std::vector<std::string> split_voice_process_setting(const std::string& setting) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= setting.size()) {
        std::size_t comma = setting.find(',', start);
        if (comma == std::string::npos) comma = setting.size();
        std::string piece = setting.substr(start, comma - start);
        const std::size_t b = piece.find_first_not_of(" \t");
        const std::size_t e = piece.find_last_not_of(" \t");
        if (b != std::string::npos) out.push_back(piece.substr(b, e - b + 1));
        start = comma + 1;
    }
    return out;
}

namespace {

const Processo* find_pid(const std::vector<Processo>& snapshot, std::uint32_t pid) {
    for (const auto& p : snapshot) {
        if (p.pid == pid) return &p;
    }
    return nullptr;
}

// Walks at most 24 parents up from `start`; true when one of them is in `ids`.
bool has_ancestor_in(std::uint32_t start, const std::set<std::uint32_t>& ids, const std::vector<Processo>& snapshot) {
    std::uint32_t current = start;
    for (int step = 0; step < 24; ++step) {
        const Processo* p = find_pid(snapshot, current);
        if (!p || p->ppid == 0) return false;
        if (ids.count(p->ppid)) return true;
        current = p->ppid;
    }
    return false;
}

}  // namespace

std::vector<std::string> filtrar_alvos(const std::vector<std::string>& names, const std::vector<Processo>& snapshot,
                                       std::vector<std::string>& log) {
    struct Candidato {
        std::string name;
        std::vector<std::uint32_t> pids;
        bool contains_game = false;
    };
    std::vector<std::uint32_t> game_pids;
    for (const auto& p : snapshot) {
        if (mesmo_nome(p.name, "League of Legends.exe")) game_pids.push_back(p.pid);
    }
    std::vector<Candidato> candidates;
    for (const auto& name : names) {
        Candidato c{name, {}, false};
        for (const auto& p : snapshot) {
            if (mesmo_nome(p.name, name)) c.pids.push_back(p.pid);
        }
        const std::set<std::uint32_t> ids(c.pids.begin(), c.pids.end());
        for (std::uint32_t g : game_pids) {
            if (g != 0 && has_ancestor_in(g, ids, snapshot)) c.contains_game = true;
        }
        candidates.push_back(std::move(c));
    }

    std::vector<const Candidato*> kept;
    const bool some_clean =
        std::any_of(candidates.begin(), candidates.end(), [](const Candidato& c) { return !c.contains_game; });
    for (const auto& c : candidates) {
        if (some_clean && c.contains_game) {
            log.push_back("Voz: " + c.name + " descartado (a árvore dele contém o jogo)");
        } else {
            kept.push_back(&c);
        }
    }
    if (!some_clean) {
        log.push_back("Voz: todo alvo disponível contém o processo do jogo; o som do jogo pode entrar duas vezes");
    }

    std::vector<std::string> result;
    for (const Candidato* c : kept) {
        std::set<std::uint32_t> others;
        for (const Candidato* o : kept) {
            if (o != c) others.insert(o->pids.begin(), o->pids.end());
        }
        bool included = false;
        for (std::uint32_t pid : c->pids) {
            if (pid != 0 && has_ancestor_in(pid, others, snapshot)) included = true;
        }
        if (included) {
            log.push_back("Voz: " + c->name + " descartado (já vem junto de outro alvo)");
        } else {
            result.push_back(c->name);
        }
    }
    if (result.size() > 3) result.resize(3);
    return result;
}

std::string describe_riot_processes(const std::vector<Processo>& snapshot) {
    std::vector<std::string> entries;
    for (const auto& p : snapshot) {
        if (!e_processo_riot(p.name) && p.name != "League of Legends.exe") continue;
        const Processo* parent = find_pid(snapshot, p.ppid);
        entries.push_back(p.name + "(" + std::to_string(p.pid) + " pai=" + (parent ? parent->name : "?") + ")");
    }
    return entries.empty() ? "nenhum" : join(entries, " · ");
}

Crop crop_to_window(int left, int top, int right, int bottom, int screen_w, int screen_h) {
    Crop c{left, top, screen_w - right, screen_h - bottom};
    c.left = std::max(c.left, 0);
    c.top = std::max(c.top, 0);
    c.right = std::max(c.right, 0);
    c.bottom = std::max(c.bottom, 0);
    return c;
}

}  // namespace yonu::rec
