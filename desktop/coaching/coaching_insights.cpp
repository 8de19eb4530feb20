// Insight replies (meta settings, dedup, voice resolution, the hand-over to
// the page and the voice player), the coach audio cache and its downloads,
// the preferred voice and the voice player's context test.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "desktop/coaching/coaching_service.h"
#include "desktop/util/debug_log.h"
#include "desktop/util/paths.h"
#include "platform/audio/audio_backend.h"
#include "platform/files.h"
#include "platform/http.h"

namespace yonu {
namespace {

using json = nlohmann::json;

void log_line(std::string const& line) { dbg_log(line.c_str()); }

std::string cache_index_key(std::string const& voice, std::string const& ref) {
    return (voice.empty() ? std::string("default") : voice) + "/" + ref;
}

// The cache keeps at most this much; the oldest lines go first.
constexpr std::uintmax_t kAudioCacheMaxBytes = std::uintmax_t{64} << 20;

// Outside text in a log line stays on its line.
std::string printable(std::string const& text) {
    std::string out;
    for (char c : text.substr(0, 200)) out.push_back(static_cast<unsigned char>(c) < 0x20 ? '?' : c);
    return out;
}

// Reads of the reply's loosely typed keys: a missing key gives the default,
// a key of another type throws (the worker logs it and the reply stops).
json const* find_key(json const& obj, char const* key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

std::string text_or(json const& obj, char const* key, std::string fallback = {}) {
    json const* v = find_key(obj, key);
    return v ? v->get<std::string>() : std::move(fallback);
}

double number_or(json const& obj, char const* key, double fallback) {
    json const* v = find_key(obj, key);
    if (!v) return fallback;
    if (!v->is_number()) throw std::invalid_argument(std::string("campo nao numerico: ") + key);
    return v->get<double>();
}

// Whole numbers kept in range (a huge or fractional value never overflows).
template <typename Int>
Int clamp_to(double v) {
    constexpr double lo = static_cast<double>(std::numeric_limits<Int>::min());
    constexpr double hi = static_cast<double>(std::numeric_limits<Int>::max());
    if (v <= lo) return std::numeric_limits<Int>::min();
    if (v >= hi) return std::numeric_limits<Int>::max();
    return static_cast<Int>(v);
}

int64_t int64_or(json const& obj, char const* key, int64_t fallback) {
    json const* v = find_key(obj, key);
    if (!v) return fallback;
    if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<int64_t>();
    if (!v->is_number()) throw std::invalid_argument(std::string("campo nao numerico: ") + key);
    return clamp_to<int64_t>(v->get<double>());
}

int32_t int32_or(json const& obj, char const* key, int32_t fallback) {
    return clamp_to<int32_t>(static_cast<double>(int64_or(obj, key, fallback)));
}

bool starts_with(std::string const& s, char const* prefix) { return s.rfind(prefix, 0) == 0; }

bool voiced(CoachingInsight const& in) {
    if (in.segments.empty()) return false;
    for (auto const& seg : in.segments)
        if (seg.path.empty()) return false;
    return true;
}

}  // namespace

bool is_safe_cache_name(std::string const& name) {
    if (name.empty() || name.size() > 128 || name[0] == '.') return false;
    for (char c : name) {
        bool const ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

// ---- Coach audio cache ---------------------------------------------------------------

namespace {

// A file name the cache writes in a voice's folder: "<ref>.mp3", and the
// temporaries a write cut short leaves beside it: "<ref>.mp3.part" from
// earlier versions, "<ref>.mp3.tmp-<letters, digits and dashes>" now.
bool is_cache_file_name(std::string const& name) {
    // The last ".mp3" ends the ref: a ref may itself hold ".mp3".
    std::string::size_type const last = name.rfind(".mp3");
    if (last == std::string::npos) return false;
    std::string const ref = name.substr(0, last);
    std::string const rest = name.substr(last + 4);
    if (!is_safe_cache_name(ref)) return false;
    if (rest.empty() || rest == ".part") return true;
    if (rest.rfind(".tmp-", 0) != 0 || rest.size() == 5 || rest.size() > 5 + 32) return false;
    return std::all_of(rest.begin() + 5, rest.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    });
}

}  // namespace

int remove_old_audio_cache(std::string const& old_dir, std::string const& new_dir) {
    namespace fs = std::filesystem;
    std::error_code ec;
    if (old_dir.empty() || new_dir.empty()) return 0;
    if (!fs::is_directory(fs::symlink_status(fs::path(old_dir), ec)) || !fs::is_directory(fs::path(new_dir), ec))
        return 0;
    // The same folder, or one inside the other, is the cache in use.
    fs::path const old_path = fs::weakly_canonical(fs::path(old_dir), ec);
    if (ec) return 0;
    fs::path const new_path = fs::weakly_canonical(fs::path(new_dir), ec);
    if (ec) return 0;
    auto const inside = [](fs::path const& a, fs::path const& b) {
        auto const [end_a, end_b] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
        return end_b == b.end() || end_a == a.end();
    };
    if (inside(old_path, new_path)) return 0;

    int removed = 0;
    bool kept = false;
    std::vector<fs::path> voices;
    for (fs::directory_iterator it(old_path, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code e;
        if (fs::is_directory(it->symlink_status(e)) && is_safe_cache_name(it->path().filename().string()))
            voices.push_back(it->path());
        else
            kept = true;
    }
    if (ec) return 0;
    for (fs::path const& voice : voices) {
        std::error_code list_ec;
        for (fs::directory_iterator it(voice, list_ec), end; !list_ec && it != end; it.increment(list_ec)) {
            std::error_code e;
            if (!fs::is_regular_file(it->symlink_status(e)) || !is_cache_file_name(it->path().filename().string())) {
                kept = true;
                continue;
            }
            if (fs::remove(it->path(), e))
                ++removed;
            else
                kept = true;
        }
        std::error_code e;
        if (list_ec || !fs::remove(voice, e)) kept = true;  // a folder still holding something stays
    }
    std::error_code e;
    if (kept || !fs::remove(old_path, e)) {
        log_line("[Coaching] audio: cache antigo da pasta de dados mantido em parte (" + std::to_string(removed) +
                 " arquivos removidos; o resto nao foi escrito pelo programa): " + printable(old_path.string()));
    } else {
        log_line("[Coaching] audio: cache antigo da pasta de dados removido (" + std::to_string(removed) +
                 " arquivos): " + printable(old_path.string()));
    }
    return removed;
}

std::string CoachingService::audio_cache_path(std::string const& voice_id, std::string const& ref) const {
    std::string const v = voice_id.empty() ? std::string("default") : voice_id;
    if (audio_cache_dir.empty() || !is_safe_cache_name(v) || !is_safe_cache_name(ref)) return {};
    return audio_cache_dir + "/" + v + "/" + ref + ".mp3";
}

bool CoachingService::audio_cache_has(std::string const& voice_id, std::string const& ref) const {
    if (audio_cache_path(voice_id, ref).empty()) return false;
    std::string const key = cache_index_key(voice_id, ref);
    std::lock_guard<std::mutex> lock(audio_index_mutex);
    return audio_index.count(key) != 0;
}

bool CoachingService::download_audio_to_cache(std::string const& voice_id, std::string const& ref,
                                              std::string const& url) {
    std::string const path = audio_cache_path(voice_id, ref);
    if (path.empty()) {
        log_line("[Coaching] audio: sem pasta de cache ou nome recusado (voice='" + printable(voice_id) + "' ref='" +
                 printable(ref) + "')");
        return false;
    }
    platform::UrlParts parts;
    if (!platform::split_url(url, parts) || !parts.https) {
        log_line("[Coaching] audio: download recusado, url sem https (ref=" + ref + ")");
        return false;
    }
    HttpClient client;
    client.set_max_body_bytes(options_.max_body_bytes);
    HttpResponse r = client.get(url);
    if (!r.ok || r.status != 200 || r.body.empty()) return false;
    // The coach's voice lines are MP3: a playlist, a page or anything else
    // the service might send is refused before it is cached.
    if (!platform::looks_like_mp3(r.body)) {
        log_line("[Coaching] audio: resposta não é MP3, descartada (ref=" + printable(ref) + ")");
        return false;
    }

    std::string const folder = path.substr(0, path.find_last_of('/'));
    ensure_dir(folder);
    // Written aside and renamed, so a cut-short write never leaves a ".mp3"
    // that the index would trust for good.
    if (platform::write_replace(path, r.body, 0644) != platform::AtomicWriteResult::Ok) return false;
    {
        std::lock_guard<std::mutex> lock(audio_index_mutex);
        audio_index.insert(cache_index_key(voice_id, ref));
    }
    prune_audio_cache(path);
    return true;
}

void CoachingService::prune_audio_cache(std::string const& keep) {
    if (audio_cache_dir.empty()) return;
    namespace fs = std::filesystem;
    struct Entry {
        fs::file_time_type when;
        std::uintmax_t size;
        fs::path path;
    };
    std::vector<Entry> entries;
    std::uintmax_t total = 0;
    std::error_code ec;
    fs::recursive_directory_iterator it(fs::path(audio_cache_dir), fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code e;
        if (!it->is_regular_file(e) || it->path().extension() != ".mp3") continue;
        Entry entry{it->last_write_time(e), it->file_size(e), it->path()};
        if (e) continue;
        total += entry.size;
        entries.push_back(std::move(entry));
    }
    if (total <= kAudioCacheMaxBytes) return;
    std::sort(entries.begin(), entries.end(), [](Entry const& a, Entry const& b) { return a.when < b.when; });
    for (auto const& entry : entries) {
        if (total <= kAudioCacheMaxBytes) break;
        if (entry.path == fs::path(keep)) continue;
        std::error_code e;
        if (!fs::remove(entry.path, e)) continue;
        total -= entry.size;
        std::string const name = entry.path.stem().string();
        std::lock_guard<std::mutex> lock(audio_index_mutex);
        audio_index.erase(cache_index_key(entry.path.parent_path().filename().string(), name));
    }
}

void CoachingService::load_audio_cache_index() {
    if (audio_cache_dir.empty()) return;
    ensure_dir(audio_cache_dir);
    namespace fs = std::filesystem;
    std::lock_guard<std::mutex> lock(audio_index_mutex);
    audio_index.clear();
    std::error_code ec;
    fs::recursive_directory_iterator it(fs::path(audio_cache_dir), fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code type_ec;
        if (!it->is_regular_file(type_ec)) continue;
        std::string const name = it->path().filename().string();
        if (name.size() <= 4 || name.compare(name.size() - 4, 4, ".mp3") != 0) continue;
        std::string const folder = it->path().parent_path().filename().string();
        audio_index.insert(cache_index_key(folder, name.substr(0, name.size() - 4)));
    }
}

void CoachingService::set_audio_cache_dir(std::string const& dir) {
    audio_cache_dir = dir;
    ensure_dir(dir);
    load_audio_cache_index();
}

void CoachingService::set_voice(std::string const& new_voice) {
    std::string line;
    {
        std::lock_guard<std::mutex> lock(identity_mutex);
        line = "[Coaching] set_voice: '" + voice + "' -> '" + new_voice + "'";
        voice = new_voice;
    }
    log_line(line);
}

// ---- Insight replies -------------------------------------------------------------------

void CoachingService::on_insight_batch(json const& reply, std::string const& kind) {
    if (!reply.is_object() || !reply.contains("insights")) return;
    json const& items = reply.at("insights");
    // Iterating any other value would walk an object's members or a lone
    // value as if they were the insights.
    if (!items.is_array()) return;
    if (mode.load() == 0) {
        bool wanted = false;
        for (auto const& el : items) {
            std::string const key = text_or(el, "dedupKey");
            if (starts_with(key, "post_game:") || starts_with(key, "home_greet:")) {
                wanted = true;
                break;
            }
        }
        if (!wanted) return;
    }
    auto const now = std::chrono::duration_cast<std::chrono::milliseconds>(clock->now().time_since_epoch()).count();

    std::vector<CoachingInsight> batch;
    for (auto const& el : items) {
        if (!el.is_object()) throw std::invalid_argument("insight nao e objeto");
        CoachingInsight in;
        in.id = text_or(el, "id");
        in.text = text_or(el, "text");
        in.priority = int32_or(el, "priority", 0);
        in.cooldownSec = int32_or(el, "cooldownSec", 0);
        in.dedupKey = text_or(el, "dedupKey");
        in.expiresAtMs = int64_or(el, "expiresAtMs", 0);
        if (json const* ui = find_key(el, "ui")) in.ui = *ui;
        in.kind = kind;
        in.deathsAtCreation = self_death_count.load();

        if (json const* meta = find_key(el, "meta"); meta && meta->is_object()) {
            if (json const* bench = find_key(*meta, "firstItemBenchSec"); bench && bench->is_number()) {
                std::lock_guard<std::mutex> lock(identity_mutex);
                first_item_bench_sec = bench->get<double>();
            }
            auto window = [&](char const* key, double& from, double& to, char const* fmt) {
                json const* w = find_key(*meta, key);
                if (!w || !w->is_object()) return;
                double const f = number_or(*w, "fromSec", 0.0);
                double const t = number_or(*w, "toSec", 0.0);
                {
                    std::lock_guard<std::mutex> lock(identity_mutex);
                    from = f;
                    to = t;
                }
                char line[160];
                std::snprintf(line, sizeof line, fmt, f, t);
                dbg_log(line);
            };
            window("laneKillWindowSec", lane_kill_window_from, lane_kill_window_to,
                   "[Coaching] lane kill window from server: %.0f-%.0fs");
            window("gankWindowSec", gank_window_from, gank_window_to, "[Coaching] gank window from server: %.0f-%.0fs");
        }

        if (!in.dedupKey.empty() && in.cooldownSec > 0) {
            bool skip = false;
            {
                std::lock_guard<std::mutex> lock(dedup_mutex);
                auto it = insight_dedup.find(in.dedupKey);
                if (it != insight_dedup.end() && now < it->second) {
                    skip = true;
                } else {
                    insight_dedup[in.dedupKey] = now + static_cast<int64_t>(in.cooldownSec) * 1000;
                }
            }
            if (skip) {
                log_line("[Coaching] dedup-skip key=" + printable(in.dedupKey.substr(0, 80)) + " text='" +
                         printable(in.text.substr(0, 80)) + "'");
                continue;
            }
        }

        if (json const* audio = find_key(el, "audio")) {
            if (!audio->is_object()) throw std::invalid_argument("audio nao e objeto");
            std::string const voice_id = text_or(*audio, "voiceId");
            in.audioRef = text_or(*audio, "ref");
            in.audioDurationMs = int32_or(*audio, "durationMs", 0);
            json const* segs = find_key(*audio, "segments");
            if (segs && segs->is_array()) {
                for (auto const& s : *segs) {
                    if (!s.is_object()) throw std::invalid_argument("segmento nao e objeto");
                    CoachingAudioSegment seg;
                    seg.ref = text_or(s, "ref");
                    seg.durationMs = int32_or(s, "durationMs", 0);
                    std::string const url = text_or(s, "url");
                    if (seg.ref.empty()) continue;
                    try {
                        if (audio_cache_has(voice_id, seg.ref) ||
                            (!url.empty() && download_audio_to_cache(voice_id, seg.ref, url))) {
                            seg.path = audio_cache_path(voice_id, seg.ref);
                        }
                    } catch (std::exception const& e) {
                        log_line("[Coaching] audio seg ref=" + seg.ref + " falhou: " + e.what());
                    }
                    in.segments.push_back(std::move(seg));
                }
                if (!in.segments.empty()) in.audioPath = in.segments.front().path;
            } else if (!in.audioRef.empty()) {
                std::string const url = text_or(*audio, "url");
                try {
                    if (audio_cache_has(voice_id, in.audioRef) ||
                        (!url.empty() && download_audio_to_cache(voice_id, in.audioRef, url))) {
                        in.audioPath = audio_cache_path(voice_id, in.audioRef);
                        in.segments.push_back({in.audioRef, in.audioPath, in.audioDurationMs});
                    }
                } catch (std::exception const& e) {
                    log_line("[Coaching] audio ref=" + in.audioRef + " falhou: " + e.what());
                }
            }
        }
        batch.push_back(std::move(in));
    }

    InsightCallback insight_cb;
    NativeAudioCallback audio_cb;
    {
        std::lock_guard<std::mutex> lock(callbacks_mutex);
        insight_cb = on_insight;
        audio_cb = on_native_audio;
    }
    if (insight_cb) insight_cb(batch);
    if (audio_cb) {
        for (auto const& in : batch)
            if (voiced(in)) audio_cb(in);
    }
    for (auto const& in : batch) {
        // The service's texts reach the log cut short: an insight of a
        // megabyte would otherwise go into it whole, every time.
        log_line("[Coaching] insight id=" + printable(in.id.substr(0, 80)) + " prio=" + std::to_string(in.priority) +
                 " segs=" + std::to_string(in.segments.size()) + (voiced(in) ? ": " : " (no audio): ") +
                 printable(in.text.substr(0, 80)));
    }
}

bool CoachingService::insight_context_valid(std::string const& kind, int deaths_at_creation) const {
    static std::set<std::string> const kContextKinds = {
        "RECALL_SUGGESTION",
        "ESCAPE",
        "GANK_WARNING",
        "JUNGLE_SPOTTED",
        "ENEMY_JUNGLER_GANK_IMMINENT",
        "MAP_DARK",
        "LANE_KILL_IMMINENT",
        "TRADE_FAVORABLE",
        "LEVEL_LEAD",
        "LEVEL_LEAD_FIRST_6",
        "GOLD_LEAD_BIG",
        "ENEMY_LEVEL6_SOON",
        "ENEMY_DEATH",
        "WARD_TICK",
        "MINIMAP_TICK",
        "CS_CHECK",
        "TRINKET_SWAP",
    };
    if (kContextKinds.count(kind) == 0) return true;
    if (self_dead.load() || self_death_count.load() != deaths_at_creation) return false;
    if (kind == "RECALL_SUGGESTION" || kind == "TRADE_FAVORABLE") {
        int64_t const last = self_last_damage_ms.load();
        if (last > 0) return now_ms() - last > 3999;
    }
    return true;
}

}  // namespace yonu
