#include "desktop/recording/recording_store.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <system_error>

#include "desktop/util/debug_log.h"
#include "desktop/util/paths.h"

namespace yonu {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

void log_line(std::string const& text) { dbg_log(text.c_str()); }

std::string upath(fs::path const& p) { return p.string(); }
fs::path wpath(std::string const& s) { return fs::path(s); }

bool is_dir(fs::path const& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

bool exists_file(fs::path const& p) {
    std::error_code ec;
    auto st = fs::status(p, ec);
    return !ec && fs::exists(st) && !fs::is_directory(st);
}

std::int64_t size_of(fs::path const& p) {
    std::error_code ec;
    auto n = fs::file_size(p, ec);
    return ec ? 0 : static_cast<std::int64_t>(n);
}

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Any JSON number, a fraction cut toward zero; values beyond the 64-bit range
// stop at its ends instead of overflowing.
bool json_int64(json const& v, std::int64_t& out) {
    if (v.is_number_integer() && !v.is_number_unsigned()) {
        out = v.get<std::int64_t>();
        return true;
    }
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        out = u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                  ? std::numeric_limits<std::int64_t>::max()
                  : static_cast<std::int64_t>(u);
        return true;
    }
    if (v.is_number_float()) {
        double d = std::trunc(v.get<double>());
        if (std::isnan(d)) return false;
        if (d >= 9.2233720368547758e18)
            out = std::numeric_limits<std::int64_t>::max();
        else if (d <= -9.2233720368547758e18)
            out = std::numeric_limits<std::int64_t>::min();
        else
            out = static_cast<std::int64_t>(d);
        return true;
    }
    return false;
}

void take_int(json const& doc, char const* key, std::int64_t& member) {
    auto it = doc.find(key);
    if (it != doc.end()) json_int64(*it, member);
}

void take_str(json const& doc, char const* key, std::string& member) {
    auto it = doc.find(key);
    if (it != doc.end() && it->is_string()) member = it->get<std::string>();
}

// A companion named by a sidecar must sit beside its video: a name that
// climbs out of the folder would let a sidecar aim a deletion anywhere.
bool plain_file_name(std::string const& name) {
    if (name.empty() || name == "." || name == "..") return false;
    return name.find('/') == std::string::npos && name.find('\\') == std::string::npos;
}

void sort_newest_first(std::vector<LocalRecording>& v) {
    std::stable_sort(v.begin(), v.end(),
                     [](LocalRecording const& a, LocalRecording const& b) { return a.recordedAtMs > b.recordedAtMs; });
}

void remove_quiet(fs::path const& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

// The game number of a match id: the text after the first "_" as a signed
// decimal (leading blanks and a sign allowed, trailing text ignored); 0 when
// there is none or it is out of range.
std::int64_t game_number_of(std::string const& match_id) {
    auto us = match_id.find('_');
    if (us == std::string::npos) return 0;
    std::string rest = match_id.substr(us + 1);
    char const* begin = rest.c_str();
    char* end = nullptr;
    errno = 0;
    long long v = std::strtoll(begin, &end, 10);
    if (end == begin || errno == ERANGE) return 0;
    return v;
}

}  // namespace

namespace recording_store_detail {

std::string sidecar_path_for(std::string const& video_path) {
    auto dot = video_path.rfind('.');
    if (dot != std::string::npos && video_path.size() >= 5 && dot >= video_path.size() - 5)
        return video_path.substr(0, dot) + ".json";
    return video_path + ".json";
}

std::int64_t file_mtime_ms(std::string const& path) {
    std::error_code ec;
    auto t = fs::last_write_time(wpath(path), ec);
    if (ec) return 0;
    auto sys = std::chrono::file_clock::to_sys(t);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(sys.time_since_epoch()).count();
    return ms > 0 ? ms : 0;
}

std::int64_t dir_size_bytes(std::string const& path) {
    fs::path root = wpath(path);
    if (!is_dir(root)) return 0;
    std::int64_t total = 0;
    std::error_code ec;
    fs::recursive_directory_iterator it(
        root, fs::directory_options::follow_directory_symlink | fs::directory_options::skip_permission_denied, ec);
    // A step that fails part way ends the count with what was summed so far.
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code fec;
        if (it->is_regular_file(fec)) total += size_of(it->path());
    }
    return total;
}

void scan_dir(std::string const& folder, std::string const& kind, std::vector<LocalRecording>& out) {
    if (folder.empty()) return;
    fs::path dir = wpath(folder);
    if (!is_dir(dir)) return;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        fs::path p = it->path();
        if (is_dir(p)) continue;
        std::string ext = lower(upath(p.extension()));
        if (ext != ".mp4" && ext != ".webm") continue;

        LocalRecording r;
        r.kind = kind;
        r.path = upath(p);
        r.sizeBytes = size_of(p);

        std::string sidecar = sidecar_path_for(r.path);
        std::string text;
        if (read_file(sidecar, text)) {
            json doc;
            bool parsed = false;
            try {
                doc = json::parse(text);
                parsed = true;
            } catch (json::exception const& e) {
                // Syntax, and numbers no double holds ("-111e11112").
                log_line(std::string("[Store] sidecar parse error: ") + e.what());
            }
            if (parsed) {
                r.sidecarPath = sidecar;
                if (doc.is_object()) {
                    take_str(doc, "kind", r.kind);
                    take_str(doc, "title", r.title);
                    take_int(doc, "parentGameId", r.parentGameId);
                    take_int(doc, "anchorOffsetMs", r.anchorOffsetMs);
                    take_int(doc, "startMs", r.startMs);
                    take_int(doc, "endMs", r.endMs);
                    take_int(doc, "gameId", r.gameId);
                    take_str(doc, "platformId", r.platformId);
                    take_str(doc, "matchId", r.matchId);
                    take_str(doc, "gameName", r.gameName);
                    take_str(doc, "tagLine", r.tagLine);
                    take_str(doc, "puuid", r.puuid);
                    take_str(doc, "championName", r.championName);
                    take_int(doc, "recordedAtMs", r.recordedAtMs);
                    take_int(doc, "durationMs", r.durationMs);
                    auto th = doc.find("thumbFile");
                    if (th != doc.end() && th->is_string() && plain_file_name(th->get<std::string>()))
                        r.thumbPath = upath(dir / th->get<std::string>());
                }
                r.sizeBytes += static_cast<std::int64_t>(text.size());
            }
        }

        if (r.matchId.empty() && r.gameId > 0) {
            if (r.platformId.empty()) r.platformId = "BR1";
            r.matchId = r.platformId + "_" + std::to_string(r.gameId);
        }
        if (!r.gameName.empty()) r.riotId = r.tagLine.empty() ? r.gameName : r.gameName + "#" + r.tagLine;
        if (r.recordedAtMs == 0) r.recordedAtMs = file_mtime_ms(r.path);

        if (r.thumbPath.empty() || !exists_file(wpath(r.thumbPath))) {
            fs::path jpg = p;
            jpg.replace_extension(".jpg");
            r.thumbPath = exists_file(jpg) ? upath(jpg) : std::string();
        }
        if (!r.thumbPath.empty()) r.sizeBytes += size_of(wpath(r.thumbPath));
        out.push_back(std::move(r));
    }
}

