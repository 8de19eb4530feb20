#include "desktop/reporting/league_reporter.h"

#include <nlohmann/json.hpp>

#include "desktop/util/debug_log.h"

namespace yonu {

LeagueReporter::LeagueReporter(std::shared_ptr<platform::Clock> clock)
    : queue_("League", queue_policy(), std::move(clock)) {
    queue_.start();
}

LeagueReporter::~LeagueReporter() { queue_.stop(); }

void LeagueReporter::set_api_base(std::string const& api_base) { queue_.set_api_base(api_base); }

void LeagueReporter::set_auth_token(std::string const& token) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auth_token_ = token;
    }
    queue_.set_auth_token(token);
}

void LeagueReporter::set_client_version(std::string const& version) {
    std::lock_guard<std::mutex> lock(mutex_);
    client_version_ = version;
}

void LeagueReporter::on_end_of_game(long long game_id, std::string const& platform_id, int queue_id,
                                    std::string const& phase_source) {
    if ((queue_id != 420 && queue_id != 440 && queue_id != 710) || game_id <= 0 || platform_id.empty()) return;
    std::string const key = platform_id + "_" + std::to_string(game_id);
    std::string version;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (auth_token_.empty() || key == last_match_key_) return;
        last_match_key_ = key;
        version = client_version_;
    }
    nlohmann::json const record = {{"matchId", key},
                                   {"gameId", game_id},
                                   {"queueId", queue_id},
                                   {"clientVersion", version},
                                   {"phaseSource", phase_source}};
    dbg_log(("[Yonu] LeagueReporter enfileirando " + key).c_str());
    queue_.enqueue({"/league/attendance", record.dump(), key});
}

}  // namespace yonu
