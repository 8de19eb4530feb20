// The windowed client on the stand-in engine: page messages and their trust,
// openExternal's filter, navigation and popups, certificates, the error
// page, console lines and the life span.
#include "desktop/browser/client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "browser/fake_web_engine.h"
#include "desktop/browser/js_bridge.h"
#include "desktop/util/debug_log.h"
#include "platform/display.h"

namespace yonu {
namespace {

using testing::FakeBrowser;
using testing::FakeCertificateCallback;
using testing::FakeFrame;

class ClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        set_trusted_origins({"https://app.yonu.gg"});
        log_ = std::filesystem::temp_directory_path() / ("yonu_client_log_" + std::to_string(::getpid()));
        set_debug_log_path_for_tests(log_.string());
        set_system_browser_opener([this](const std::string& url) { opened.push_back(url); });
        client = std::make_shared<YonuClient>([this] { ++closed; });
        client->ipc_forward = [this](const std::string& n, const std::string& p) { forwarded.emplace_back(n, p); };
        browser = std::make_shared<FakeBrowser>(7, "https://app.yonu.gg/home");
        client->on_after_created(browser);
    }
    void TearDown() override {
        set_system_browser_opener(nullptr);
        set_debug_log_path_for_tests("");
        std::filesystem::remove(log_);
        set_trusted_origins({});
    }
    std::vector<std::string> log_lines() {
        std::ifstream f(log_);
        std::vector<std::string> lines;
        std::string line;
        while (std::getline(f, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            lines.push_back(line.substr(line.find("] ") + 2));
        }
        return lines;
    }
    bool ipc(std::shared_ptr<web::Frame> frame, std::vector<std::string> args) {
        return client->on_process_message_received(browser, frame, web::ProcessId::renderer,
                                                   web::ProcessMessage{"yonu_ipc", std::move(args)});
    }

    std::filesystem::path log_;
    std::shared_ptr<YonuClient> client;
    std::shared_ptr<FakeBrowser> browser;
    std::vector<std::string> opened;
    std::vector<std::pair<std::string, std::string>> forwarded;
    int closed = 0;
};

TEST_F(ClientTest, PageMessagesOnlyFromTrustedMainFrame) {
    auto iframe = std::make_shared<FakeFrame>(false, "https://app.yonu.gg/embedded");
    EXPECT_TRUE(ipc(iframe, {"getSettings", ""}));
    EXPECT_TRUE(ipc(nullptr, {"getSettings", ""}));
    browser->main->set_url("https://evil.example/");
    EXPECT_TRUE(ipc(browser->main, {"getSettings", ""}));
    EXPECT_TRUE(forwarded.empty());
    browser->main->set_url("https://app.yonu.gg/home");
    EXPECT_TRUE(ipc(browser->main, {"getSettings"}));
    EXPECT_TRUE(ipc(browser->main, {}));  // consumed silently
    EXPECT_TRUE(ipc(browser->main, {"saveSettings", "{\"a\":1}", "extra"}));
    EXPECT_FALSE(client->on_process_message_received(browser, browser->main, web::ProcessId::renderer,
                                                     web::ProcessMessage{"other", {"x"}}));
    ASSERT_EQ(forwarded.size(), 2u);
    EXPECT_EQ(forwarded[0], std::make_pair(std::string("getSettings"), std::string()));
    EXPECT_EQ(forwarded[1].second, "{\"a\":1}");
    const auto lines = log_lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "[Yonu] IPC descartado de frame nao confiavel: https://app.yonu.gg/embedded");
    EXPECT_EQ(lines[1], "[Yonu] IPC descartado de frame nao confiavel: ");
    EXPECT_EQ(lines[2], "[Yonu] IPC descartado de frame nao confiavel: https://evil.example/");

    client->ipc_forward = nullptr;
    ipc(browser->main, {"getSettings", ""});
    EXPECT_EQ(log_lines().back(), "[Yonu] IPC nao tratado (sem forward): getSettings");
}

