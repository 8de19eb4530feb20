// The dispatcher behind real pages: commands come from the bridge of the
// real engine, and answers go back into the page as DOM events.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "browser/webkit_harness.h"
#include "desktop/core/config_manager.h"
#include "desktop/recording/recording_store.h"
#include "dispatch_fixture.h"

namespace yonu {
namespace {

using testing::pump_until;

class DispatcherInWebKit : public testing::DispatchTest {
protected:
    void SetUp() override {
        DispatchTest::SetUp();
        if (!testing::have_display()) GTEST_SKIP() << "no X display (DISPLAY unset)";
        ASSERT_TRUE(testing::start_engine({server.origin()}, log_path)) << "the engine did not start; debug log:\n"
                                                                        << testing::read_text(log_path);
        engine_started = true;
        app.config = std::make_shared<ConfigManager>();
        app.config->configPath = (root / "config.json").string();
        app.config->recording.outputDir = rec.string();
        // Answers to the main page reach the real page (and are recorded).
        ctx->sink = PageSink(
            app,
            [this](std::string const& event, std::string const& payload) {
                record("main", event, payload);
                if (app.client) app.client->SendToRenderer(event, payload);
            },
            [this](std::string const& e, std::string const& p) { record("champ", e, p); },
            [this](std::string const& e, std::string const& p) { record("overlay", e, p); },
            [this](std::string const& e, std::string const& p) { record("queue", e, p); });
    }
    void TearDown() override {
        if (auto client = app.client) {
            client->CloseBrowser(true);
            pump_until([&] { return client->GetBrowser() == nullptr; }, std::chrono::seconds(5));
        }
        app.client.reset();
        if (engine_started) platform::web::shutdown();
        DispatchTest::TearDown();
    }

    void record(char const* channel, std::string const& event, std::string const& payload) {
        std::lock_guard<std::mutex> lock(sink.mutex);
        sink.sent.push_back({channel, event, payload});
    }

    // The main page on `url`, its commands going through the dispatcher;
    // "probe" messages (unknown to the dispatcher) are the page's reports.
    void open(std::string const& url) {
        auto client = std::make_shared<YonuClient>(nullptr);
        app.client = client;
        auto forward = make_ipc_forward(*ctx);
        client->ipc_forward = [this, forward](std::string const& name, std::string const& payload) {
            if (name == "probe") {
                reports.push_back(payload);
                return;
            }
            commands.push_back(name);
            forward(name, payload);
        };
        platform::web::WindowInfo info;
        info.width = 400;
        info.height = 300;
        ASSERT_TRUE(platform::web::create_browser(info, client, url));
        ASSERT_TRUE(pump_until([&] { return client->GetBrowser() != nullptr; }));
    }
    bool reported(std::string const& text) const {
        return std::find(reports.begin(), reports.end(), text) != reports.end();
    }

