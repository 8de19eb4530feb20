#include "desktop/recording/recording_store.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string_view>
#include <system_error>

#include "desktop/clips/clip_generator.h"
#include "desktop/util/debug_log.h"
#include "desktop/util/paths.h"
#include "platform/child_process.h"
#include "platform/files.h"
#include "platform/json_text.h"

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

// A folder itself, not a link to one.
bool is_real_dir(fs::path const& p) {
    std::error_code ec;
    return fs::symlink_status(p, ec).type() == fs::file_type::directory;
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

// A sidecar may only name, as companions, the files this program gives the
// video it sits beside: its thumbnail "<stem>.jpg" and its stems
// "<stem>_<slug>.mp3" (a slug of a-z, 0-9, "-" and "_"). Anything else it
// names is the user's, is not counted and is never deleted with the entry.
bool is_our_thumb_name(std::string const& name, std::string const& stem) { return name == stem + ".jpg"; }

bool is_our_stem_name(std::string const& name, std::string const& stem) {
    std::string const head = stem + "_";
    std::string const tail = ".mp3";
    if (name.size() <= head.size() + tail.size() || name.compare(0, head.size(), head) != 0 ||
        name.compare(name.size() - tail.size(), tail.size(), tail) != 0)
        return false;
    for (std::size_t i = head.size(); i < name.size() - tail.size(); ++i) {
        char const c = name[i];
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) return false;
    }
    return true;
}

std::int64_t now_unix_ms(platform::Clock& clock) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock.system_now().time_since_epoch()).count();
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
    // A link in the folder's place is not followed either: what it points
    // to is not ours to count.
    if (!is_real_dir(root)) return 0;
    std::int64_t total = 0;
    std::error_code ec;
    // Links to folders are not entered: one pointing back up would make the
    // walk endless, and what they point to is not ours to count. The walk
    // also stops after a fixed number of entries and depth, since the page
    // waits for this answer.
    constexpr std::size_t kMaxEntries = 200000;
    constexpr int kMaxDepth = 32;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
    std::size_t seen = 0;
    // A step that fails part way ends the count with what was summed so far.
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (++seen > kMaxEntries) {
            log_line("[Store] dir_size_bytes: too many entries, count cut short under " + path);
            break;
        }
        if (it.depth() >= kMaxDepth) it.disable_recursion_pending();
        std::error_code fec;
        if (it->is_symlink(fec)) continue;
        if (it->is_regular_file(fec)) total += size_of(it->path());
    }
    return total;
}

std::vector<std::string> const& clip_working_suffixes() {
    static std::vector<std::string> const k = {".webm.part", ".part.jpg", ".keys.bgra", ".probe.log", ".ffmpeg.log"};
    return k;
}

bool is_leftover_name(std::string const& name, bool in_clips) {
    auto const ends_with = [&](std::string_view tail) {
        return name.size() > tail.size() && name.compare(name.size() - tail.size(), tail.size(), tail) == 0;
    };
    if (in_clips) {
        auto const& suffixes = clip_working_suffixes();
        return std::any_of(suffixes.begin(), suffixes.end(), ends_with);
    }
    std::string_view const head = "_merge_";
    if (name.compare(0, head.size(), head) != 0) return false;
    std::size_t const dot = name.rfind('.');
    if (dot == std::string::npos || dot <= head.size()) return false;
    std::string const ext = name.substr(dot);
    if (ext != ".log" && ext != ".txt") return false;
    for (std::size_t i = head.size(); i < dot; ++i) {
        if (name[i] < '0' || name[i] > '9') return false;
    }
    return true;
}

bool is_working_folder_name(std::string const& name) {
    std::string_view const tail = "_tmp";
    if (name.size() <= tail.size() || name.compare(name.size() - tail.size(), tail.size(), tail) != 0) return false;
    return clip_file_name_is_ours(name.substr(0, name.size() - tail.size()) + ".webm");
}

