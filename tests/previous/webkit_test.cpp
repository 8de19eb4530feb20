// The earlier build in the real engine: only the trusted main frame gets
// window.yonu with its own extras, "openExternal" hands the system browser
// web addresses only, and the main window stays one window whatever page is
// asked for while its browser is being made.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "browser/webkit_harness.h"
#include "desktop/browser/app.h"
#include "desktop/browser/client.h"
#include "desktop/browser/local_http_server.h"
#include "desktop/recording/recording_store.h"
#include "desktop/util/debug_log.h"
#include "platform/browser/web_engine.h"
#include "platform/host_window.h"
#include "previous/shell/choices.h"
#include "previous/shell/main_window.h"
#include "previous/shell/ui_commands.h"

namespace yonu::previous {
namespace {

namespace fs = std::filesystem;
namespace web = platform::web;

// The harness's page server and pump, as the engine's own tests use them.
using yonu::testing::PageServer;
using yonu::testing::pump_until;

// The real host windows, counting those made.
class CountingHostWindows : public platform::HostWindows {
public:
    explicit CountingHostWindows(std::shared_ptr<platform::HostWindows> real) : real_(std::move(real)) {}
    platform::WindowId create(platform::HostWindowParams params) override {
        ++created;
        return real_->create(std::move(params));
    }
    void destroy(platform::WindowId w) override { real_->destroy(w); }
    bool exists(platform::WindowId w) override { return real_->exists(w); }
    void show(platform::WindowId w, platform::ShowCommand c) override { real_->show(w, c); }
    void bring_to_front(platform::WindowId w) override { real_->bring_to_front(w); }
    void set_min_size(platform::WindowId w, int width, int height) override { real_->set_min_size(w, width, height); }
    platform::WindowId embed_parent(platform::WindowId w) override { return real_->embed_parent(w); }
    void set_child_area(platform::WindowId w, platform::Rect const& r) override { real_->set_child_area(w, r); }

