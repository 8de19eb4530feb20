// The CA the program trusts beside the system's store, on the real engine:
// a loopback page whose certificate chains to it loads at once, as a page
// the system trusts does (no failed first load, no certificate question);
// a page whose certificate does not chain to it still gets the question.
// The engine keeps the settings it started with for the whole process,
// hence a program of its own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "browser/webkit_harness.h"
#include "peers/harness/peer_server.h"

namespace yonu {
namespace {

namespace fs = std::filesystem;
namespace web = platform::web;
using testing::pump_until;

// What the engine told the page's client.
class LoadWatch : public web::Client {
public:
    std::shared_ptr<web::Browser> browser;
    std::vector<int> loads;  // the main frame's statuses, in order
    int failures = 0;
    int questions = 0;

    void on_after_created(std::shared_ptr<web::Browser> b) override { browser = std::move(b); }
    void on_before_close(std::shared_ptr<web::Browser>) override { browser.reset(); }
    void on_load_end(std::shared_ptr<web::Browser>, std::shared_ptr<web::Frame> frame, int status) override {
        if (frame && frame->is_main()) loads.push_back(status);
    }
    void on_load_error(std::shared_ptr<web::Browser>, std::shared_ptr<web::Frame>, int, const std::string&,
                       const std::string&) override {
        ++failures;
    }
    // Answered as the program answers a loopback peer: go on.
    bool on_certificate_error(std::shared_ptr<web::Browser>, int, const std::string&,
                              std::shared_ptr<web::CertificateCallback> answer) override {
        ++questions;
        answer->cont();
        return true;
    }
};

class WebKitTrust : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = fs::temp_directory_path() / ("yonu_webkit_trust_" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        if (!testing::have_display()) return;
        set_debug_log_path_for_tests((dir_ / "yonu-debug.log").string());
        web::Settings settings;
        settings.extension_dir = std::string(YONU_BIN_DIR) + "/web-extensions";
        settings.render_init_data = render_init_data();
        settings.ca_file = peers::test_pki().ca_file;
        started_ = web::initialize(settings, std::make_shared<YonuApp>());
    }
    static void TearDownTestSuite() {
        if (started_) web::shutdown();
        set_debug_log_path_for_tests("");
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    void SetUp() override {
        if (!testing::have_display()) GTEST_SKIP() << "no X display (DISPLAY unset)";
        ASSERT_TRUE(started_) << "the engine did not start";
    }

    // Loads the server's page in a new windowless browser until it has
    // loaded with 200 (or the bound passes), then closes the browser.
    static std::shared_ptr<LoadWatch> load(peers::PeerServer& server) {
        peers::Reply page = peers::Reply::text("<html><body style='background:#123a6b'>Yonu</body></html>");
        page.content_type = "text/html; charset=utf-8";
        server.on("GET", "/", page);
        EXPECT_TRUE(server.start());
        auto watch = std::make_shared<LoadWatch>();
        web::WindowInfo info;
        info.windowless = true;
        info.width = 200;
        info.height = 100;
        EXPECT_TRUE(web::create_browser(info, watch, server.url("/")));
        auto loaded = [&] { return std::find(watch->loads.begin(), watch->loads.end(), 200) != watch->loads.end(); };
        EXPECT_TRUE(pump_until(loaded, std::chrono::seconds(30)));
        if (watch->browser) watch->browser->host()->close_browser(true);
        pump_until([&] { return watch->browser == nullptr; }, std::chrono::seconds(10));
        return watch;
    }

    static inline fs::path dir_;
    static inline bool started_ = false;
};

TEST_F(WebKitTrust, APageSignedByTheProgramsCaLoadsOnceWithoutAQuestion) {
    peers::PeerServer server(peers::PeerServer::Scheme::https);
    auto watch = load(server);
    EXPECT_EQ(watch->questions, 0) << "the engine did not trust the program's CA";
    EXPECT_EQ(watch->failures, 0);
    EXPECT_EQ(watch->loads, std::vector<int>{200});
}

TEST_F(WebKitTrust, APageNotSignedByItStillGetsTheQuestion) {
    peers::PeerServer server(peers::PeerServer::Scheme::https, /*self_signed=*/true);
    auto watch = load(server);
    EXPECT_EQ(watch->questions, 1);
    // The first load failed; the client's answer loads it again.
    EXPECT_EQ(watch->loads, (std::vector<int>{0, 200}));
}

}  // namespace
}  // namespace yonu