bool library_folder_present(std::string const& dir) {
    if (dir.empty()) return false;
    std::error_code ec;
    if (!fs::is_directory(wpath(dir), ec)) return false;
    return fs::symlink_status(wpath(dir) / kLibraryMarkName, ec).type() == fs::file_type::regular;
}

bool mark_library_folder(std::string const& dir) {
    if (dir.empty()) return false;
    if (library_folder_present(dir)) return true;
    std::error_code ec;
    if (!fs::is_directory(wpath(dir), ec)) return false;
    return platform::write_direct(upath(wpath(dir) / kLibraryMarkName),
                                  "Pasta de gravacoes do Yonu. Este arquivo diz que o disco dela esta montado.\n",
                                  0644);
}

void scan_dir(std::string const& folder, std::string const& kind, std::vector<LocalRecording>& out,
              bool stems_and_scratch) {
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
                doc = yonu::platform::parse_json(text);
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
                    std::string const stem = upath(p.stem());
                    auto th = doc.find("thumbFile");
                    if (th != doc.end() && th->is_string() && plain_file_name(th->get<std::string>()) &&
                        is_our_thumb_name(th->get<std::string>(), stem))
                        r.thumbPath = upath(dir / th->get<std::string>());
                    auto st = doc.find("stemFiles");
                    if (stems_and_scratch && st != doc.end() && st->is_array()) {
                        for (auto const& s : *st) {
                            if (!s.is_string() || !plain_file_name(s.get<std::string>()) ||
                                !is_our_stem_name(s.get<std::string>(), stem))
                                continue;
                            fs::path sp = dir / s.get<std::string>();
                            if (exists_file(sp)) r.stemFiles.push_back(upath(sp));
                        }
                    }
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
        for (auto const& s : r.stemFiles) r.sizeBytes += size_of(wpath(s));

        fs::path work = dir / (upath(p.stem()) + "_tmp");
        if (stems_and_scratch && is_real_dir(work)) {
            r.tmpDir = upath(work);
            r.sizeBytes += dir_size_bytes(r.tmpDir);
        }
        out.push_back(std::move(r));
    }
}

namespace {

// `count` decimal digits at `pos` (any number of them, at least one, when
// `count` is 0); advances `pos` past them.
bool take_digits(std::string const& s, std::size_t& pos, std::size_t count) {
    std::size_t const start = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9' && (count == 0 || pos - start < count)) ++pos;
    return count == 0 ? pos > start : pos - start == count;
}

bool take_text(std::string const& s, std::size_t& pos, std::string_view text) {
    if (s.compare(pos, text.size(), text) != 0) return false;
    pos += text.size();
    return true;
}

// A number as "%lld" prints it.
bool take_lld(std::string const& s, std::size_t& pos) {
    if (pos < s.size() && s[pos] == '-') ++pos;
    return take_digits(s, pos, 0);
}

}  // namespace

bool match_file_name_is_ours(std::string const& name) {
    std::size_t pos = 0;
    if (!take_text(name, pos, "yonu_") || !take_digits(name, pos, 8) || !take_text(name, pos, "_") ||
        !take_digits(name, pos, 6))
        return false;
    if (std::size_t n = pos; take_text(name, n, "_") && take_digits(name, n, 0)) pos = n;
    if (std::size_t m = pos; take_text(name, m, "_merged")) pos = m;
    return take_text(name, pos, ".mp4") && pos == name.size();
}

bool clip_file_name_is_ours(std::string const& name) {
    std::size_t pos = 0;
    if (!take_text(name, pos, "clip_") && !take_text(name, pos, "montage_")) return false;
    if (!take_lld(name, pos) || !take_text(name, pos, "_") || !take_lld(name, pos)) return false;
    // The "_<n>" a cut adds when its name was taken.
    if (std::size_t n = pos; take_text(name, n, "_") && take_digits(name, n, 0)) pos = n;
    std::string_view const rest(name.data() + pos, name.size() - pos);
    return rest == ".webm" || rest == ".recut.mp4";
}