TEST_F(ClientTest, OpenExternalSchemeFilter) {
    struct Case {
        const char* url;
        bool opened;
    } cases[] = {
        {"HTTPS://example.com/a", true}, {"http://", true},    {"mailto:a@b.c", true},
        {"https:/example.com", false},   {"ftp://x/y", false}, {"javascript:alert(1)", false},
        {"file:///etc/passwd", false},   {"http:/", false},    {"", false},
    };
    for (const auto& c : cases) {
        opened.clear();
        forwarded.clear();
        ipc(browser->main, {"openExternal", c.url});
        EXPECT_EQ(!opened.empty(), c.opened) << c.url;
        if (c.opened) {
            EXPECT_EQ(opened[0], c.url);
        }
        EXPECT_TRUE(forwarded.empty()) << "openExternal never reaches the forward";
    }
    EXPECT_EQ(log_lines().back(), "[Yonu] openExternal recusado (scheme nao permitido): ");
}

// With mail addresses turned off only "mailto:" changes: web addresses still
// go out.
TEST_F(ClientTest, MailAddressesCanBeRefused) {
    set_external_mailto_allowed(false);
    ipc(browser->main, {"openExternal", "mailto:a@b.c"});
    EXPECT_TRUE(opened.empty());
    EXPECT_EQ(log_lines().back(), "[Yonu] openExternal recusado (scheme nao permitido): mailto:a@b.c");
    ipc(browser->main, {"openExternal", "https://example.com/a"});
    set_external_mailto_allowed(true);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], "https://example.com/a");
    ipc(browser->main, {"openExternal", "mailto:a@b.c"});
    EXPECT_EQ(opened.size(), 2u);
}

TEST_F(ClientTest, NavigationPolicy) {
    auto main = browser->main;
    auto sub = std::make_shared<FakeFrame>(false, "https://app.yonu.gg/x");
    // As the user's click asks for them.
    auto browse = [&](std::shared_ptr<web::Frame> f, const std::string& url) {
        return client->on_before_browse(browser, f, url, true, false);
    };
    EXPECT_FALSE(browse(sub, "https://anything.example/"));
    EXPECT_FALSE(browse(main, "https://app.yonu.gg/settings"));
    EXPECT_FALSE(browse(main, "about:blank"));
    EXPECT_FALSE(browse(main, "https://pay.mercadopago.com.br/checkout"));
    EXPECT_FALSE(browse(main, "https://discord.com/invite/x"));
    EXPECT_TRUE(browse(main, "https://evildiscord.com/"));
    EXPECT_TRUE(browse(main, "http://discord.com/invite/x"));
    EXPECT_EQ(opened.back(), "http://discord.com/invite/x");
    opened.clear();
    EXPECT_TRUE(browse(main, "ABOUT:BLANK"));
    EXPECT_TRUE(opened.empty());
    auto lines = log_lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "[Yonu] Navegacao do main frame bloqueada (origem nao confiavel): ABOUT:BLANK");
    EXPECT_EQ(lines.back(), "[Yonu] openExternal recusado (scheme nao permitido): ABOUT:BLANK");

    // Navigations the user did not ask for (a frame setting top.location,
    // over and over) are refused without the system browser, and said once.
    opened.clear();
    const size_t before = log_lines().size();
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(client->on_before_browse(browser, main, "https://evil.example/" + std::to_string(i), false, false));
        EXPECT_TRUE(client->on_before_browse(browser, main, "https://evil.example/r", false, true));
    }
    EXPECT_FALSE(client->on_before_browse(browser, main, "https://app.yonu.gg/settings", false, false));
    EXPECT_TRUE(opened.empty());
    lines = log_lines();
    ASSERT_EQ(lines.size(), before + 1);
    EXPECT_EQ(lines.back(), "[Yonu] Navegacao do main frame bloqueada (origem nao confiavel): https://evil.example/0");
    // The user's own click still goes out.
    EXPECT_TRUE(browse(main, "https://evil.example/clicked"));
    EXPECT_EQ(opened, std::vector<std::string>{"https://evil.example/clicked"});

    // Popups never open inside; a URL goes to the system browser.
    opened.clear();
    EXPECT_TRUE(client->on_before_popup(browser, main, ""));
    EXPECT_TRUE(opened.empty());
    EXPECT_TRUE(client->on_before_popup(browser, main, "https://example.com/"));
    EXPECT_EQ(opened, std::vector<std::string>{"https://example.com/"});
}

