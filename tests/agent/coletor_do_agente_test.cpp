// The agent's collector requests: installed and started on the UI thread,
// and a stop that comes while the package downloads wins over it.
#include "desktop/agent/coletor_do_agente.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "desktop/agent/agent_service.h"
#include "desktop/shell/app_state.h"
#include "desktop/shell/ui_task_queue.h"
#include "desktop/util/debug_log.h"
#include "platform/http.h"
#include "update_origin/collector_package.h"

namespace fs = std::filesystem;
using yonu::peers::Reply;

namespace {

class ColetorDoAgente : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/yonu-coletor-agente-XXXXXX";
        root_ = ::mkdtemp(tmpl);
        ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
        yonu::set_debug_log_path_for_tests((root_ / "yonu-debug.log").string());
        ASSERT_TRUE(origin_.start());
        ::setenv("YONU_STORAGE_ORIGIN", origin_.origin().c_str(), 1);
        yonu::platform::set_default_ca_file(origin_.ca_file());
        agent_ = std::make_shared<yonu::AgentService>();
        yonu::g_app.agent = agent_;
    }
    void TearDown() override {
        yonu::g_agent_coletor.stop();
        yonu::g_app.agent.reset();
        origin_.server().release_streams();
        yonu::set_debug_log_path_for_tests("");
        fs::remove_all(root_);
    }
    std::string coletor() const { return agent_->snapshot()["coletor"]; }
    // Bounded wait for a condition another thread brings about.
    template <typename F>
    bool eventually(F f) {
        for (int i = 0; i < 1000; ++i) {
            if (f()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return f();
    }
    bool task_queued() {
        std::lock_guard<std::mutex> lock(yonu::g_task_mutex);
        return !yonu::g_task_queue.empty();
    }

    fs::path root_;
    yonu::peers::FakeUpdateOrigin origin_;
    std::shared_ptr<yonu::AgentService> agent_;
};

TEST_F(ColetorDoAgente, InstallsThenStartsOnTheUiThread) {
    serve_collector_package(origin_, "1.0.0", yonu::peers::build_zip(yonu::peers::collector_package_entries()));
    nlohmann::json pedido = {{"broadcastId", "b-1"}, {"token", "t-1"}};
    yonu::coletor_do_agente(&pedido);
    ASSERT_TRUE(eventually([&] { return task_queued(); }));
    yonu::drain_ui_tasks();
    EXPECT_EQ(coletor(), "rodando");
    EXPECT_TRUE(yonu::g_agent_coletor.running());
    EXPECT_EQ(yonu::g_agent_coletor.broadcast(), "b-1");

    yonu::coletor_do_agente(nullptr);
    EXPECT_EQ(coletor(), "parado");
    EXPECT_FALSE(yonu::g_agent_coletor.running());
}

TEST_F(ColetorDoAgente, StopDuringTheDownloadEndsStopped) {
    std::string zip = yonu::peers::build_zip(yonu::peers::collector_package_entries());
    serve_collector_package(origin_, "1.0.0", zip);
    // The download takes a while, long enough for the stop to come first.
    Reply slow;
    slow.content_type = "application/zip";
    slow.body = zip;
    slow.delay = std::chrono::milliseconds(3000);
    origin_.server().on("GET", yonu::peers::collector_package_path("1.0.0"), slow);

    nlohmann::json pedido = {{"broadcastId", "b-2"}, {"token", "t-2"}};
    yonu::coletor_do_agente(&pedido);
    ASSERT_TRUE(eventually([&] { return coletor() == "baixando"; }));
    yonu::coletor_do_agente(nullptr);
    EXPECT_EQ(coletor(), "parado");

    ASSERT_TRUE(eventually([&] { return task_queued(); }));
    yonu::drain_ui_tasks();
    EXPECT_EQ(coletor(), "parado") << "neither the late progress nor the result changes it";
    EXPECT_FALSE(yonu::g_agent_coletor.running());
}

}  // namespace