bool sidecar_is_ours(std::string const& sidecar_text, std::string const& video_file_name) {
    json doc;
    try {
        doc = yonu::platform::parse_json(sidecar_text);
    } catch (json::exception const&) {
        return false;
    }
    if (!doc.is_object()) return false;
    auto const version = doc.find("version");
    auto const video = doc.find("videoFile");
    return version != doc.end() && version->is_number() && video != doc.end() && video->is_string() &&
           video->get<std::string>() == video_file_name;
}

bool remove_recording_files(LocalRecording const& e) {
    bool removed = false;
    if (!e.path.empty()) {
        std::error_code ec;
        removed = fs::remove(wpath(e.path), ec) && !ec;
    }
    if (!e.sidecarPath.empty()) remove_quiet(wpath(e.sidecarPath));
    if (!e.thumbPath.empty()) remove_quiet(wpath(e.thumbPath));
    for (auto const& s : e.stemFiles) remove_quiet(wpath(s));
    if (!e.tmpDir.empty()) {
        std::error_code ec;
        fs::remove_all(wpath(e.tmpDir), ec);
    }
    return removed;
}

std::string merge_event_key(json const& ev) {
    std::string name;
    auto n = ev.find("EventName");
    if (n != ev.end() && n->is_string()) {
        name = n->get<std::string>();
    } else {
        n = ev.find("eventName");
        if (n != ev.end() && n->is_string()) name = n->get<std::string>();
    }
    double t = 0;
    auto tt = ev.find("EventTime");
    if (tt != ev.end() && tt->is_number()) {
        t = tt->get<double>();
    } else {
        tt = ev.find("eventTime");
        if (tt != ev.end() && tt->is_number()) t = tt->get<double>();
    }
    char buf[64];
    std::snprintf(buf, sizeof buf, "%f", t);
    return name + "@" + buf;
}

long long merge_thumbnail_ms(std::int64_t total_ms) {
    long long at = static_cast<long long>(static_cast<double>(total_ms) * 0.15);
    return std::clamp<long long>(at, 8000, 90000);
}

std::string concat_list_line(std::string const& file_name) {
    std::string quoted;
    for (char c : file_name) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return "file '" + quoted + "'\n";
}

RecordingStore::MediaFacts parse_probe_json(std::string const& text) {
    RecordingStore::MediaFacts facts;
    json doc;
    try {
        doc = yonu::platform::parse_json(text);
    } catch (json::exception const&) {
        return facts;
    }
    if (!doc.is_object()) return facts;
    auto const format = doc.find("format");
    if (format == doc.end() || !format->is_object()) return facts;
    auto const duration = format->find("duration");
    if (duration == format->end()) return facts;
    double seconds = -1;
    if (duration->is_string()) {
        std::string const d = duration->get<std::string>();
        char* end = nullptr;
        seconds = std::strtod(d.c_str(), &end);
        if (end == d.c_str()) return facts;
    } else if (duration->is_number()) {
        seconds = duration->get<double>();
    }
    if (!(seconds >= 0 && seconds < 1e9)) return facts;
    facts.durationMs = std::llround(seconds * 1000.0);
    if (auto const streams = doc.find("streams"); streams != doc.end() && streams->is_array()) {
        for (auto const& st : *streams) {
            if (!st.is_object()) continue;
            auto const type = st.find("codec_type");
            if (type == st.end() || !type->is_string()) continue;
            if (*type == "video") ++facts.videoStreams;
            if (*type == "audio") ++facts.audioStreams;
        }
    }
    facts.ok = true;
    return facts;
}

std::string ffprobe_beside(std::string const& ffmpeg_path) {
    if (ffmpeg_path.empty()) return {};
    fs::path const given = wpath(ffmpeg_path);
    std::string const name = lower(upath(given.extension())) == ".exe" ? "ffprobe.exe" : "ffprobe";
    fs::path const near = given.parent_path() / name;
    if (exists_file(near)) return upath(near);
    std::error_code ec;
    fs::path const real = fs::canonical(given, ec);
    if (!ec && exists_file(real.parent_path() / name)) return upath(real.parent_path() / name);
    return {};
}