TEST_F(ClientTest, CertificateErrorsOnlyOnLoopback) {
    auto cb = std::make_shared<FakeCertificateCallback>();
    EXPECT_TRUE(client->on_certificate_error(browser, -200, "https://localhost:2999/liveclientdata", cb));
    EXPECT_TRUE(client->on_certificate_error(browser, -200, "https://127.0.0.1/x", cb));
    EXPECT_FALSE(client->on_certificate_error(browser, -200, "https://127.0.0.2/x", cb));
    EXPECT_FALSE(client->on_certificate_error(browser, -200, "https://app.yonu.gg/", cb));
    EXPECT_EQ(cb->continued, 2);
}

TEST_F(ClientTest, ErrorPage) {
    client->on_load_error(browser, browser->main, web::kErrAborted, "aborted", "https://x/");
    EXPECT_TRUE(browser->main->loaded.empty());
    EXPECT_TRUE(client->error_page_url().empty());

    const std::string failed = "https://app.yonu.gg/a\"b<c>'d&e";
    client->on_load_error(browser, browser->main, -105, "ERR_NAME_NOT_RESOLVED", failed);
    ASSERT_EQ(browser->main->loaded.size(), 1u);
    const std::string first = client->error_page_url();
    EXPECT_EQ(browser->main->loaded[0], first);
    const std::string prefix = "data:text/html;charset=utf-8;base64,";
    ASSERT_EQ(first.rfind(prefix, 0), 0u);
    // The page: escaped URL in text and in the button's script, which holds the URL as JSON.
    const std::string page = [&] {
        // Decode base64 with the same table.
        std::string in = first.substr(prefix.size()), out;
        auto val = [](char c) -> int {
            const std::string t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
            return static_cast<int>(t.find(c));
        };
        for (size_t i = 0; i + 3 < in.size() + 0 && i < in.size(); i += 4) {
            int a = val(in[i]), b = val(in[i + 1]);
            out += static_cast<char>((a << 2) | (b >> 4));
            if (in[i + 2] != '=') out += static_cast<char>(((b & 15) << 4) | (val(in[i + 2]) >> 2));
            if (in[i + 3] != '=') out += static_cast<char>(((val(in[i + 2]) & 3) << 6) | val(in[i + 3]));
        }
        return out;
    }();
    EXPECT_NE(page.find("URL: https://app.yonu.gg/a&quot;b&lt;c&gt;&#39;d&amp;e</p>"), std::string::npos) << page;
    EXPECT_NE(page.find("Erro: ERR_NAME_NOT_RESOLVED (-105)</p>"), std::string::npos);
    EXPECT_NE(
        page.find("onclick=\"location.replace(&quot;https://app.yonu.gg/a\\&quot;b&lt;c&gt;&#39;d&amp;e&quot;)\""),
        std::string::npos)
        << page;
    EXPECT_EQ(page.rfind("<html><head><meta charset=\"utf-8\"></head><body style=\"background:#1a1a2e;", 0), 0u);

    // The stored error page may be navigated to; after a second error only the new one.
    EXPECT_FALSE(client->on_before_browse(browser, browser->main, first, false, false));
    client->on_load_error(browser, std::make_shared<FakeFrame>(false, "x"), -2, "failed", "https://app.yonu.gg/b");
    EXPECT_NE(client->error_page_url(), first);
    EXPECT_TRUE(client->on_before_browse(browser, browser->main, first, false, false));
}

// A failed navigation to an address the program does not own (a frame's
// top.location to wherever it chose) leaves the page as it is: no error page
// shows that address or retries it.
TEST_F(ClientTest, AFailedForeignNavigationKeepsThePage) {
    for (const std::string failed : {"https://evil.example/phish", "http://127.0.0.1:9/x", "https://discord.com/x"}) {
        client->on_load_error(browser, browser->main, -105, "ERR_NAME_NOT_RESOLVED", failed);
        EXPECT_TRUE(browser->main->loaded.empty()) << failed;
        EXPECT_TRUE(client->error_page_url().empty()) << failed;
    }
}

