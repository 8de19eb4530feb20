// The coaching service's core: construction and destruction, setters, the
// coaching modes, the live-data poller with its mute rule, and the job worker.
#include "desktop/coaching/coaching_service.h"

#include <chrono>
#include <exception>
#include <utility>

#include "desktop/util/debug_log.h"
#include "desktop/util/paths.h"
#include "desktop/util/strings.h"
#include "platform/files.h"
#include "platform/http.h"
#include "platform/json_text.h"
#include "platform/service_addresses.h"
#include "platform/tcp_listener.h"

namespace yonu {
namespace {

using json = nlohmann::json;
using std::chrono::milliseconds;

constexpr milliseconds kPollAfterSnapshot{400};
constexpr milliseconds kPollRetry{1500};
constexpr int kFailuresBeforeReset = 5;

void log_line(std::string const& line) { dbg_log(line.c_str()); }

// The certificate skip serves the game's own loopback API only.
bool is_game_origin(std::string const& origin) {
    platform::UrlParts parts;
    return platform::split_url(origin, parts) && parts.https && platform::is_loopback_host(parts.host);
}

}  // namespace

thread_local std::optional<std::uint64_t> CoachingService::job_token_serial;

CoachingService::CoachingService() : CoachingService(CoachingOptions{}) {}

CoachingService::CoachingService(CoachingOptions options) : options_(std::move(options)) {
    clock = options_.clock ? options_.clock : platform::real_clock();
    api_base = platform::api_base();
    live_client.set_skip_ssl_verify(true);
    live_client.set_max_body_bytes(options_.max_body_bytes);
    // A game that accepts and then hangs must not hold a stop (made on the
    // UI thread) for the request's time-outs: the poll ends as polling does.
    live_client.set_stop_check([this] { return !polling.load(); });
    // The voice lines are fetched again when missing: the user's cache
    // folder, not the data folder, holds them.
    std::string const cache = platform::yonu_cache_dir();
    if (!cache.empty()) {
        audio_cache_dir = cache + "/coaching-audio";
        // The data folder's cache of earlier versions goes once this one
        // is made.
        std::string const data = appdata_dir();
        if (platform::make_dirs(audio_cache_dir, 0700) && !data.empty())
            remove_old_audio_cache(data + "/coaching-audio", audio_cache_dir);
    }
    load_audio_cache_index();
}

CoachingService::~CoachingService() { shutdown(); }

void CoachingService::shutdown() {
    {
        std::lock_guard<std::mutex> lock(mode_mutex);
        mode = 0;
        stop_polling_locked();
    }
    {
        std::lock_guard<std::mutex> lock(job_mutex);
        stopping = true;
        job_queue.clear();
    }
    job_cv.notify_all();
    std::thread worker;
    {
        std::lock_guard<std::mutex> lock(job_mutex);
        worker = std::move(worker_thread);
    }
    if (worker.joinable()) worker.join();
}

// ---- Setters ----------------------------------------------------------------

void CoachingService::set_api_base_url(std::string const& url) {
    std::lock_guard<std::mutex> lock(identity_mutex);
    api_base = url;
}

void CoachingService::set_match_id(std::string const& id) {
    std::lock_guard<std::mutex> lock(identity_mutex);
    match_id = id;
}

void CoachingService::set_session_id(std::string const& id) {
    std::lock_guard<std::mutex> lock(identity_mutex);
    session_id = id;
}

void CoachingService::set_auth_token(std::string const& token) {
    std::lock_guard<std::mutex> lock(identity_mutex);
    if (token != auth_token) ++token_serial;
    auth_token = token;
}

void CoachingService::set_self_team(std::string const& team) {
    std::lock_guard<std::mutex> lock(identity_mutex);
    self_shared.team = team;
}

void CoachingService::set_self_champ(std::string const& champ) {
    std::lock_guard<std::mutex> lock(identity_mutex);
    self_shared.champ = champ;
}

void CoachingService::set_self_champion_id(int id) {
    std::lock_guard<std::mutex> lock(identity_mutex);
    self_shared.champion_id = id;
}

void CoachingService::set_self_puuid(std::string const& puuid) {
    std::lock_guard<std::mutex> lock(identity_mutex);
    self_puuid = puuid;
}

void CoachingService::set_self_riot_id(std::string const& game_name, std::string const& tag_line) {
    std::string name = clean_riot_name(game_name);
    std::string tag = clean_riot_name(tag_line);
    std::lock_guard<std::mutex> lock(identity_mutex);
    self_game_name = std::move(name);
    self_tag_line = std::move(tag);
}

void CoachingService::set_self_role(std::string const& role) {
    std::lock_guard<std::mutex> lock(identity_mutex);
    self_shared.role = role;
}

void CoachingService::set_categories(std::map<std::string, bool> cats) {
    std::lock_guard<std::mutex> lock(categories_mutex);
    categories = std::move(cats);
}

void CoachingService::set_categories(std::unordered_map<std::string, bool> const& cats) {
    set_categories(std::map<std::string, bool>(cats.begin(), cats.end()));
}

namespace {
// Replaces a callback; the old one is destroyed before the lock is released.
template <typename Callback>
void replace_callback(std::mutex& mutex, Callback& slot, Callback cb) {
    std::lock_guard<std::mutex> lock(mutex);
    Callback old = std::exchange(slot, std::move(cb));
    old = nullptr;
}
}  // namespace

void CoachingService::set_insight_callback(InsightCallback cb) {
    replace_callback(callbacks_mutex, on_insight, std::move(cb));
}
void CoachingService::set_chart_callback(JsonCallback cb) {
    replace_callback(callbacks_mutex, on_chart, std::move(cb));
}
void CoachingService::set_build_callback(JsonCallback cb) {
    replace_callback(callbacks_mutex, on_build, std::move(cb));
}
void CoachingService::set_challenge_callback(JsonCallback cb) {
    replace_callback(callbacks_mutex, on_challenge, std::move(cb));
}
void CoachingService::set_native_audio_callback(NativeAudioCallback cb) {
    replace_callback(callbacks_mutex, on_native_audio, std::move(cb));
}
void CoachingService::set_live_snapshot_callback(JsonCallback cb) {
    replace_callback(callbacks_mutex, on_live_snapshot, std::move(cb));
}

std::string CoachingService::api_base_copy() const {
    std::lock_guard<std::mutex> lock(identity_mutex);
    return api_base;
}

std::string CoachingService::voice_copy() const {
    std::lock_guard<std::mutex> lock(identity_mutex);
    return voice;
}

// ---- Modes --------------------------------------------------------------------

void CoachingService::stop_polling_locked() {
    if (polling.exchange(false)) {
        { std::lock_guard<std::mutex> lock(poll_wait_mutex); }
        poll_wait_cv.notify_all();
    }
    if (polling_thread.joinable()) polling_thread.join();
}

void CoachingService::start_champ_select() {
    std::lock_guard<std::mutex> lock(mode_mutex);
    stop_polling_locked();
    mode = 1;
}

void CoachingService::start_in_game() {
    std::lock_guard<std::mutex> lock(mode_mutex);
    mode = 2;
    if (polling.exchange(true)) return;
    // A poller that saw polling switched off has ended or is about to.
    if (polling_thread.joinable()) polling_thread.join();
    reset_game_state();
    lesson_kept_after_reset = false;
    enqueue_job([this] { fetch_completed_items(); });
    enqueue_job([this] { fetch_item_catalogue(); });
    std::string origin = options_.live_origin.empty() ? platform::live_client_origin() : options_.live_origin;
    polling_thread = std::thread(&CoachingService::polling_loop, this, std::move(origin));
}

void CoachingService::stop() {
    std::lock_guard<std::mutex> lock(mode_mutex);
    mode = 0;
    stop_polling_locked();
}

// ---- Live-data polling ----------------------------------------------------------

void CoachingService::poll_pause(milliseconds d) {
    std::unique_lock<std::mutex> lock(poll_wait_mutex);
    clock->wait_for(poll_wait_cv, lock, d, [this] { return !polling.load(); });
}

void CoachingService::polling_loop(std::string const& origin) {
    if (!is_game_origin(origin)) {
        if (!origin_refusal_logged_.exchange(true)) {
            log_line("[Coaching] Live Client recusado: origem fora do loopback https (" + origin + ")");
        }
        while (polling.load()) poll_pause(kPollRetry);
        return;
    }
    std::string const url = origin + "/liveclientdata/allgamedata";
    while (polling.load()) {
        // Only the listener of this user's own processes is the game.
        HttpResponse r = platform::loopback_origin_is_own(origin) ? live_client.get(url) : HttpResponse{};
        if (r.ok && r.status == 200) {
            live_fail_count = 0;
            try {
                json snapshot = yonu::platform::parse_json(r.body, yonu::platform::kGameReplyLimits);
                if (assistindo(snapshot)) {
                    poll_pause(kPollRetry);
                    continue;
                }
                if (lesson_kept_after_reset) {
                    // Live data again: the analysis starts over and builds
                    // the lesson anew; the kept one belongs to the game lost.
                    lesson_kept_after_reset = false;
                    std::lock_guard<std::mutex> lock(identity_mutex);
                    lesson_snapshot = nullptr;
                }
                process_snapshot(snapshot);
                JsonCallback cb;
                {
                    std::lock_guard<std::mutex> lock(callbacks_mutex);
                    cb = on_live_snapshot;
                }
                if (cb) cb(std::move(snapshot));
            } catch (std::exception const&) {
                // One bad document or analysis step costs only this snapshot.
            }
            poll_pause(kPollAfterSnapshot);
        } else {
            if (++live_fail_count == kFailuresBeforeReset) {
                log_line("[Coaching] Live Client fora em 5 polls seguidos — reset do estado");
                // The game closing is the usual cause, and the shell asks
                // for the post-game coaching only later: the match's lesson
                // stays for it.
                json lesson;
                {
                    std::lock_guard<std::mutex> lock(identity_mutex);
                    lesson = lesson_snapshot;
                }
                reset_game_state();
                if (!lesson.is_null()) {
                    std::lock_guard<std::mutex> lock(identity_mutex);
                    lesson_snapshot = std::move(lesson);
                    lesson_kept_after_reset = true;
                }
            }
            poll_pause(kPollRetry);
        }
    }
}

bool CoachingService::assistindo(json const& snapshot) {
    std::string reason;
    json const* active = nullptr;
    if (snapshot.is_object()) {
        auto it = snapshot.find("activePlayer");
        if (it != snapshot.end() && it->is_object() && !it->contains("error")) active = &*it;
    }
    if (!active) {
        reason = "sem activePlayer (replay ou espectador)";
    } else {
        std::string stored_name, stored_tag;
        {
            std::lock_guard<std::mutex> lock(identity_mutex);
            stored_name = self_game_name;
            stored_tag = self_tag_line;
        }
        auto text = [&](char const* key) {
            auto it = active->find(key);
            return it != active->end() && it->is_string() ? it->get<std::string>() : std::string();
        };
        std::string const name = text("riotIdGameName");
        std::string const tag = text("riotIdTagLine");
        if (!stored_name.empty() && !name.empty()) {
            bool const other_name = clean_riot_name(name) != stored_name;
            bool const other_tag = !stored_tag.empty() && !tag.empty() && clean_riot_name(tag) != stored_tag;
            if (other_name || other_tag) reason = "activePlayer e outra pessoa (" + name + ")";
        }
    }
    if (!reason.empty()) {
        if (!mute_logged) {
            mute_logged = true;
            log_line("[Coaching] coach mudo: " + reason);
        }
        return true;
    }
    mute_logged = false;
    return false;
}

// ---- Job worker -------------------------------------------------------------------

void CoachingService::enqueue_job(Job job) {
    std::uint64_t serial = 0;
    {
        std::lock_guard<std::mutex> lock(identity_mutex);
        serial = token_serial;
    }
    {
        std::lock_guard<std::mutex> lock(job_mutex);
        if (stopping) return;
        job_queue.push_back([serial, job = std::move(job)] {
            job_token_serial = serial;
            job();
            job_token_serial.reset();
        });
        if (!worker_thread.joinable()) worker_thread = std::thread(&CoachingService::worker_loop, this);
    }
    job_cv.notify_one();
}

void CoachingService::worker_loop() {
    // A request in flight (to the service, to the League client) ends as
    // soon as the service shuts down, so that its join is prompt.
    HttpClient::ThreadStopScope const stop_scope([this] {
        std::lock_guard<std::mutex> lock(job_mutex);
        return stopping;
    });
    for (;;) {
        Job job;
        {
            std::unique_lock<std::mutex> lock(job_mutex);
            job_cv.wait(lock, [this] { return stopping || !job_queue.empty(); });
            if (stopping) return;
            job = std::move(job_queue.front());
            job_queue.pop_front();
        }
        try {
            job();
        } catch (std::exception const& e) {
            log_line(std::string("[Coaching] worker job exception: ") + e.what());
        } catch (...) {
            log_line("[Coaching] worker job exception (unknown)");
        }
    }
}

bool CoachingService::worker_sleep(int64_t ms) {
    std::unique_lock<std::mutex> lock(job_mutex);
    auto const deadline = clock->now() + milliseconds(ms);
    while (!stopping) {
        auto const now = clock->now();
        if (now >= deadline) return true;
        auto const left = std::chrono::ceil<milliseconds>(deadline - now);
        clock->wait_for(job_cv, lock, left, [this] { return stopping; });
    }
    return false;
}

int64_t CoachingService::now_ms() const {
    return std::chrono::duration_cast<milliseconds>(clock->system_now().time_since_epoch()).count();
}

}  // namespace yonu