bool remove_recording_files(LocalRecording const& e) {
    bool removed = false;
    if (!e.path.empty()) {
        std::error_code ec;
        removed = fs::remove(wpath(e.path), ec) && !ec;
    }
    if (!e.sidecarPath.empty()) remove_quiet(wpath(e.sidecarPath));
    if (!e.thumbPath.empty()) remove_quiet(wpath(e.thumbPath));
    return removed;
}

}  // namespace recording_store_detail

using namespace recording_store_detail;

RecordingStore::RecordingStore(std::string dir, std::shared_ptr<platform::Clock> clock)
    : dir_(std::move(dir)), clock_(clock ? std::move(clock) : platform::real_clock()) {}

std::string RecordingStore::dir() const {
    std::lock_guard<std::mutex> lock(dir_mutex_);
    return dir_;
}

void RecordingStore::set_dir(std::string dir) {
    std::lock_guard<std::mutex> lock(dir_mutex_);
    dir_ = std::move(dir);
}

std::string RecordingStore::clips_dir() const {
    std::string d = dir();
    if (d.empty()) return {};
    return upath(wpath(d) / "clips");
}

std::vector<LocalRecording> RecordingStore::list() const {
    std::string d = dir();
    std::vector<LocalRecording> out;
    scan_dir(d, "match", out);
    if (!d.empty()) scan_dir(upath(wpath(d) / "clips"), "clip", out);
    sort_newest_first(out);
    return out;
}

std::vector<LocalRecording> RecordingStore::list_clips() const {
    std::vector<LocalRecording> out;
    scan_dir(clips_dir(), "clip", out);
    sort_newest_first(out);
    return out;
}

std::int64_t RecordingStore::storage_usage_bytes() const {
    std::int64_t total = 0;
    for (auto const& r : list()) total += r.sizeBytes;
    return total;
}

