#include "desktop/reporting/ingame_frame_reporter.h"

#include <cmath>

#include "desktop/core/http_client.h"
#include "desktop/util/debug_log.h"
#include "desktop/util/json_numbers.h"
#include "platform/json_text.h"
#include "platform/service_addresses.h"
#include "platform/tcp_listener.h"

namespace yonu {

namespace {

void log(std::string const& line) { dbg_log(line.c_str()); }

double round_to(double v, int decimals) {
    double const scale = std::pow(10.0, decimals);
    return std::round(v * scale) / scale;
}

nlohmann::json const& member(nlohmann::json const& obj, char const* key) {
    static nlohmann::json const null_value;
    if (!obj.is_object()) return null_value;
    auto const it = obj.find(key);
    return it == obj.end() ? null_value : *it;
}

std::string text_of(nlohmann::json const& obj, char const* key) {
    auto const& v = member(obj, key);
    return v.is_string() ? v.get<std::string>() : std::string();
}

// obj[key] rounded into out[out_key] when it is a number.
void put_rounded(nlohmann::json& out, char const* out_key, nlohmann::json const& obj, char const* key, int decimals) {
    auto const& v = member(obj, key);
    if (v.is_number()) out[out_key] = round_to(v.get<double>(), decimals);
}

void put_pair(nlohmann::json& out, char const* out_key, nlohmann::json const& stats, char const* a, char const* b) {
    auto const& x = member(stats, a);
    auto const& y = member(stats, b);
    if (x.is_number() && y.is_number())
        out[out_key] = nlohmann::json::array({round_to(x.get<double>(), 0), round_to(y.get<double>(), 0)});
}

}  // namespace

std::optional<nlohmann::json> build_ingame_frame(nlohmann::json const& doc, double& last_game_time) {
    nlohmann::json const empty = nlohmann::json::object();
    auto const& game = member(doc, "gameData").is_object() ? member(doc, "gameData") : empty;
    auto const& active = member(doc, "activePlayer").is_object() ? member(doc, "activePlayer") : empty;
    auto const& t = member(game, "gameTime");
    if (!t.is_number() || !active.contains("championStats")) return std::nullopt;
    double const time = t.get<double>();
    if (!(time > last_game_time)) return std::nullopt;
    last_game_time = time;

    auto const& players = member(doc, "allPlayers");
    if (!players.is_array()) return std::nullopt;
    std::string const riot_id = text_of(active, "riotId");
    std::string const summoner = text_of(active, "summonerName");
    nlohmann::json const* player = nullptr;
    for (auto const& entry : players) {
        if ((!riot_id.empty() && riot_id == text_of(entry, "riotId")) ||
            (!summoner.empty() && summoner == text_of(entry, "summonerName"))) {
            player = &entry;
            break;
        }
    }
    if (!player) return std::nullopt;

    auto const& stats = active["championStats"];
    nlohmann::json f = nlohmann::json::object();
    f["t"] = round_to(time, 1);
    f["champ"] = text_of(*player, "rawChampionName");
    f["champName"] = text_of(*player, "championName");
    put_pair(f, "hp", stats, "currentHealth", "maxHealth");
    put_pair(f, "mp", stats, "resourceValue", "resourceMax");
    put_rounded(f, "ad", stats, "attackDamage", 0);
    put_rounded(f, "ap", stats, "abilityPower", 0);
    put_rounded(f, "armor", stats, "armor", 0);
    put_rounded(f, "mr", stats, "magicResist", 0);
    put_rounded(f, "as", stats, "attackSpeed", 2);
    put_rounded(f, "ms", stats, "moveSpeed", 0);
    put_rounded(f, "gold", active, "currentGold", 0);
    put_rounded(f, "lvl", active, "level", 0);
    auto const& abilities = member(active, "abilities");
    if (abilities.is_object() && abilities.contains("R")) put_rounded(f, "r", abilities["R"], "abilityLevel", 0);

    nlohmann::json items = nlohmann::json::array({0, 0, 0, 0, 0, 0, 0});
    auto const& owned = member(*player, "items");
    if (owned.is_array()) {
        for (auto const& item : owned) {
            int const slot = json_int32_or(item, "slot", -1);
            if (slot >= 0 && slot <= 6) items[static_cast<std::size_t>(slot)] = json_int32_or(item, "itemID", 0);
        }
    }
    f["items"] = items;
    auto const& scores = member(*player, "scores");
    put_rounded(f, "k", scores, "kills", 0);
    put_rounded(f, "d", scores, "deaths", 0);
    put_rounded(f, "a", scores, "assists", 0);
    put_rounded(f, "cs", scores, "creepScore", 0);
    auto const& dead = member(*player, "isDead");
    f["dead"] = dead.is_boolean() ? dead.get<bool>() : false;
    return f;
}

IngameFrameReporter::IngameFrameReporter(std::shared_ptr<platform::Clock> clock)
    : clock_(clock ? std::move(clock) : platform::real_clock()), queue_("Frames", queue_policy(), clock_) {
    queue_.start();
}

IngameFrameReporter::~IngameFrameReporter() {
    stop();
    queue_.stop();
}

void IngameFrameReporter::set_api_base(std::string const& api_base) { queue_.set_api_base(api_base); }

void IngameFrameReporter::set_auth_token(std::string const& token) { queue_.set_auth_token(token); }

void IngameFrameReporter::start(std::string const& match_id, std::string const& game_name,
                                std::string const& tag_line) {
    if (match_id.empty() || game_name.empty() || tag_line.empty()) return;
    bool expected = false;
    if (!running_.compare_exchange_strong(expected, true)) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        match_id_ = match_id;
        reporter_game_name_ = game_name;
        reporter_tag_line_ = tag_line;
        frames_ = nlohmann::json::array();
        last_game_time_ = -1.0;
    }
    log("[Frames] ligado, matchId=" + match_id);
    sampler_ = std::thread(&IngameFrameReporter::sampler_fn, this);
}