RecordingStore::MediaFacts probe_media(std::string const& ffmpeg_path, std::string const& video_path) {
    std::string const ffprobe = ffprobe_beside(ffmpeg_path);
    if (ffprobe.empty()) {
        log_line("[Store] ffprobe nao encontrado ao lado de " + ffmpeg_path);
        return {};
    }
    platform::ChildProcess child;
    platform::SpawnOptions opts;
    opts.argv = {ffprobe, "-v",   "error",   "-show_entries", "format=duration:stream=codec_type",
                 "-of",   "json", video_path};
    opts.stdin_mode = platform::StreamMode::Null;
    opts.stdout_mode = platform::StreamMode::Pipe;
    opts.stderr_mode = platform::StreamMode::Null;
    if (!child.start(opts)) return {};
    std::string text;
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (text.size() < (1u << 20) && std::chrono::steady_clock::now() < deadline) {
        if (child.read_stdout(text, std::chrono::milliseconds(500)) == platform::PipeRead::Eof) break;
    }
    auto const code = child.wait_for(std::chrono::seconds(5));
    if (!code) {
        child.kill();
        child.wait();
        return {};
    }
    if (*code != 0) return {};
    return parse_probe_json(text);
}

}  // namespace recording_store_detail

using namespace recording_store_detail;

RecordingStore::RecordingStore(std::string dir, std::shared_ptr<platform::Clock> clock)
    : RecordingStore(std::move(dir), std::move(clock), Options{}) {}

RecordingStore::RecordingStore(std::string dir, std::shared_ptr<platform::Clock> clock, Options options)
    : dir_(std::move(dir)), clock_(clock ? std::move(clock) : platform::real_clock()), options_(options) {
    tools_.run_ffmpeg = [](std::string const& ffmpeg, std::vector<std::string> const& args, std::string const& log_path,
                           std::uint32_t timeout_ms) {
        return ClipGenerator::run_ffmpeg(ffmpeg, args, log_path, timeout_ms, nullptr);
    };
    tools_.extract_thumbnail = [](std::string const& ffmpeg, std::string const& video, std::string const& jpg,
                                  long long at_ms) {
        return ClipGenerator::extract_thumbnail(ffmpeg, video, jpg, at_ms);
    };
    tools_.probe = &probe_media;
}

std::string RecordingStore::dir() const {
    std::lock_guard<std::mutex> lock(dir_mutex_);
    return dir_;
}

void RecordingStore::set_dir(std::string dir) {
    std::lock_guard<std::mutex> lock(dir_mutex_);
    dir_ = std::move(dir);
}

void RecordingStore::set_stand_in_dir(std::string dir) {
    std::lock_guard<std::mutex> lock(dir_mutex_);
    stand_in_dir_ = std::move(dir);
}

std::string RecordingStore::stand_in_dir() const {
    std::lock_guard<std::mutex> lock(dir_mutex_);
    return stand_in_dir_;
}

std::vector<std::string> RecordingStore::library_dirs() const {
    std::string main;
    std::string stand_in;
    {
        std::lock_guard<std::mutex> lock(dir_mutex_);
        main = dir_;
        stand_in = stand_in_dir_;
    }
    std::vector<std::string> out;
    if (!main.empty()) out.push_back(main);
    if (stand_in.empty() || stand_in == main) return out;
    // The same folder under another name (a link) is listed once.
    std::error_code ec;
    if (!main.empty() && fs::equivalent(wpath(main), wpath(stand_in), ec)) return out;
    out.push_back(stand_in);
    return out;
}

void RecordingStore::set_merge_tools(MergeTools tools) {
    if (tools.run_ffmpeg) tools_.run_ffmpeg = std::move(tools.run_ffmpeg);
    if (tools.extract_thumbnail) tools_.extract_thumbnail = std::move(tools.extract_thumbnail);
    if (tools.probe) tools_.probe = std::move(tools.probe);
}

