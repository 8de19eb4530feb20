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

#include "desktop/agent/agent_commands.h"
#include "desktop/agent/agent_service.h"
#include "desktop/util/debug_log.h"
#include "game/fake_game.h"
#include "platform/http.h"
#include "service/fake_service_agent.h"
#include "temp_product.h"
#include "util/fake_clock.h"

namespace yonu::testing {

class ReplayFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // Only a game copy of this test's own may name the Wine prefix.
        set_agent_game_exe_name(L"yonu-agent-game-" + std::to_wstring(::getpid()) + L".exe");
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
        set_agent_game_exe_name({});
    }
    std::string debug_log() const { return temp_.debug_log(); }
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

    TempProduct temp_;
    std::filesystem::path root_ = temp_.root;
    TempWinePrefix wine_{root_ / "wine"};
    peers::FakeGame game_{fixture()};
    peers::FakeAgentService svc_;
    std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
    std::shared_ptr<AgentService> agent_;
};

}  // namespace yonu::testing
