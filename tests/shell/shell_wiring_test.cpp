// The dispatcher as the shell wires it: the page command forward, the
// shell's own operations behind the installed context, and the shutdown's
// closing of the dispatcher's workers.
#include <condition_variable>
#include <mutex>

#include "desktop/browser/client.h"
#include "desktop/shell/host_window.h"
#include "desktop/shell/shell_wiring.h"
#include "desktop/shell/ui_task_queue.h"
#include "desktop/shell/update_gate.h"
#include "dispatch_fixture.h"
#include "shell_fixture.h"

namespace yonu {
namespace {

class ShellWiring : public testing::ShellTest {
protected:
    void TearDown() override {
        unwire_ui_commands(std::chrono::seconds(5));
        g_update_pronta.clear();
        ShellTest::TearDown();
    }
    testing::RecordingSink sink;
};

TEST_F(ShellWiring, PageCommandsReachTheDispatcherUntilShutdown) {
    IpcContext& ctx = wire_ui_commands(sink.make(g_app));
    g_app.client = std::make_shared<YonuClient>([] {});
    ASSERT_TRUE(g_page_command_forward);
    EXPECT_EQ(installed_ipc_context(), &ctx);

    g_page_command_forward("getSummonerName", "");
    g_page_command_forward("getGameflowPhase", "{}");
    auto sent = sink.take();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].channel, "main");
    EXPECT_EQ(sent[0].event, "summonerName");
    EXPECT_EQ(sent[0].payload, R"({"name":""})");
    EXPECT_EQ(sent[1].payload, R"({"phase":"None"})");

    // The tray panel's state reads the update through the shell's operations.
    g_update_pronta = "2.3.4";
    EXPECT_TRUE(estado_do_painel().updateReady);
    EXPECT_EQ(estado_do_painel().updateVersion, "2.3.4");

    EXPECT_TRUE(unwire_ui_commands(std::chrono::seconds(1)));
    EXPECT_FALSE(g_page_command_forward);
    EXPECT_EQ(installed_ipc_context(), nullptr);
    EXPECT_FALSE(estado_do_painel().updateReady);
}

TEST_F(ShellWiring, ShutdownWaitsBoundedAndDropsLateResults) {
    IpcContext& ctx = wire_ui_commands(sink.make(g_app));
    std::mutex mutex;
    std::condition_variable cv;
    bool release = false;
    bool result_ran = false;
    ctx.start_worker([&, post = ctx.result_poster()] {
        {
            std::unique_lock<std::mutex> lock(mutex);
            cv.wait(lock, [&] { return release; });
        }
        post([&] { result_ran = true; });
    });

    EXPECT_FALSE(unwire_ui_commands(std::chrono::milliseconds(50)));
    {
        std::lock_guard<std::mutex> lock(mutex);
        release = true;
    }
    cv.notify_all();
    ASSERT_TRUE(ctx.workers->wait(std::chrono::seconds(5)));
    drain_ui_tasks();
    EXPECT_FALSE(result_ran);
}

}  // namespace
}  // namespace yonu