TEST(ClientDetail, Base64AndConsoleLines) {
    EXPECT_EQ(detail::base64_encode(""), "");
    EXPECT_EQ(detail::base64_encode("f"), "Zg==");
    EXPECT_EQ(detail::base64_encode("fo"), "Zm8=");
    EXPECT_EQ(detail::base64_encode("foobar"), "Zm9vYmFy");

    EXPECT_EQ(detail::console_log_line(web::LogSeverity::info, "x", "s", 1, "p"), "");
    EXPECT_EQ(detail::console_log_line(web::LogSeverity::warning, "w", "app.js", 12, "https://a/b?token=1"),
              "[Console] WARN w @ app.js:12 page=https://a/b");
    const std::string long_msg(700, 'm');
    const std::string long_src = std::string(100, 'a') + std::string(160, 'b');
    const std::string line =
        detail::console_log_line(web::LogSeverity::fatal, long_msg, long_src, 3, "https://a/" + std::string(200, 'p'));
    EXPECT_EQ(line, "[Console] ERROR " + std::string(600, 'm') + " @ " + std::string(160, 'b') +
                        ":3 page=" + "https://a/" + std::string(110, 'p'));
}

TEST_F(ClientTest, LifeSpanSendAndTitle) {
    EXPECT_EQ(browser->fake_host->zoom, 0.0);
    EXPECT_EQ(client->GetBrowser(), browser);
    client->SendToRenderer("match:found", "{\"a\":1}");
    ASSERT_EQ(browser->main->sent.size(), 1u);
    EXPECT_EQ(browser->main->sent[0].target, web::ProcessId::renderer);
    EXPECT_EQ(browser->main->sent[0].message.name, "yonu_response");
    EXPECT_EQ(browser->main->sent[0].message.args, (std::vector<std::string>{"match:found", "{\"a\":1}"}));

    browser->fake_host->window = 0;
    client->on_title_change(browser, "T");
    EXPECT_EQ(browser->fake_host->title, "");
    browser->fake_host->window = 42;
    client->on_title_change(browser, "Yonu");
    EXPECT_EQ(browser->fake_host->title, "Yonu");

    client->on_console_message(browser, web::LogSeverity::error, "boom", "app.js", 9);
    EXPECT_EQ(log_lines().back(), "[Console] ERROR boom @ app.js:9 page=https://app.yonu.gg/home");
    client->on_load_end(browser, std::make_shared<FakeFrame>(false, "https://x/"), 200);
    client->on_load_end(browser, browser->main, 200);
    EXPECT_EQ(log_lines().back(), "[Yonu] Pagina carregada. Status: 200 URL: https://app.yonu.gg/home");

    client->CloseBrowser(true);
    EXPECT_EQ(browser->fake_host->close_calls, 1);
    EXPECT_TRUE(browser->fake_host->last_force);
    client->on_before_close(browser);
    EXPECT_EQ(closed, 1);
    EXPECT_EQ(client->GetBrowser(), nullptr);
    client->SendToRenderer("x", "null");  // no browser: nothing
    EXPECT_EQ(browser->main->sent.size(), 1u);
    client->CloseBrowser(false);
    EXPECT_EQ(browser->fake_host->close_calls, 1);
}

TEST_F(ClientTest, FullscreenAppliesToTheTopLevelWindow) {
    auto model = std::make_shared<platform::DisplayModel>();
    model->add_monitor({0, 0, 1920, 1080}, {0, 0, 1920, 1040});
    const auto top = model->add_window({100, 100, 900, 700}, "Yonu");
    auto previous = platform::set_current_display(model);
    // The view is embedded in the owner's window: its own id is not a
    // top-level window.
    browser->fake_host->window = 4242;
    browser->fake_host->root_window = top;

    client->on_fullscreen_mode_change(browser, true);
    EXPECT_EQ(log_lines().back(), "[Yonu] Tela cheia ligada");
    EXPECT_EQ(model->window(top)->rect.width(), 1920);
    const auto lines = log_lines().size();
    client->on_fullscreen_mode_change(browser, true);  // already: nothing logged
    EXPECT_EQ(log_lines().size(), lines);
    client->on_fullscreen_mode_change(browser, false);
    EXPECT_EQ(log_lines().back(), "[Yonu] Tela cheia desligada");
    EXPECT_EQ(model->window(top)->rect.width(), 800);

    browser->fake_host->window = 0;  // no native window: nothing
    client->on_fullscreen_mode_change(browser, true);
    EXPECT_EQ(log_lines().back(), "[Yonu] Tela cheia desligada");
    platform::set_current_display(previous);
}

}  // namespace
}  // namespace yonu