std::string RecordingStore::clips_dir() const {
    std::string d = dir();
    if (d.empty()) return {};
    return upath(wpath(d) / "clips");
}

std::string RecordingStore::tmp_dir() const {
    std::string c = clips_dir();
    if (c.empty() || !options_.stems_and_scratch) return {};
    fs::path const scratch = wpath(c) / "_tmp";
    // Only a folder of ours, or none yet: a link (or anything else) in its
    // place may lead to the user's files, which are never sized, written or
    // cleared as scratch.
    std::error_code ec;
    auto const type = fs::symlink_status(scratch, ec).type();
    if (type != fs::file_type::directory && type != fs::file_type::not_found) return {};
    return upath(scratch);
}

std::vector<LocalRecording> RecordingStore::list() const {
    std::vector<LocalRecording> out;
    for (auto const& d : library_dirs()) {
        scan_dir(d, "match", out, options_.stems_and_scratch);
        scan_dir(upath(wpath(d) / "clips"), "clip", out, options_.stems_and_scratch);
    }
    sort_newest_first(out);
    return out;
}

std::vector<LocalRecording> RecordingStore::list_clips() const {
    std::vector<LocalRecording> out;
    for (auto const& d : library_dirs()) scan_dir(upath(wpath(d) / "clips"), "clip", out, options_.stems_and_scratch);
    sort_newest_first(out);
    return out;
}

bool RecordingStore::written_by_us(LocalRecording const& e) const {
    if (e.path.empty()) return false;
    fs::path const video = wpath(e.path);
    std::string const name = upath(video.filename());
    std::string text;
    if (!e.sidecarPath.empty() && read_file(e.sidecarPath, text) && sidecar_is_ours(text, name)) return true;
    fs::path const parent = video.parent_path().lexically_normal();
    for (auto const& folder : library_dirs()) {
        fs::path root = wpath(folder).lexically_normal();
        if (!root.has_filename()) root = root.parent_path();
        if (parent == root) return match_file_name_is_ours(name);
        if (parent == (root / "clips").lexically_normal()) return clip_file_name_is_ours(name);
    }
    return false;
}

std::int64_t RecordingStore::storage_usage_bytes() const {
    std::int64_t total = 0;
    for (auto const& r : list()) total += r.sizeBytes;
    return total + dir_size_bytes(tmp_dir()) + leftover_bytes();
}