void IngameFrameReporter::stop() {
    if (!running_.exchange(false)) return;
    {
        // Under the lock, so the wake cannot fall between the sampler's
        // check of `running_` and its wait.
        std::lock_guard<std::mutex> lock(mutex_);
        cv_.notify_all();
    }
    if (sampler_.joinable()) sampler_.join();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        flush_locked();
    }
    log("[Frames] desligado.");
}

void IngameFrameReporter::flush_locked() {
    if (frames_.empty() || match_id_.empty()) return;
    nlohmann::json batch = {{"v", 1},
                            {"matchId", match_id_},
                            {"reporterRiotId", {{"gameName", reporter_game_name_}, {"tagLine", reporter_tag_line_}}},
                            {"frames", std::move(frames_)}};
    frames_ = nlohmann::json::array();
    queue_.enqueue({"/esports/ingame/frames", batch.dump(), "frames"});
}

void IngameFrameReporter::sampler_fn() {
    HttpClient http;
    http.set_skip_ssl_verify(true);
    // stop() need not wait out a game that stopped answering.
    http.set_stop_check([this] { return !running_.load(); });
    std::string const url = platform::live_client_origin() + "/liveclientdata/allgamedata";
    while (running_.load()) {
        // Only the listener of this user's own processes is the game.
        HttpResponse const reply =
            platform::loopback_origin_is_own(platform::live_client_origin()) ? http.get(url) : HttpResponse{};
        if (reply.ok) {
            try {
                nlohmann::json const doc = yonu::platform::parse_json(reply.body, yonu::platform::kGameReplyLimits);
                std::lock_guard<std::mutex> lock(mutex_);
                if (auto frame = build_ingame_frame(doc, last_game_time_)) {
                    frames_.push_back(std::move(*frame));
                    if (frames_.size() >= kBatchFrames) flush_locked();
                }
            } catch (nlohmann::json::exception const&) {
                // The sample is lost; the next one comes after the pause.
            }
        }
        std::unique_lock<std::mutex> lock(mutex_);
        clock_->wait_for(cv_, lock, kSamplePause, [this] { return !running_.load(); });
    }
}

}  // namespace yonu