    std::shared_ptr<platform::HostWindows> const& real() const { return real_; }
    int created = 0;

private:
    std::shared_ptr<platform::HostWindows> real_;
};

class PreviousWebKitTest : public ::testing::Test {
protected:
    void SetUp() override {
        char const* display = std::getenv("DISPLAY");
        if (!display || !*display) GTEST_SKIP() << "no X display";
        dir_ = fs::temp_directory_path() / ("yonu_prev_webkit_" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        set_debug_log_path_for_tests((dir_ / "debug.log").string());
        set_trusted_origins({server_.origin()});
        web::Settings settings;
        settings.extension_dir = std::string(YONU_BIN_DIR) + "/web-extensions";
        apply_previous_browser_choices();
        settings.render_init_data = render_init_data();
        ASSERT_TRUE(web::initialize(settings, std::make_shared<YonuApp>()));
        set_system_browser_opener([this](std::string const& url) { opened_.push_back(url); });
    }
    void TearDown() override {
        if (app_.client) {
            app_.client->CloseBrowser(true);
            pump_until([&] { return !app_.browser_alive; }, std::chrono::seconds(5));
            app_.client.reset();
        }
        if (main_window_exists(app_)) platform::host_windows().destroy(app_.host);
        if (windows_) platform::set_host_windows(windows_->real());
        if (client_) {
            client_->CloseBrowser(true);
            pump_until([&] { return client_->GetBrowser() == nullptr; }, std::chrono::seconds(5));
            client_.reset();
        }
        if (!dir_.empty()) web::shutdown();
        set_system_browser_opener(nullptr);
        set_debug_log_path_for_tests("");
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    void open(std::string const& url) {
        client_ = std::make_shared<YonuClient>(nullptr);
        client_->ipc_forward = [this](std::string const& n, std::string const& p) { received_.emplace_back(n, p); };
        web::WindowInfo info;
        info.width = 400;
        info.height = 300;
        ASSERT_TRUE(web::create_browser(info, client_, url));
    }
    std::vector<std::string> payloads() const {
        std::vector<std::string> out;
        for (auto const& [n, p] : received_) out.push_back(n + "=" + p);
        return out;
    }
    std::string main_url() const {
        auto const browser = app_.client ? app_.client->GetBrowser() : nullptr;
        auto const frame = browser ? browser->main_frame() : nullptr;
        return frame ? frame->url() : std::string();
    }
    std::string log_text() const {
        std::ifstream in(dir_ / "debug.log");
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    bool got(std::string const& entry) const {
        auto const all = payloads();
        return std::find(all.begin(), all.end(), entry) != all.end();
    }

    PageServer server_;
    PageServer other_;
    fs::path dir_;
    std::shared_ptr<YonuClient> client_;
    PreviousApp app_;
    std::shared_ptr<CountingHostWindows> windows_;
    std::vector<std::pair<std::string, std::string>> received_;
    std::vector<std::string> opened_;
};

TEST_F(PreviousWebKitTest, OnlyTheTrustedMainFrameHasTheEarlierBridge) {
    other_.add("/frame", R"HTML(<html><body><script>
        parent.postMessage("frame:" + typeof window.yonu, "*");
    </script></body></html>)HTML");
    server_.add("/inner", R"HTML(<html><body><script>
        parent.postMessage("same-origin-frame:" + typeof window.yonu, "*");
    </script></body></html>)HTML");
    server_.add("/home",
                "<html><body><script>"
                "window.addEventListener('message', e => yonu.sendMessage('iframe', String(e.data)));"
                "yonu.sendMessage('about', yonu.getAppVersion() + '|' + yonu.getPlatform() + '|' +"
                " yonu.isDesktopApp() + '|' + typeof yonu.generateMontage + '|' + typeof yonu.getAuthToken);"
                "yonu.openExternal('file:///etc/passwd');"
                "yonu.openExternal('javascript:alert(1)');"
                "yonu.openExternal('https://example.org/');"
                "</script><iframe src=\"" +
                    other_.origin() + "/frame\"></iframe><iframe src=\"/inner\"></iframe></body></html>");
    open(server_.origin() + "/home");
    ASSERT_TRUE(pump_until([&] { return received_.size() >= 3 && !opened_.empty(); }));
    EXPECT_TRUE(got("about=1.0.0|windows|true|undefined|function"));
    EXPECT_TRUE(got("iframe=frame:undefined"));
    EXPECT_TRUE(got("iframe=same-origin-frame:undefined"));
    // Let the other two requests arrive if they were going to.
    pump_until([] { return false; }, std::chrono::milliseconds(500));
    EXPECT_EQ(opened_, std::vector<std::string>{"https://example.org/"});
}

TEST_F(PreviousWebKitTest, APageAskedForWhileTheBrowserIsBeingMadeOpensInTheOneMainWindow) {
    server_.add("/home", "<html><body>home</body></html>");
    server_.add("/champ-select", "<html><body>champ select</body></html>");
    windows_ = std::make_shared<CountingHostWindows>(platform::set_host_windows(nullptr));
    platform::set_host_windows(windows_);
    std::string const home = server_.origin() + "/home?source=desktop";
    std::string const champ = server_.origin() + "/champ-select?source=desktop";

    // Start-up opens the home page; the client's ChampSelect comes before
    // the engine made the browser.
    open_main_window(app_, home, nullptr);
    ASSERT_TRUE(app_.client);
    ASSERT_EQ(app_.client->GetBrowser(), nullptr);
    open_main_window(app_, champ, nullptr);
    ASSERT_TRUE(pump_until([&] {
        return log_text().find("[Yonu] Pagina carregada. Status: 200 URL: " + champ) != std::string::npos;
    })) << main_url()
        << "\n"
        << log_text();
    // The home page, loaded first, does not come back over it.
    pump_until([] { return false; }, std::chrono::milliseconds(500));
    EXPECT_EQ(main_url(), champ);
    EXPECT_EQ(windows_->created, 1);

    // Once made, the browser is navigated in place.
    open_main_window(app_, home, nullptr);
    EXPECT_TRUE(pump_until([&] { return main_url() == home; }));
    EXPECT_EQ(windows_->created, 1);
    EXPECT_TRUE(main_window_exists(app_));
}

TEST_F(PreviousWebKitTest, APageAskedForWhileTheFirstOneStillLoadsReplacesIt) {
    server_.add("/home", "<html><body>home</body></html>");
    server_.add("/champ-select", "<html><body>champ select</body></html>");
    std::string const home = server_.origin() + "/home?source=desktop";
    std::string const champ = server_.origin() + "/champ-select?source=desktop";

    // The client's ChampSelect right after the home page started loading.
    open_main_window(app_, home, nullptr);
    ASSERT_TRUE(pump_until([&] { return main_url() == home; }));
    open_main_window(app_, champ, nullptr);
    EXPECT_TRUE(pump_until([&] {
        return log_text().find("[Yonu] Pagina carregada. Status: 200 URL: " + champ) != std::string::npos;
    })) << log_text();
    EXPECT_EQ(main_url(), champ);
    EXPECT_EQ(log_text().find("bloqueada"), std::string::npos) << log_text();
}

// The library hands its videos as local-scheme addresses, and the page's
// <video> plays one.
TEST_F(PreviousWebKitTest, TheLibrarysVideoPlaysThroughItsAddress) {
    // The user's recordings folder as Brazilian desktops name it.
    fs::path const root = dir_ / "Vídeos" / "Meus jogos";
    fs::create_directories(root);
    std::string const video = (root / "yonu_20250101_120000.mp4").string();
    ASSERT_TRUE(yonu::testing::make_recording(video));
    PreviousApp library;
    library.store = std::make_shared<RecordingStore>(root.string());
    ASSERT_FALSE(
        library.store->write_sidecar(video, 55, "BR1", "Ana", "BR1", "p", "Ahri", 1, 6000, nlohmann::json::array())
            .empty());
    g_local_http_server().set_root_provider([root] { return root.string(); });

    // The library's own answer names the video.
    std::string listed;
    IpcContext ctx{library,
                   [&](std::string const& e, std::string const& p) {
                       if (e == "localRecordings") listed = p;
                   },
                   [](std::function<void()> f) { f(); },
                   WindowOps{},
                   std::make_shared<Workers>(),
                   &ClipGenerator::cut_single,
                   std::string(),
                   std::string()};
    handle_yonu_ipc(ctx, "listLocalRecordings", "");
    auto const doc = nlohmann::json::parse(listed, nullptr, false);
    ASSERT_TRUE(doc.contains("recordings") && doc["recordings"].size() == 1) << listed;
    std::string const url = doc["recordings"][0].value("videoUrl", "");
    ASSERT_EQ(url.rfind("yonu://local/", 0), 0u) << url;

    server_.add("/library",
                "<html><body><script>" + yonu::testing::video_player_script(url) + "</script></body></html>");
    open(server_.origin() + "/library");
    auto const video_state = [&] {
        for (auto const& [n, p] : received_)
            if (n == "video") return p;
        return std::string();
    };
    EXPECT_TRUE(pump_until([&] { return !video_state().empty(); }, std::chrono::seconds(30))) << log_text();
    EXPECT_EQ(video_state(), "playing") << log_text();
    EXPECT_TRUE(
        pump_until([&] { return log_text().find("[LocalFile] OK ") != std::string::npos; }, std::chrono::seconds(5)))
        << log_text();
    EXPECT_NE(log_text().find("[LocalFile] decoded path=" + video), std::string::npos) << log_text();
    EXPECT_EQ(log_text().find("[LocalFile] FAIL"), std::string::npos) << log_text();
    g_local_http_server().set_root_provider(nullptr);
}

}  // namespace
}  // namespace yonu::previous