std::string RecordingStore::write_sidecar(std::string const& video_path, std::int64_t game_id,
                                          std::string const& platform_id, std::string const& game_name,
                                          std::string const& tag_line, std::string const& puuid,
                                          std::string const& champion_name, std::int64_t recorded_at_ms,
                                          std::int64_t duration_ms, json const& events, json const& audio_tracks,
                                          json const& input_keys, json const& input_key_defs) {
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
    if (options_.sidecar_tracks_and_keys && audio_tracks.is_array() && !audio_tracks.empty())
        doc["audioTracks"] = audio_tracks;
    if (options_.sidecar_tracks_and_keys && input_keys.is_array() && !input_keys.empty()) {
        doc["inputKeys"] = input_keys;
        if (input_key_defs.is_object()) doc["inputKeyDefs"] = input_key_defs;
    }

    std::string sidecar = sidecar_path_for(video_path);
    // A name with broken UTF-8 must not cost the recording its sidecar: such
    // bytes are written as U+FFFD instead of failing the whole write.
    std::string text = doc.dump(2, ' ', false, json::error_handler_t::replace);
    if (options_.sidecar_failure_steps) {
        switch (platform::write_replace(sidecar, text, 0666)) {
            case platform::AtomicWriteResult::Ok:
                break;
            case platform::AtomicWriteResult::OpenFailed:
            case platform::AtomicWriteResult::WriteFailed:
                log_line("[Store] write_sidecar: ofstream failed " + sidecar);
                return {};
            case platform::AtomicWriteResult::RenameFailed:
                log_line("[Store] write_sidecar: rename failed " + sidecar);
                return {};
        }
    } else if (!write_file_atomic(sidecar, text)) {
        log_line("[Store] write_sidecar failed " + sidecar);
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
    for (auto const& d : library_dirs()) scan_dir(d, "match", entries, options_.stems_and_scratch);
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
        if (e.kind == "clip" || e.gameId != game_id || !written_by_us(e)) continue;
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
        if (e.path != path || !written_by_us(e)) continue;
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

int RecordingStore::enforce_quota(std::int64_t limit_bytes, std::set<std::string> const& protected_paths) {
    if (limit_bytes < 0) return 0;
    auto entries = list();
    std::erase_if(entries, [this](LocalRecording const& e) { return !written_by_us(e); });
    std::stable_sort(entries.begin(), entries.end(),
                     [](LocalRecording const& a, LocalRecording const& b) { return a.recordedAtMs < b.recordedAtMs; });
    std::string scratch = tmp_dir();
    std::int64_t usage = dir_size_bytes(scratch) + leftover_bytes();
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

    if (usage > limit_bytes && !scratch.empty() && is_real_dir(wpath(scratch))) {
        std::int64_t now = now_unix_ms(*clock_);
        std::error_code ec;
        fs::directory_iterator it(wpath(scratch), ec);
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            std::error_code fec;
            if (it->symlink_status(fec).type() != fs::file_type::regular) continue;
            std::int64_t mtime = file_mtime_ms(upath(it->path()));
            if (mtime > 0 && now - mtime > 86400000) {
                remove_quiet(it->path());
                log_line("[Store] enforce_quota removed stale tmp " + upath(it->path()));
            }
        }
    }
    return removed;
}

namespace {

// Every leftover of the folders, as plain files and working folders.
template <class Visit>
void each_leftover(std::vector<std::string> const& folders, Visit&& visit) {
    for (auto const& folder : folders) {
        for (bool const in_clips : {false, true}) {
            fs::path const where = in_clips ? wpath(folder) / "clips" : wpath(folder);
            if (!is_real_dir(where)) continue;
            std::error_code ec;
            fs::directory_iterator it(where, ec);
            for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
                std::error_code fec;
                auto const type = it->symlink_status(fec).type();
                std::string const name = upath(it->path().filename());
                if (type == fs::file_type::regular && is_leftover_name(name, in_clips)) {
                    visit(it->path(), false, false);
                } else if (in_clips && type == fs::file_type::directory && is_working_folder_name(name)) {
                    // A finished cut removes its working folder; one left beside
                    // its video is already counted with that video.
                    fs::path video = it->path();
                    video.replace_filename(name.substr(0, name.size() - 4) + ".webm");
                    visit(it->path(), true, exists_file(video));
                }
            }
        }
    }
}

}  // namespace

int RecordingStore::remove_leftovers(std::int64_t min_age_ms) {
    std::int64_t const now = now_unix_ms(*clock_);
    int removed = 0;
    each_leftover(library_dirs(), [&](fs::path const& path, bool folder, bool) {
        std::int64_t const mtime = file_mtime_ms(upath(path));
        if (min_age_ms > 0 && (mtime <= 0 || now - mtime < min_age_ms)) return;
        std::error_code ec;
        bool const gone = folder ? fs::remove_all(path, ec) > 0 && !ec : fs::remove(path, ec) && !ec;
        if (gone) {
            ++removed;
            log_line("[Store] removed leftover " + upath(path));
        }
    });
    return removed;
}

std::int64_t RecordingStore::leftover_bytes() const {
    std::int64_t total = 0;
    each_leftover(library_dirs(), [&](fs::path const& path, bool folder, bool counted) {
        if (!counted) total += folder ? dir_size_bytes(upath(path)) : size_of(path);
    });
    return total;
}

