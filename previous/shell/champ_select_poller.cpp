#include "previous/shell/champ_select_poller.h"

#include <string>

#include "desktop/league/lcu_service.h"
#include "desktop/reporting/esports_reporter.h"
#include "desktop/util/debug_log.h"

namespace yonu::previous {

namespace {

constexpr std::chrono::milliseconds kWaitStep{100};
constexpr int kWaitSteps = 10;

}  // namespace

ChampSelectPoller::ChampSelectPoller(std::shared_ptr<LcuService> lcu, std::shared_ptr<EsportsReporter> esports,
                                     std::function<void()> every_tenth_poll, std::shared_ptr<platform::Clock> clock)
    : lcu_(std::move(lcu)),
      esports_(std::move(esports)),
      every_tenth_poll_(std::move(every_tenth_poll)),
      clock_(clock ? std::move(clock) : platform::real_clock()) {}

ChampSelectPoller::~ChampSelectPoller() { stop(); }

void ChampSelectPoller::start() {
    if (running_.exchange(true)) return;
    if (thread_.joinable()) thread_.join();
    last_ = ChampSelectDto{};
    counter_ = 0;
    thread_ = std::thread([this] { loop(); });
}

void ChampSelectPoller::stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
}

void ChampSelectPoller::loop() {
    std::string last_error;
    while (running_) {
        try {
            tick();
        } catch (nlohmann::json::exception const& e) {
            // A value of an unexpected type: this poll is skipped, the next
            // one reads the session again.
            std::string const what = e.what();
            if (what != last_error)
                dbg_log(("[Yonu] Champ select: sessao com valor inesperado, tick ignorado: " + what).c_str());
            last_error = what;
        }
        for (int i = 0; i < kWaitSteps && running_; ++i) clock_->sleep_for(kWaitStep);
    }
}

void ChampSelectPoller::tick() {
    if (!lcu_ || !lcu_->connected.load()) return;
    if (counter_++ % 10 == 0 && every_tenth_poll_) every_tenth_poll_();
    nlohmann::json const session = lcu_->get_champ_select_session();
    if (!session.is_object() || !session.contains("actions")) return;
    ChampSelectDto current = convert_session(session);
    if (esports_ && esports_->has_match_id()) esports_->on_session_update(last_, current);
    last_ = std::move(current);
}

}  // namespace yonu::previous
