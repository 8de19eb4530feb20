#pragma once
// The earlier build's champ select, followed about once a second on a
// thread of its own while the client is in ChampSelect: each session
// becomes the champ-select model and, while the esports reporter is
// attached to a match, the reporter gets the snapshot kept from the
// previous poll and the new one. Every tenth poll (the first included)
// calls `every_tenth_poll`, through which the shell asks the service again
// whether this champ select is reported.
//
// start/stop: UI thread (stop joins the thread). tick and the hook run on
// the poller's thread.
#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "desktop/league/champ_select_converter.h"
#include "platform/clock.h"

namespace yonu {
class EsportsReporter;
class LcuService;
}  // namespace yonu

namespace yonu::previous {

class ChampSelectPoller {
public:
    ChampSelectPoller(std::shared_ptr<LcuService> lcu, std::shared_ptr<EsportsReporter> esports,
                      std::function<void()> every_tenth_poll,
                      std::shared_ptr<platform::Clock> clock = platform::real_clock());
    ~ChampSelectPoller();
    ChampSelectPoller(ChampSelectPoller const&) = delete;
    ChampSelectPoller& operator=(ChampSelectPoller const&) = delete;

    // A new champ select: the kept snapshot starts empty. Nothing while running.
    void start();
    void stop();
    bool running() const { return running_.load(); }

    // One poll.
    void tick();

private:
    void loop();

    std::shared_ptr<LcuService> lcu_;
    std::shared_ptr<EsportsReporter> esports_;
    std::function<void()> every_tenth_poll_;
    std::shared_ptr<platform::Clock> clock_;
    ChampSelectDto last_;
    int counter_ = 0;
    std::atomic<bool> running_{false};
    std::thread thread_;
};

}  // namespace yonu::previous