std::string RecordingStore::write_sidecar(std::string const& video_path, std::int64_t game_id,
                                          std::string const& platform_id, std::string const& game_name,
                                          std::string const& tag_line, std::string const& puuid,
                                          std::string const& champion_name, std::int64_t recorded_at_ms,
                                          std::int64_t duration_ms, json const& events) {
    json doc = json::object();
    doc["version"] = 1;
    doc["gameId"] = game_id;
    doc["platformId"] = platform_id;
    doc["matchId"] =
        (game_id >= 1 && !platform_id.empty()) ? platform_id + "_" + std::to_string(game_id) : std::string();
    doc["gameName"] = game_name;
    doc["tagLine"] = tag_line;
    doc["puuid"] = puuid;
    doc["championName"] = champion_name;
    doc["recordedAtMs"] = recorded_at_ms;
    doc["durationMs"] = duration_ms;
    doc["videoFile"] = upath(wpath(video_path).filename());
    doc["events"] = events.is_null() ? json::array() : events;

    std::string sidecar = sidecar_path_for(video_path);
    // A name with broken UTF-8 must not cost the recording its sidecar: such
    // bytes are written as U+FFFD instead of failing the whole write.
    std::string text = doc.dump(2, ' ', false, json::error_handler_t::replace);
    std::string const tmp = sidecar + ".tmp";
    {
        std::ofstream out(wpath(tmp), std::ios::binary | std::ios::trunc);
        if (!out) {
            log_line("[Store] write_sidecar: ofstream failed " + tmp);
            return {};
        }
        out << text;
    }
    std::error_code ec;
    fs::rename(wpath(tmp), wpath(sidecar), ec);
    if (ec) {
        log_line("[Store] write_sidecar: rename failed " + sidecar);
        remove_quiet(wpath(tmp));
        return {};
    }
    log_line("[Store] sidecar written " + sidecar);
    return sidecar;
}

LocalRecording RecordingStore::find_by_match_id(std::string const& match_id) const {
    std::int64_t number = game_number_of(match_id);
    LocalRecording best;
    bool have = false;
    for (auto& e : list()) {
        if (e.kind == "clip") continue;
        bool candidate = (!e.matchId.empty() && e.matchId == match_id) || (number >= 1 && number == e.gameId);
        if (!candidate) continue;
        if (!have || e.durationMs > best.durationMs) {
            best = e;
            have = true;
        }
    }
    return best;
}

LocalRecording RecordingStore::find_match_by_game_id(std::int64_t game_id) const {
    if (game_id <= 0) return {};
    std::vector<LocalRecording> entries;
    scan_dir(dir(), "match", entries);
    LocalRecording best;
    bool have = false;
    for (auto& e : entries) {
        if (e.gameId != game_id) continue;
        if (!have || e.durationMs > best.durationMs) {
            best = e;
            have = true;
        }
    }
    return best;
}

bool RecordingStore::delete_by_game_id(std::int64_t game_id) {
    if (game_id <= 0) return false;
    for (auto const& e : list()) {
        if (e.kind == "clip" || e.gameId != game_id) continue;
        if (!remove_recording_files(e)) {
            log_line("[Store] delete failed " + e.path);
            return false;
        }
        log_line("[Store] deleted match " + e.path);
        return true;
    }
    return false;
}

bool RecordingStore::delete_clip(std::string const& path) {
    if (path.empty()) return false;
    for (auto const& e : list_clips()) {
        if (e.path != path) continue;
        if (!remove_recording_files(e)) {
            log_line("[Store] delete failed " + e.path);
            return false;
        }
        log_line("[Store] deleted clip " + e.path);
        return true;
    }
    return false;
}

int RecordingStore::enforce_quota(std::int64_t limit_bytes, std::string const& protected_path) {
    std::set<std::string> set;
    if (!protected_path.empty()) set.insert(protected_path);
    return enforce_quota(limit_bytes, set);
}

namespace {

// The recordings folder may be one the user also keeps videos of their own
// in: the quota counts and deletes only what this program wrote, a video
// named the way it names recordings, clips and montages, or one with its
// sidecar beside it.
bool written_by_us(LocalRecording const& e) {
    if (!e.sidecarPath.empty()) return true;
    std::string const name = upath(wpath(e.path).filename());
    for (char const* prefix : {"yonu_", "clip_", "montage_"}) {
        if (name.rfind(prefix, 0) == 0) return true;
    }
    return false;
}

}  // namespace

int RecordingStore::enforce_quota(std::int64_t limit_bytes, std::set<std::string> const& protected_paths) {
    if (limit_bytes < 0) return 0;
    auto entries = list();
    std::erase_if(entries, [](LocalRecording const& e) { return !written_by_us(e); });
    std::stable_sort(entries.begin(), entries.end(),
                     [](LocalRecording const& a, LocalRecording const& b) { return a.recordedAtMs < b.recordedAtMs; });
    std::int64_t usage = 0;
    for (auto const& e : entries) usage += e.sizeBytes;
    int removed = 0;
    if (usage <= limit_bytes) return 0;

    for (auto const& e : entries) {
        if (usage <= limit_bytes) break;
        if (protected_paths.count(e.path)) continue;
        // Only a recording whose video really went away counts and frees its
        // bytes; one that could not be removed still occupies the disk.
        if (!remove_recording_files(e)) {
            log_line("[Store] enforce_quota could not remove " + e.path);
            continue;
        }
        usage -= e.sizeBytes;
        ++removed;
        log_line("[Store] enforce_quota removed " + e.path);
    }

    return removed;
}

}  // namespace yonu
