// The share's viewer counts from the remote control to the pages: the
// overlay and the compact champ-select window get each update, the last one
// stays for the overlay's later queries.
#include "desktop/shell/remote_wiring.h"

#include "desktop/reporting/remote_control_service.h"
#include "desktop/shell/ui_task_queue.h"
#include "dispatch_fixture.h"

namespace yonu::testing {
namespace {

class ShareViewers : public DispatchTest {
protected:
    void SetUp() override {
        DispatchTest::SetUp();
        with_client();
        g_last_share_viewers.clear();
        set_app_page_sink_for_tests(&ctx->sink);
    }
    void TearDown() override {
        drain_ui_tasks();
        set_app_page_sink_for_tests(nullptr);
        g_last_share_viewers.clear();
        DispatchTest::TearDown();
    }
    std::vector<std::string> viewers_on(std::vector<SentEvent> const& sent, std::string const& channel) {
        std::vector<std::string> out;
        for (auto const& s : sent)
            if (s.event == "shareViewers" && s.channel == channel) out.push_back(s.payload);
        return out;
    }
};

TEST_F(ShareViewers, CountsAndTheShareEndReachOverlayAndCompactWindowAndStay) {
    RemoteControlService remote(clock);
    remote.set_share_viewers_callback(on_share_viewers);
    std::string const counts = R"({"byLane":{"MID":2},"lanes":["MID"],"mirror":1,"total":3})";

    remote.handle_sse_event({"share.viewers", counts, ""});
    EXPECT_TRUE(g_last_share_viewers.empty()) << "pages are touched on the UI thread only";
    drain_ui_tasks();
    auto sent = events();
    EXPECT_EQ(viewers_on(sent, "overlay"), std::vector<std::string>{counts});
    EXPECT_EQ(viewers_on(sent, "champ"), std::vector<std::string>{counts});
    EXPECT_EQ(g_last_share_viewers, counts);

    std::string const zero = R"({"byLane":{},"lanes":[],"mirror":0,"total":0})";
    remote.handle_sse_event({"share.ended", "", ""});
    drain_ui_tasks();
    sent = events();
    EXPECT_EQ(viewers_on(sent, "overlay"), std::vector<std::string>{zero});
    EXPECT_EQ(viewers_on(sent, "champ"), std::vector<std::string>{zero});
    EXPECT_EQ(g_last_share_viewers, zero);

    // The overlay asks again later and gets the last counts.
    ipc("queryRecordingState");
    drain();
    EXPECT_EQ(viewers_on(events(), "overlay"), std::vector<std::string>{zero});
}

}  // namespace
}  // namespace yonu::testing
