#pragma once
// The fake game (with its replay interface) and the fake service's agent
// endpoints, with an agent link paired to the latter, for the replay tests.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "desktop/agent/agent_service.h"
#include "desktop/util/debug_log.h"
#include "game/fake_game.h"
#include "platform/http.h"
#include "service/fake_service_agent.h"
#include "util/fake_clock.h"

namespace yonu::testing {

class ReplayFixture : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/yonu-replay-XXXXXX";
        root_ = ::mkdtemp(tmpl);
        ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
        set_debug_log_path_for_tests((root_ / "yonu-debug.log").string());
        ASSERT_TRUE(game_.start());
        ::setenv("YONU_LIVE_CLIENT_ORIGIN", game_.origin().c_str(), 1);
        ASSERT_TRUE(svc_.start());
        platform::set_default_ca_file(svc_.ca_file());
        agent_ = std::make_shared<AgentService>(clock_);
        agent_->set_api_base(svc_.api_base());
        agent_->set_credencial("credencial-do-agente");
    }
    void TearDown() override {
        game_.stop();
        set_debug_log_path_for_tests("");
        std::filesystem::remove_all(root_);
    }
    std::string debug_log() const {
        std::ifstream in(root_ / "yonu-debug.log", std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::vector<nlohmann::json> bodies(std::string const& method, std::string const& path) const {
        std::vector<nlohmann::json> out;
        for (auto const& r : svc_.requests(method, path)) out.push_back(nlohmann::json::parse(r.body, nullptr, false));
        return out;
    }
    static nlohmann::json fixture() {
        return nlohmann::json::parse(R"({"snapshots":[{"playerList":[
            {"championName":"Ahri","riotIdGameName":"Faker","summonerName":"Faker","riotId":"Faker#KR1"},
            {"championName":"Zed","riotIdGameName":"Chovy","riotId":"Chovy#KR"}]}]})");
    }

    std::filesystem::path root_;
    peers::FakeGame game_{fixture()};
    peers::FakeAgentService svc_;
    std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
    std::shared_ptr<AgentService> agent_;
};

}  // namespace yonu::testing