std::string RecordingStore::merge_split_match(std::int64_t game_id, std::string const& ffmpeg_path) {
    std::string folder = dir();
    if (game_id <= 0 || ffmpeg_path.empty() || folder.empty()) return {};

    std::vector<LocalRecording> scanned;
    scan_dir(folder, "match", scanned);
    std::vector<LocalRecording> parts;
    for (auto& e : scanned) {
        if (e.kind == "clip" || e.gameId != game_id || e.durationMs <= 0 || e.sidecarPath.empty()) continue;
        if (!written_by_us(e)) continue;
        if (!exists_file(wpath(e.path))) continue;
        parts.push_back(std::move(e));
    }
    if (parts.size() < 2) return {};
    std::sort(parts.begin(), parts.end(), [](LocalRecording const& a, LocalRecording const& b) {
        if (a.recordedAtMs != b.recordedAtMs) return a.recordedAtMs < b.recordedAtMs;
        return a.path < b.path;
    });

    std::vector<json> sidecars;
    for (auto const& p : parts) {
        std::string text;
        if (!read_file(p.sidecarPath, text)) return {};
        try {
            sidecars.push_back(yonu::platform::parse_json(text));
        } catch (json::exception const&) {
            return {};
        }
    }

    std::string id = std::to_string(game_id);
    // Parts whose streams differ (a fallback part records no sound) cannot be
    // joined by a stream copy without losing some of them.
    std::vector<MediaFacts> part_facts;
    for (auto const& p : parts) {
        MediaFacts const f = tools_.probe ? tools_.probe(ffmpeg_path, p.path) : MediaFacts{};
        if (!f.ok) {
            log_line("[Store] merge of game " + id + " skipped: could not probe " + p.path);
            return {};
        }
        if (!part_facts.empty() &&
            (f.videoStreams != part_facts.front().videoStreams || f.audioStreams != part_facts.front().audioStreams)) {
            log_line("[Store] merge of game " + id + " skipped: parts have different streams (" + p.path + ")");
            return {};
        }
        part_facts.push_back(f);
    }

    fs::path dirp = wpath(folder);
    std::string list_path = upath(dirp / ("_merge_" + id + ".txt"));
    std::string log_path = upath(dirp / ("_merge_" + id + ".log"));
    fs::path first = wpath(parts.front().path);
    std::string joined = upath(dirp / (upath(first.stem()) + "_merged.mp4"));

    std::string list_text;
    for (auto const& p : parts) list_text += concat_list_line(upath(wpath(p.path).filename()));
    if (!write_file_atomic(list_path, list_text)) return {};

    log_line("[Store] merging " + std::to_string(parts.size()) + " parts of game " + id + " -> " + joined);
    std::vector<std::string> args = {"-f", "concat", "-safe",     "0",          "-i", list_path,
                                     "-c", "copy",   "-movflags", "+faststart", "-y", joined};
    bool ok = tools_.run_ffmpeg && tools_.run_ffmpeg(ffmpeg_path, args, log_path, 900000);
    remove_quiet(wpath(list_path));
    if (!ok || !exists_file(wpath(joined))) {
        log_line("[Store] merge failed for game " + id + " (see " + log_path + ")");
        remove_quiet(wpath(joined));
        return {};
    }

    json merged = sidecars.front();
    if (!merged.is_object()) merged = json::object();
    json events = json::array();
    json keys = json::array();
    json table = json::array();
    std::set<std::string> seen;
    std::int64_t offset = 0;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        json const& sc = sidecars[i];
        if (sc.is_object()) {
            auto ev = sc.find("events");
            if (ev != sc.end() && ev->is_array()) {
                for (auto const& e : *ev) {
                    if (!e.is_object()) continue;
                    json copy = e;
                    auto vo = copy.find("videoOffsetMs");
                    std::int64_t v = 0;
                    if (vo != copy.end() && json_int64(*vo, v)) *vo = v + offset;
                    if (seen.insert(merge_event_key(copy)).second) events.push_back(std::move(copy));
                }
            }
            auto ik = sc.find("inputKeys");
            if (ik != sc.end() && ik->is_array()) {
                for (auto const& k : *ik) {
                    if (!k.is_array() || k.size() < 3 || !k[0].is_number()) continue;
                    std::int64_t t = 0;
                    json_int64(k[0], t);
                    json row = json::array({t + offset, k[1], k[2]});
                    if (k.size() >= 4) row.push_back(k[3]);
                    keys.push_back(std::move(row));
                }
            }
        }
        table.push_back({{"videoFile", upath(wpath(parts[i].path).filename())},
                         {"recordedAtMs", parts[i].recordedAtMs},
                         {"durationMs", parts[i].durationMs},
                         {"videoOffsetMs", offset}});
        offset += parts[i].durationMs;
    }
    merged["events"] = std::move(events);
    if (keys.empty())
        merged.erase("inputKeys");
    else
        merged["inputKeys"] = std::move(keys);
    merged["durationMs"] = offset;
    merged["recordedAtMs"] = parts.back().recordedAtMs;
    merged["merged"] = true;
    merged["mergedParts"] = std::move(table);
    merged.erase("thumbFile");

    // FFmpeg ends well on a join it cut short (a part ending mid-fragment) or
    // that dropped a stream: the joined file itself must hold what the parts
    // held before any part goes.
    auto refuse = [&](std::string const& why) {
        log_line("[Store] merge of game " + id + " refused, parts kept: " + why + " (see " + log_path + ")");
        remove_quiet(wpath(joined));
        return std::string();
    };
    MediaFacts const joined_facts = tools_.probe ? tools_.probe(ffmpeg_path, joined) : MediaFacts{};
    if (!joined_facts.ok) return refuse("the joined video could not be probed");
    if (std::llabs(joined_facts.durationMs - offset) > 1000)
        return refuse("the joined video holds " + std::to_string(joined_facts.durationMs) + " ms of " +
                      std::to_string(offset));
    if (joined_facts.videoStreams != part_facts.front().videoStreams ||
        joined_facts.audioStreams != part_facts.front().audioStreams)
        return refuse("the joined video has " + std::to_string(joined_facts.videoStreams) + " video and " +
                      std::to_string(joined_facts.audioStreams) + " audio streams, the parts " +
                      std::to_string(part_facts.front().videoStreams) + " and " +
                      std::to_string(part_facts.front().audioStreams));
    // The joined video's own sidecar is on disk before any part goes, so that
    // whatever happens next the game stays in the library.
    merged["videoFile"] = upath(wpath(joined).filename());
    std::string const joined_sidecar = sidecar_path_for(joined);
    if (!write_file_atomic(joined_sidecar, merged.dump(2, ' ', false, json::error_handler_t::replace)))
        return refuse("the merged sidecar could not be written");
    remove_quiet(wpath(log_path));

    for (auto const& p : parts) remove_recording_files(p);

    std::string final_path = joined;
    {
        std::error_code ec;
        fs::rename(wpath(joined), first, ec);
        if (!ec) final_path = upath(first);
    }
    merged["videoFile"] = upath(wpath(final_path).filename());

    auto dot = final_path.rfind('.');
    std::string thumb = (dot == std::string::npos ? final_path : final_path.substr(0, dot)) + ".jpg";
    if (tools_.extract_thumbnail &&
        tools_.extract_thumbnail(ffmpeg_path, final_path, thumb, merge_thumbnail_ms(offset)))
        merged["thumbFile"] = upath(wpath(thumb).filename());

    std::string const text = merged.dump(2, ' ', false, json::error_handler_t::replace);
    if (final_path == joined) {
        if (!write_file_atomic(joined_sidecar, text)) log_line("[Store] merged sidecar write failed: " + final_path);
    } else if (write_file_atomic(sidecar_path_for(final_path), text)) {
        remove_quiet(wpath(joined_sidecar));
    } else {
        // The video goes back to the name its sidecar on disk names.
        log_line("[Store] merged sidecar write failed: " + final_path);
        std::error_code ec;
        fs::rename(first, wpath(joined), ec);
        if (!ec) final_path = joined;
    }

    log_line("[Store] merged game " + id + " into " + final_path + " (" + std::to_string(offset / 1000) + "s)");
    return final_path;
}

}  // namespace yonu