    testing::PageServer server;
    testing::PageServer other;  // an origin the program does not trust
    bool engine_started = false;
    std::vector<std::string> commands;
    std::vector<std::string> reports;
};

TEST_F(DispatcherInWebKit, TheTrustedPageGetsItsSettingsAsAnEvent) {
    server.add("/settings", R"HTML(<html><body><script>
        window.addEventListener("yonu:settings", e => yonu.sendMessage("probe",
            "settings:" + typeof e.detail + ":" + (e.detail.outputDir === undefined ? "none" : "dir")));
        window.yonu.getSettings();
    </script></body></html>)HTML");
    open(server.origin() + "/settings");
    ASSERT_TRUE(pump_until([&] { return !reports.empty(); }));
    EXPECT_EQ(reports[0], "settings:object:dir");
    EXPECT_EQ(commands, std::vector<std::string>{"getSettings"});
}

TEST_F(DispatcherInWebKit, AFrameOfAnotherOriginCannotReachTheTrayPanelCommands) {
    // The frame tries every way to the bridge; only the page's own report,
    // after the frame has run, reaches the native side.
    other.add("/frame", R"HTML(<html><body><script>
        let how = [];
        try { window.yonu.sendMessage("painelAcao", JSON.stringify({acao: "sair"})); how.push("own"); } catch (e) {}
        try { parent.yonu.sendMessage("painelAcao", JSON.stringify({acao: "sair"})); how.push("parent"); } catch (e) {}
        try { top.yonu.sendMessage("painelAcao", JSON.stringify({acao: "Fechar"})); how.push("top"); } catch (e) {}
        parent.postMessage("frame-done:" + how.join(","), "*");
    </script></body></html>)HTML");
    server.add("/panel",
               "<html><body><script>"
               "window.addEventListener('message', e => yonu.sendMessage('probe', String(e.data)));"
               "</script><iframe src=\"" +
                   other.origin() + "/frame\"></iframe></body></html>");
    open(server.origin() + "/panel");
    ASSERT_TRUE(pump_until([&] { return !reports.empty(); }));
    EXPECT_EQ(reports[0], "frame-done:");
    EXPECT_TRUE(commands.empty());
    run_posted();
    EXPECT_TRUE(ops.take().empty());
    EXPECT_EQ(log_text().find("painelAcao"), std::string::npos);
}

TEST_F(DispatcherInWebKit, EditCommandsActOnThePageFocusedField) {
    server.add("/edit", R"HTML(<html><body><input id="f" value="abc"><script>
        const f = document.getElementById("f");
        f.focus();
        f.addEventListener("input", () => yonu.sendMessage("probe", "value:" + f.value));
        yonu.sendMessage("editCommand", JSON.stringify({cmd: "selectAll"}));
        yonu.sendMessage("editCommand", JSON.stringify({cmd: "cut"}));
    </script></body></html>)HTML");
    open(server.origin() + "/edit");
    ASSERT_TRUE(pump_until([&] { return reported("value:"); }));
    EXPECT_EQ(commands, (std::vector<std::string>{"editCommand", "editCommand"}));
}

// The user picks a folder of their own videos on the settings page: it is
// refused, and clearing old recordings takes nothing of it. Once it holds a
// recording of ours it is accepted, and clearing takes only that recording.
TEST_F(DispatcherInWebKit, AFolderOfTheUsersVideosKeepsThemThroughTheSettingsPage) {
    namespace fs = std::filesystem;
    app.store = std::make_shared<RecordingStore>(rec.string());
    fs::path const family = root / "Family videos";
    std::vector<fs::path> const users = {family / "clips" / "clip_goal.mp4", family / "trip.mp4", family / "trip.json",
                                         family / "yonu_vacation.mp4", family / "montage_family.mp4"};
    fs::create_directories(family / "clips");
    for (auto const& p : users) std::ofstream(p) << (p.extension() == ".json" ? R"({"place": "beach"})" : "video");
    server.add("/choose", R"HTML(<html><body><script>
        window.addEventListener("yonu:settingsSaved", e => {
            yonu.sendMessage("probe", "saved:" + e.detail.success);
            yonu.clearOldRecordings();
        });
        window.addEventListener("yonu:recordingsCleared", e => yonu.sendMessage("probe", "cleared:" + e.detail.removed));
        yonu.saveSettings(JSON.stringify({outputDir: )HTML" +
                              nlohmann::json(family.string()).dump() + R"HTML(}));
    </script></body></html>)HTML");

    open(server.origin() + "/choose");
    ASSERT_TRUE(pump_until([&] { return reports.size() >= 2; }));
    EXPECT_EQ(reports, (std::vector<std::string>{"saved:false", "cleared:0"}));
    EXPECT_EQ(app.store->dir(), rec.string());
    EXPECT_EQ(app.config->recording.outputDir, rec.string());
    for (auto const& p : users) EXPECT_TRUE(fs::exists(p)) << p;

    // A match of ours recorded there (named as the recorder names it, with
    // its sidecar): the folder is now the library's, and clearing takes it.
    fs::path const ours = family / "yonu_20251214_203015.mp4";
    std::ofstream(ours) << "video";
    RecordingStore(family.string()).write_sidecar(ours.string(), 4242, "BR1", "", "", "", "", 1, 1000, nullptr);
    reports.clear();
    app.client->CloseBrowser(true);
    pump_until([&] { return app.client->GetBrowser() == nullptr; }, std::chrono::seconds(5));
    open(server.origin() + "/choose");
    ASSERT_TRUE(pump_until([&] { return reports.size() >= 2; }));
    EXPECT_EQ(reports, (std::vector<std::string>{"saved:true", "cleared:1"}));
    EXPECT_EQ(app.store->dir(), fs::canonical(family).string());
    EXPECT_FALSE(fs::exists(ours));
    EXPECT_FALSE(fs::exists(family / "yonu_20251214_203015.json"));
    for (auto const& p : users) EXPECT_TRUE(fs::exists(p)) << p;
}

}  // namespace
}  // namespace yonu
