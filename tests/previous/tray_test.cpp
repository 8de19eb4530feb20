// The earlier build's tray: its three items on a model of the system tray,
// each doing its own work, and the status box for each state of the program.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "browser/fake_tray_icon.h"
#include "desktop/league/lcu_service.h"
#include "desktop/recording/recorder.h"
#include "league/fake_client_process.h"
#include "platform/dialogs.h"
#include "platform/http.h"
#include "previous/clips/uploader.h"
#include "previous/shell/choices.h"
#include "previous/shell/tray_actions.h"
#include "service/fake_service.h"
#include "service/fake_service_previous.h"

namespace yonu::previous {
namespace {

using namespace std::chrono_literals;

// Message boxes recorded as "caption|text".
class RecordedDialogs : public platform::Dialogs {
public:
    std::vector<std::string> boxes;
    std::optional<std::string> save_file(platform::SaveFileRequest const&) override { return std::nullopt; }
    std::optional<std::string> pick_folder(std::string const&, std::string const&) override { return std::nullopt; }
    bool message_box(std::string const& text, std::string const& caption, platform::MessageIcon,
                     platform::MessageButtons) override {
        boxes.push_back(caption + "|" + text);
        return true;
    }
};

class PreviousTrayTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::set_tray_icon_factory([this] { return std::make_unique<testing::FakeTrayIcon>(&model_); });
        dialogs_ = std::make_shared<RecordedDialogs>();
        previous_dialogs_ = platform::set_dialogs(dialogs_);
        ::setenv("YONU_WEB_ORIGIN", "https://app.test", 1);
        static int marker = 0;
        tray_.menu_entries = previous_tray_menu;
        ASSERT_TRUE(tray_.initialize(&marker, [this](TrayMenuId id) { on_previous_tray_menu(app_, ops_, id); }));
        ops_.show_front = [this] { calls_.push_back("front"); };
        ops_.open = [this](std::string const& url) { calls_.push_back("open " + url); };
    }
    void TearDown() override {
        tray_.shutdown();
        platform::set_dialogs(previous_dialogs_);
        platform::set_tray_icon_factory(nullptr);
        ::unsetenv("YONU_WEB_ORIGIN");
    }
    // A right click and the item chosen from the menu it shows.
    void choose(TrayMenuId id) {
        model_.on_mouse(platform::TrayMouseEvent{platform::TrayMouse::RightUp, false, std::nullopt});
        ASSERT_TRUE(model_.menu_done);
        model_.menu_done(static_cast<int>(id));
    }

    testing::TrayModel model_;
    SystemTray tray_;
    PreviousApp app_;
    TrayWindowOps ops_;
    std::vector<std::string> calls_;
    std::shared_ptr<RecordedDialogs> dialogs_;
    std::shared_ptr<platform::Dialogs> previous_dialogs_;
};

TEST_F(PreviousTrayTest, EachItemDoesItsOwnWork) {
    model_.on_mouse(platform::TrayMouseEvent{platform::TrayMouse::RightUp, false, std::nullopt});
    std::vector<std::string> texts;
    for (auto const& i : model_.last_menu) texts.push_back(i.separator ? "---" : i.text + "#" + std::to_string(i.id));
    EXPECT_EQ(texts, (std::vector<std::string>{"Abrir yonu#1001", "Status#1002", "---", "Sair#1003"}));
    model_.menu_done(0);  // closed without a choice
    EXPECT_TRUE(calls_.empty());

    // Its browser gone, the window opens again on the home page; else it
    // comes forward as it is.
    choose(TrayMenuId::Open);
    app_.browser_alive = true;
    choose(TrayMenuId::Open);
    // A left click opens it too.
    model_.on_mouse(platform::TrayMouseEvent{platform::TrayMouse::LeftUp, false, std::nullopt});
    EXPECT_EQ(calls_, (std::vector<std::string>{"open https://app.test/home?source=desktop", "front", "front"}));

    choose(TrayMenuId::Status);
    ASSERT_EQ(dialogs_->boxes.size(), 1u);
    EXPECT_EQ(dialogs_->boxes[0], "Yonu - Status|Yonu Desktop v1.0.0\n\nLeague Client: Nao detectado\n");
    EXPECT_FALSE(app_.quit_requested.load());

    choose(TrayMenuId::Exit);
    EXPECT_TRUE(app_.quit_requested.load());
    EXPECT_EQ(calls_.size(), 3u);
    EXPECT_EQ(dialogs_->boxes.size(), 1u);
}

TEST_F(PreviousTrayTest, TheStatusBoxTellsTheClientTheRecordingAndTheUpload) {
    // Recording and uploading without a client.
    app_.recorder = std::make_shared<Recorder>();
    app_.recorder->recording = true;
    peers::FakeService svc;
    peers::PreviousRoutes routes{svc.server()};
    ASSERT_TRUE(svc.start());
    platform::set_default_ca_file(svc.ca_file());
    peers::Reply slow = peers::Reply::json(R"({"id":"slow"})");
    slow.delay = 2s;
    routes.script_upload({slow});
    std::string const video = ::testing::TempDir() + "tray-status-" + std::to_string(::getpid()) + ".mp4";
    std::ofstream(video, std::ios::binary) << std::string(1024, 'v');
    app_.uploader = std::make_shared<Uploader>();
    app_.uploader->set_api_base(svc.api_base());
    app_.uploader->set_auth_token("tok-t");
    app_.uploader->upload_async(video, nlohmann::json::array(), nlohmann::json::object(), [](UploadResult const&) {});
    ASSERT_TRUE(app_.uploader->busy());
    choose(TrayMenuId::Status);
    ASSERT_EQ(dialogs_->boxes.size(), 1u);
    EXPECT_EQ(dialogs_->boxes[0],
              "Yonu - Status|Yonu Desktop v1.0.0\n\nLeague Client: Nao detectado\n\nGravacao em andamento.\n"
              "Upload em andamento...");
    app_.uploader.reset();  // waits for the upload
    app_.recorder->recording = false;

    // A connected client: the player and the phase.
    testing::FakeClientProcess client;
    ASSERT_TRUE(client.start());
    LcuTiming timing;
    timing.detect_retry = 20ms;
    timing.gameflow_period = 50ms;
    app_.lcu = std::make_shared<LcuService>(timing, testing::probe_for_client(client), previous_lcu_options());
    app_.lcu->start([](GameflowPhase, nlohmann::json const&) {});
    auto const deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline &&
           (!app_.lcu->connected.load() || app_.lcu->summoner_name().empty() ||
            app_.lcu->phase.load() != GameflowPhase::Lobby))
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(previous_status_text(app_),
              "Yonu Desktop v1.0.0\n\nLeague Client: Conectado\nInvocador: Name#BR1\nFase: Lobby\n");
    app_.lcu->stop();
    platform::set_default_ca_file("");
    std::filesystem::remove(video);
}

}  // namespace
}  // namespace yonu::previous
