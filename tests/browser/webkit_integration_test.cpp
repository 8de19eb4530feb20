// The browser host on the real engine (WebKitGTK under the X display):
// the bridge's payloads, native events in the page, trust per frame, the
// local file scheme, editing commands and off-screen painting.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "browser/webkit_harness.h"
#include "browser/x_desktop.h"
#include "desktop/browser/client.h"
#include "desktop/browser/local_file_handler.h"
#include "desktop/browser/local_http_server.h"
#include "platform/browser/media_channel.h"
#include "platform/child_process.h"
#include "platform/host_window.h"
#include "platform/log_file.h"
#include "util/another_user.h"

// Last: Xlib's macros would otherwise clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace yonu {
namespace {

namespace fs = std::filesystem;
namespace web = platform::web;
using testing::PageServer;
using testing::pump_until;
using testing::share_of_colour;

struct Received {
    std::vector<std::pair<std::string, std::string>> messages;
    std::string find(const std::string& name) const {
        for (const auto& [n, p] : messages)
            if (n == name) return p;
        return "<none>";
    }
    bool has(const std::string& name) const { return find(name) != "<none>"; }
};

// Keeps the frames an off-screen browser paints.
class FrameGrabber : public web::RenderHandler {
public:
    void get_view_rect(std::shared_ptr<web::Browser>, web::Rect& rect) override { rect = {0, 0, 200, 100}; }
    void on_paint(std::shared_ptr<web::Browser>, web::PaintElementType, const std::vector<web::Rect>&,
                  const void* buffer, int width, int height) override {
        last.assign(static_cast<const unsigned char*>(buffer),
                    static_cast<const unsigned char*>(buffer) + static_cast<size_t>(width) * height * 4);
        w = width;
        h = height;
        ++frames;
    }
    std::vector<unsigned char> last;
    int w = 0, h = 0;
    std::atomic<int> frames{0};
};

class OffscreenClient : public web::Client {
public:
    std::shared_ptr<FrameGrabber> grabber = std::make_shared<FrameGrabber>();
    std::shared_ptr<web::Browser> browser;
    bool loaded = false;
    std::shared_ptr<web::RenderHandler> render_handler() override { return grabber; }
    void on_after_created(std::shared_ptr<web::Browser> b) override { browser = b; }
    void on_load_end(std::shared_ptr<web::Browser>, std::shared_ptr<web::Frame>, int) override { loaded = true; }
    void on_before_close(std::shared_ptr<web::Browser>) override { browser.reset(); }
    bool on_process_message_received(std::shared_ptr<web::Browser>, std::shared_ptr<web::Frame>, web::ProcessId,
                                     const web::ProcessMessage& m) override {
        if (m.name == "yonu_ipc" && m.args.size() == 2) messages.emplace_back(m.args[0], m.args[1]);
        return true;
    }
    std::vector<std::pair<std::string, std::string>> messages;
};

class WebKitTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("yonu_webkit_" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        log_ = (dir_ / "debug.log").string();
        if (!testing::have_display()) GTEST_SKIP() << "no X display (DISPLAY unset)";
        // As the program runs it: a web process of its own started first.
        ASSERT_TRUE(testing::start_engine({server_.origin()}, log_, "", true))
            << "the engine did not start; debug log:\n"
            << testing::read_text(log_);
        set_system_browser_opener([this](const std::string& url) { opened_.push_back(url); });
    }
    void TearDown() override {
        if (client_) {
            client_->CloseBrowser(true);
            pump_until([&] { return client_->GetBrowser() == nullptr; }, std::chrono::seconds(5));
        }
        client_.reset();
        web::shutdown();
        // The host window outlives the engine's requests on the view inside it.
        if (x_display_) {
            XDestroyWindow(static_cast<Display*>(x_display_), x_host_);
            XCloseDisplay(static_cast<Display*>(x_display_));
        }
        if (HasFailure()) std::cerr << "debug log:\n" << testing::read_text(log_);
        set_debug_log_path_for_tests("");
        set_system_browser_opener(nullptr);
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // Opens a windowed browser on `path` of the page server, forwarding the
    // page's commands into received_.
    void open(const std::string& url) {
        client_ = std::make_shared<YonuClient>(nullptr);
        client_->ipc_forward = [this](const std::string& n, const std::string& p) {
            received_.messages.emplace_back(n, p);
        };
        web::WindowInfo info;
        info.width = 400;
        info.height = 300;
        ASSERT_TRUE(web::create_browser(info, client_, url));
        ASSERT_TRUE(pump_until([&] { return client_->GetBrowser() != nullptr; }));
    }

    // The user's click (press and release) at a point of the view.
    void click_at(int x, int y) {
        auto host = client_->GetBrowser()->host();
        ASSERT_TRUE(host);
        host->send_mouse_move_event({x, y, 0}, false);
        host->send_mouse_click_event({x, y, 0}, web::MouseButton::left, false, 1);
        host->send_mouse_click_event({x, y, web::kEventFlagLeftMouseButton}, web::MouseButton::left, true, 1);
    }
    // Opens the program's "/page": `lead` on its left, the foreign "/frame"
    // on its right (x 220 to 390, y 0 to 200), the frame's messages and the
    // page's "ready" passed on to received_.
    void open_page_with_frame(const std::string& lead) {
        server_.add("/page",
                    "<html><body style=\"margin:0\">" + lead + "<iframe src=\"" + other_.origin() +
                        "/frame\" style=\"position:absolute;left:220px;top:0;width:170px;height:200px;"
                        "border:0\"></iframe><script>"
                        "addEventListener('message', e => yonu.sendMessage(String(e.data), ''));"
                        "addEventListener('load', () => yonu.sendMessage('ready', ''));</script></body></html>");
        open(server_.origin() + "/page");
    }
    // Once a frame's last tries have had time to land: the user's browser
    // left alone and the main window still on `url`.
    void expect_page_kept(const std::string& url) {
        pump_until([] { return false; }, std::chrono::milliseconds(1500));
        EXPECT_TRUE(opened_.empty()) << opened_.size() << " opened, first " << opened_.front();
        auto main = client_->GetBrowser()->main_frame();
        ASSERT_TRUE(main);
        EXPECT_EQ(main->url(), url);
    }

    PageServer server_;
    PageServer other_;  // an origin the program does not trust
    fs::path dir_;
    std::string log_;
    std::shared_ptr<YonuClient> client_;
    Received received_;
    std::vector<std::string> opened_;
    void* x_display_ = nullptr;  // Display*, for the embedding test
    unsigned long x_host_ = 0;
};

TEST_F(WebKitTest, BridgePayloadReachesTheNativeSideExactly) {
    server_.add("/clip", R"HTML(<html><body><script>
        yonu.generateClip({matchId:"BR1_1",startMs:1.9,audioTracks:[1.9,-1.9,"2"]});
        try { yonu.applyRunes(5); } catch (e) { yonu.sendMessage("err", e.message); }
        yonu.sendMessage("ro", String((() => { window.yonu = 1; yonu.getAppVersion = 2;
            return typeof window.yonu + "," + yonu.getAppVersion(); })()));
        yonu.sendMessage("done");
    </script></body></html>)HTML");
    open(server_.origin() + "/clip");
    ASSERT_TRUE(pump_until([&] { return received_.has("done"); }));
    EXPECT_EQ(received_.find("generateClip"), R"({"audioTracks":[1,-1],"endMs":0,"matchId":"BR1_1","startMs":1})");
    EXPECT_EQ(received_.find("err"), "yonu.applyRunes requer uma string como argumento");
    EXPECT_EQ(received_.find("ro"), "object,1.4.27");
}

TEST_F(WebKitTest, NativeEventArrivesAsDomEventWithDetail) {
    server_.add("/events", R"HTML(<html><body><script>
        window.addEventListener("yonu:hello", e => yonu.sendMessage("got", JSON.stringify(e.detail)));
        window.addEventListener("yonu:str", e => yonu.sendMessage("gotstr", typeof e.detail + ":" + e.detail));
        yonu.sendMessage("ready");
    </script></body></html>)HTML");
    open(server_.origin() + "/events");
    ASSERT_TRUE(pump_until([&] { return received_.has("ready"); }));
    client_->SendToRenderer("hello", R"({"b":[1,2],"a":"é"})");
    client_->SendToRenderer("bad name);alert(1);//", "{}");                 // refused: not dispatched
    client_->SendToRenderer("hello", "1); yonu.sendMessage('pwned'); (1");  // not JSON: not dispatched
    client_->SendToRenderer("str", R"("texto")");
    ASSERT_TRUE(pump_until([&] { return received_.has("gotstr"); }));
    // Re-serialised by the native side: keys in order.
    EXPECT_EQ(received_.find("got"), R"({"a":"é","b":[1,2]})");
    EXPECT_EQ(received_.find("gotstr"), "string:texto");
    EXPECT_FALSE(received_.has("pwned"));
}

TEST_F(WebKitTest, EditingCommandsActOnTheFocusedField) {
    server_.add("/edit", R"HTML(<html><body><input id="f" value="abc"><script>
        const f = document.getElementById("f");
        f.focus();
        f.addEventListener("input", () => yonu.sendMessage("value", f.value));
        yonu.sendMessage("ready");
    </script></body></html>)HTML");
    open(server_.origin() + "/edit");
    ASSERT_TRUE(pump_until([&] { return received_.has("ready"); }));
    auto frame = client_->GetBrowser()->focused_frame();
    ASSERT_TRUE(frame);
    frame->select_all();
    frame->cut();
    ASSERT_TRUE(pump_until([&] { return received_.has("value"); }));
    EXPECT_EQ(received_.messages.back().second, "");
    frame->undo();
    ASSERT_TRUE(pump_until([&] { return received_.messages.back().second == "abc"; }));
}

TEST_F(WebKitTest, IframeAndUntrustedOriginGetNoBridge) {
    other_.add("/frame", R"HTML(<html><body><script>
        parent.postMessage("frame:" + typeof window.yonu, "*");
    </script></body></html>)HTML");
    other_.add(
        "/page",
        R"HTML(<html><body><script>document.title = "untrusted:" + typeof window.yonu;</script></body></html>)HTML");
    server_.add("/outer",
                "<html><body><script>"
                "window.addEventListener('message', e => yonu.sendMessage('iframe', String(e.data)));"
                "</script><iframe src=\"" +
                    other_.origin() +
                    "/frame\"></iframe>"
                    "<iframe src=\"/inner\"></iframe></body></html>");
    server_.add("/inner", R"HTML(<html><body><script>
        parent.postMessage("same-origin-frame:" + typeof window.yonu, "*");
    </script></body></html>)HTML");
    open(server_.origin() + "/outer");
    ASSERT_TRUE(pump_until([&] { return received_.messages.size() >= 2; }));
    std::vector<std::string> got;
    for (auto& m : received_.messages) got.push_back(m.second);
    EXPECT_NE(std::find(got.begin(), got.end(), "frame:undefined"), got.end());
    EXPECT_NE(std::find(got.begin(), got.end(), "same-origin-frame:undefined"), got.end());

    // The main window's policy keeps its main frame off untrusted origins
    // (a load the program asked for goes to the system browser)...
    client_->GetBrowser()->main_frame()->load_url(other_.origin() + "/page");
    ASSERT_TRUE(pump_until([&] { return !opened_.empty(); }));
    EXPECT_EQ(opened_[0], other_.origin() + "/page");

    // ...and a main frame that does get there (a client without a policy)
    // has no bridge; the web process logs why.
    auto plain = std::make_shared<OffscreenClient>();
    web::WindowInfo info;
    info.windowless = true;
    ASSERT_TRUE(web::create_browser(info, plain, other_.origin() + "/page"));
    ASSERT_TRUE(pump_until([&] {
        return testing::read_text(log_).find("[Yonu] window.yonu NAO injetado em origem nao confiavel: " +
                                             other_.origin() + "/page") != std::string::npos;
    }));
}

TEST_F(WebKitTest, OnlyTheTrustedMainFrameGetsTheMicrophone) {
    // What each asker gets: "granted", or the error's name. The page asks
    // first; the cross-origin frame asks once the page is answered.
    const std::string ask = R"JS(function ask(done) {
        if (!navigator.mediaDevices) { done("no-media-devices"); return; }
        navigator.mediaDevices.getUserMedia({audio: true})
            .then(s => { s.getTracks().forEach(t => t.stop()); done("granted"); })
            .catch(e => done(e.name)); })JS";
    other_.add("/mic-frame", "<html><body><script>" + ask + R"JS(
        ask(r => parent.postMessage("frame:" + r, "*"));</script></body></html>)JS");
    server_.add("/mic", "<html><body><script>" + ask + R"JS(
        window.addEventListener('message', e => yonu.sendMessage('mic', String(e.data)));
        ask(r => { yonu.sendMessage('mic', "page:" + r);
                   const f = document.createElement('iframe');
                   f.src = ")JS" +
                            other_.origin() +
                            R"JS(/mic-frame"; document.body.appendChild(f); });
        </script></body></html>)JS");
    open(server_.origin() + "/mic");
    ASSERT_TRUE(pump_until([&] { return received_.messages.size() >= 2; }, std::chrono::seconds(20)));
    std::string page, frame;
    for (auto& m : received_.messages) {
        if (m.second.rfind("page:", 0) == 0) page = m.second;
        if (m.second.rfind("frame:", 0) == 0) frame = m.second;
    }
    // The trusted page is not refused (a machine without a capture device
    // may still fail to find one).
    EXPECT_NE(page, "page:no-media-devices");
    EXPECT_NE(page, "page:NotAllowedError");
    EXPECT_EQ(frame, "frame:NotAllowedError");
}

TEST_F(WebKitTest, LocalSchemeServesRangesOnlyInsideTheRoots) {
    const fs::path root = dir_ / "recordings";
    fs::create_directories(root);
    std::string bytes(1000, '\0');
    for (int i = 0; i < 1000; ++i) bytes[i] = static_cast<char>('a' + i % 26);
    std::ofstream(root / "game.mp4", std::ios::binary) << bytes;
    std::ofstream(dir_ / "outside.mp4", std::ios::binary) << bytes;
    g_local_http_server().set_root_provider([root] { return root.string(); });

    const std::string inside = "yonu://local/" + (root / "game.mp4").string().substr(1);
    const std::string outside = "yonu://local/" + (dir_ / "outside.mp4").string().substr(1);
    server_.add("/scheme",
                "<html><body><script>(async () => {"
                "let r = await fetch('" +
                    inside +
                    "', {headers: {Range: 'bytes=-100'}});"
                    "let t = await r.text();"
                    "yonu.sendMessage('range', r.status + ' ' + r.headers.get('Content-Range') + ' ' + t.length + ' ' "
                    "+ t.slice(0, 3));"
                    "r = await fetch('" +
                    inside +
                    "', {headers: {Range: 'bytes=0-1,5-6'}});"
                    "yonu.sendMessage('multi', String(r.status));"
                    "try { r = await fetch('" +
                    outside +
                    "'); yonu.sendMessage('outside', String(r.status)); }"
                    "catch (e) { yonu.sendMessage('outside', 'error'); }"
                    "})();</script></body></html>");
    open(server_.origin() + "/scheme");
    ASSERT_TRUE(pump_until([&] { return received_.has("outside"); }));
    EXPECT_EQ(received_.find("range"), "206 bytes 900-999/1000 100 qrs");
    EXPECT_EQ(received_.find("multi"), "416");
    // A 404 carries no CORS grant, so the page sees a failed fetch.
    EXPECT_EQ(received_.find("outside"), "error");
    EXPECT_NE(testing::read_text(log_).find("[LocalFile] FAIL: outside allowed folders"), std::string::npos);
    g_local_http_server().set_root_provider(nullptr);
}

TEST_F(WebKitTest, LocalSchemeServesOnlyTheTrustedPagesFrames) {
    const fs::path root = dir_ / "recordings";
    fs::create_directories(root);
    // A 1x1 GIF under a picture's name: the engine decodes it whatever the name says.
    static const unsigned char gif[] = {0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x01, 0x00, 0x01, 0x00, 0x80,
                                        0x00, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0x21, 0xf9, 0x04,
                                        0x01, 0x00, 0x00, 0x00, 0x00, 0x2c, 0x00, 0x00, 0x00, 0x00, 0x01,
                                        0x00, 0x01, 0x00, 0x00, 0x02, 0x02, 0x44, 0x01, 0x00, 0x3b};
    for (const char* name : {"page.jpg", "frame.jpg", "noref.jpg", "blank.jpg", "static.jpg"})
        std::ofstream(root / name, std::ios::binary).write(reinterpret_cast<const char*>(gif), sizeof gif);
    g_local_http_server().set_root_provider([root] { return root.string(); });
    const std::string url = "yonu://local/" + root.string().substr(1) + "/";
    const std::string probe =
        "function probe(tag, done) { const i = new Image();"
        " i.onload = () => done(tag + ':loaded'); i.onerror = () => done(tag + ':refused');"
        " i.src = '" +
        url + "' + tag + '.jpg'; }";
    // The hostile frame tries with and without a referrer, and through a
    // blank frame of its own.
    other_.add("/frame", "<html><body><script>" + probe + R"JS(
        const tell = r => parent.postMessage(r, "*");
        probe("frame", tell);
        const i = new Image(); i.referrerPolicy = "no-referrer";
        i.onload = () => tell("noref:loaded"); i.onerror = () => tell("noref:refused");
        i.src = ")JS" + url + R"JS(noref.jpg";
        const f = document.createElement("iframe"); document.body.appendChild(f);
        const j = f.contentWindow.document.createElement("img");
        j.onload = () => tell("blank:loaded"); j.onerror = () => tell("blank:refused");
        j.src = ")JS" + url + R"JS(blank.jpg"; f.contentWindow.document.body.appendChild(j);
        </script></body></html>)JS");
    server_.add("/lib", "<html><body><script>" + probe + R"JS(
        window.addEventListener("message", e => yonu.sendMessage("result", String(e.data)));
        probe("page", r => yonu.sendMessage("result", r));
        </script><iframe src=")JS" +
                            other_.origin() + R"JS(/frame"></iframe><iframe src=")JS" + other_.origin() +
                            R"JS(/static"></iframe></body></html>)JS");
    // ...and one without any script at all.
    other_.add("/static", "<html><body><img src=\"" + url + "static.jpg\"></body></html>");
    open(server_.origin() + "/lib");
    ASSERT_TRUE(pump_until([&] { return received_.messages.size() >= 4; }));
    std::set<std::string> got;
    for (const auto& m : received_.messages) got.insert(m.second);
    EXPECT_EQ(got, (std::set<std::string>{"page:loaded", "frame:refused", "noref:refused", "blank:refused"}));
    // The scriptless frame cannot tell us what it got, so the log does: its
    // request is refused like the other three, and only the page's is served.
    // Requests run side by side, so their lines may interleave.
    const auto count = [&](const std::string& needle) {
        const std::string text = testing::read_text(log_);
        std::size_t n = 0;
        for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
        return n;
    };
    EXPECT_TRUE(pump_until([&] { return count("[LocalFile] FAIL: untrusted page") >= 4; }, std::chrono::seconds(5)));
    EXPECT_EQ(count("[LocalFile] FAIL: untrusted page"), 4u);
    // What a refused frame asked for is not written down.
    EXPECT_EQ(testing::read_text(log_).find("decoded path=" + (root / "static.jpg").string()), std::string::npos);
    EXPECT_EQ(count("[LocalFile] OK "), 1u);
    g_local_http_server().set_root_provider(nullptr);
}

TEST_F(WebKitTest, OffscreenTransparentPagePaintsAlphaZero) {
    server_.add("/osr", R"HTML(<html><body style="margin:0;background:transparent">
        <div style="width:100px;height:100px;background:rgb(255,0,0)"></div></body></html>)HTML");
    auto client = std::make_shared<OffscreenClient>();
    web::WindowInfo info;
    info.windowless = true;
    web::BrowserSettings settings;
    settings.windowless_frame_rate = 30;
    ASSERT_TRUE(web::create_browser(info, client, server_.origin() + "/osr", settings));
    ASSERT_TRUE(pump_until([&] { return client->loaded; }));
    const int after_load = client->grabber->frames.load();
    ASSERT_TRUE(pump_until([&] {
        const auto& px = client->grabber->last;
        // Wait for a frame painted after the load with the red square in it.
        return client->grabber->frames.load() > after_load && px.size() == std::size_t{200} * 100 * 4 && px[2] == 255;
    }));
    const auto& px = client->grabber->last;
    ASSERT_EQ(client->grabber->w, 200);
    ASSERT_EQ(client->grabber->h, 100);
    auto at = [&](int x, int y) { return &px[(static_cast<size_t>(y) * 200 + x) * 4]; };
    // Inside the square: opaque red (B, G, R, A).
    EXPECT_EQ(at(50, 50)[0], 0);
    EXPECT_EQ(at(50, 50)[2], 255);
    EXPECT_EQ(at(50, 50)[3], 255);
    // Beside it: fully transparent.
    EXPECT_EQ(at(150, 50)[3], 0);
    client->browser->host()->close_browser(true);
    ASSERT_TRUE(pump_until([&] { return client->browser == nullptr; }));
}

TEST_F(WebKitTest, TheRendererSwitchOfTheEngineNeverReachesTheProgramsWeStart) {
    // The engine started in SetUp; the switch it was given stays in our
    // environment for the run (it may change only before threads start) but
    // must not reach the programs we start (the user's browser among them).
    // The pages it paints are checked by the tests around this one. A value
    // the process was started with is the user's and stays.
    const std::string nul(1, '\0');
    const std::string started_with = nul + testing::read_text("/proc/self/environ");
    if (started_with.find(nul + "WEBKIT_DISABLE_DMABUF_RENDERER=") != std::string::npos)
        GTEST_SKIP() << "the variable was given at start";
    ASSERT_NE(std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER"), nullptr) << "the engine ran without the switch";
    platform::ChildProcess child;
    platform::SpawnOptions o;
    o.argv = {"env"};
    o.search_path = true;
    o.stdout_mode = platform::StreamMode::Pipe;
    ASSERT_TRUE(child.start(o));
    std::string out;
    while (child.read_stdout(out, std::chrono::seconds(10)) == platform::PipeRead::Data) {}
    child.wait();
    EXPECT_NE(out.find("PATH="), std::string::npos) << out;
    EXPECT_EQ(out.find("WEBKIT_DISABLE_DMABUF_RENDERER"), std::string::npos) << out;
}

TEST_F(WebKitTest, WindowedBrowserEmbedsInTheHostWindow) {
    Display* dpy = XOpenDisplay(nullptr);
    ASSERT_NE(dpy, nullptr);
    x_display_ = dpy;
    const Window host = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 500, 400, 0, 0, 0);
    x_host_ = host;
    XMapWindow(dpy, host);
    XSync(dpy, False);
    server_.add("/embedded", R"HTML(<html><body><script>yonu.sendMessage("ready");</script></body></html>)HTML");
    client_ = std::make_shared<YonuClient>(nullptr);
    client_->ipc_forward = [this](const std::string& n, const std::string& p) {
        received_.messages.emplace_back(n, p);
    };
    web::WindowInfo info;
    info.parent_window = host;
    info.x = 10;
    info.y = 20;
    info.width = 300;
    info.height = 200;
    ASSERT_TRUE(web::create_browser(info, client_, server_.origin() + "/embedded"));
    ASSERT_TRUE(pump_until([&] { return received_.has("ready"); }));
    Window root = 0, parent = 0, *children = nullptr;
    unsigned n = 0;
    XSync(dpy, False);
    ASSERT_TRUE(XQueryTree(dpy, host, &root, &parent, &children, &n));
    ASSERT_EQ(n, 1u);
    XWindowAttributes attrs{};
    XGetWindowAttributes(dpy, children[0], &attrs);
    EXPECT_EQ(attrs.x, 10);
    EXPECT_EQ(attrs.y, 20);
    EXPECT_EQ(attrs.width, 300);
    EXPECT_EQ(attrs.height, 200);
    EXPECT_EQ(client_->GetBrowser()->host()->window_handle(), children[0]);
    XFree(children);
    client_->CloseBrowser(true);
    ASSERT_TRUE(pump_until([&] { return client_->GetBrowser() == nullptr; }));
}

// The program's own window, as the desktop and the previous program make it:
// a host window with its view inside, showing a one-colour page. The page's
// colour covers the view's area on the screen, and still does once the
// window is resized and the owner lays the view out again.
TEST_F(WebKitTest, HostWindowShowsItsPageBeforeAndAfterAResize) {
    std::unique_ptr<Display, int (*)(Display*)> dpy(XOpenDisplay(nullptr), XCloseDisplay);
    ASSERT_NE(dpy, nullptr);
    constexpr std::uint32_t kPage = 0x1E8C3C;
    server_.add("/green", R"HTML(<html><body style="margin:0;background:#1e8c3c">
        <script>yonu.sendMessage("ready");</script></body></html>)HTML");
    auto& windows = platform::host_windows();
    platform::HostWindowParams params;
    params.class_name = "YonuTestHost";
    params.title = "Yonu";
    params.background_rgb = 0x0A0F1A;
    params.rect = {0, 0, 640, 400};
    const platform::WindowId host = windows.create(params);
    ASSERT_NE(host, 0u);
    windows.set_child_area(host, {6, 6, 634, 394});
    client_ = std::make_shared<YonuClient>(nullptr);
    client_->ipc_forward = [this](const std::string& n, const std::string& p) {
        received_.messages.emplace_back(n, p);
    };
    web::WindowInfo info;
    info.parent_window = windows.embed_parent(host);
    info.width = 628;
    info.height = 388;
    ASSERT_TRUE(web::create_browser(info, client_, server_.origin() + "/green"));
    windows.show(host, platform::ShowCommand::Show);
    ASSERT_TRUE(pump_until([&] { return received_.has("ready"); }));
    const Window xhost = static_cast<Window>(host);
    // The view's area is 95% of the window; the margin shows the host's own
    // background.
    double share = 0;
    EXPECT_TRUE(pump_until([&] { return (share = share_of_colour(dpy.get(), xhost, kPage)) > 0.9; }))
        << "the page's colour covers " << share * 100 << "% of the 640x400 window";

    // Larger, as a window manager would make it; the owner lays the view out
    // on the new size.
    XResizeWindow(dpy.get(), xhost, 1000, 700);
    XSync(dpy.get(), False);
    XWindowAttributes a{};
    ASSERT_TRUE(pump_until([&] { return XGetWindowAttributes(dpy.get(), xhost, &a) && a.width == 1000; }));
    windows.set_child_area(host, {6, 6, 994, 694});
    EXPECT_TRUE(pump_until([&] { return (share = share_of_colour(dpy.get(), xhost, kPage)) > 0.9; }))
        << "after the resize the page's colour covers " << share * 100 << "% of the 1000x700 window";

    client_->CloseBrowser(true);
    ASSERT_TRUE(pump_until([&] { return client_->GetBrowser() == nullptr; }));
    windows.destroy(host);
}

TEST_F(WebKitTest, OffscreenPageTakesMouseInput) {
    server_.add("/mouse", R"HTML(<html><body style="margin:0">
        <div id="t" style="width:200px;height:100px"></div><script>
        const t = document.getElementById("t");
        t.addEventListener("mousemove", e => yonu.sendMessage("move", e.clientX + "," + e.clientY), {once: true});
        t.addEventListener("click", e => yonu.sendMessage("click", e.clientX + "," + e.clientY + "," + e.button));
        window.addEventListener("wheel", e => yonu.sendMessage("wheel", String(Math.sign(e.deltaY))));
        yonu.sendMessage("ready");
        </script></body></html>)HTML");
    auto client = std::make_shared<OffscreenClient>();
    web::WindowInfo info;
    info.windowless = true;
    ASSERT_TRUE(web::create_browser(info, client, server_.origin() + "/mouse"));
    auto has = [&](const std::string& n) {
        for (auto& m : client->messages)
            if (m.first == n) return true;
        return false;
    };
    ASSERT_TRUE(pump_until([&] { return has("ready") && client->grabber->frames.load() > 0; }));
    auto host = client->browser->host();
    host->send_mouse_move_event({30, 40, 0}, false);
    host->send_mouse_click_event({30, 40, 0}, web::MouseButton::left, false, 1);
    host->send_mouse_click_event({30, 40, web::kEventFlagLeftMouseButton}, web::MouseButton::left, true, 1);
    host->send_mouse_wheel_event({30, 40, 0}, 0, -120);
    ASSERT_TRUE(pump_until([&] { return has("click") && has("wheel"); }, std::chrono::seconds(10)));
    std::map<std::string, std::string> got(client->messages.begin(), client->messages.end());
    EXPECT_EQ(got["move"], "30,40");
    EXPECT_EQ(got["click"], "30,40,0");
    EXPECT_EQ(got["wheel"], "1");
    host->close_browser(true);
    ASSERT_TRUE(pump_until([&] { return client->browser == nullptr; }));
}

TEST_F(WebKitTest, LocalSchemeRefusesFramesThatCannotBeVouchedFor) {
    const fs::path root = dir_ / "recordings";
    fs::create_directories(root);
    static const unsigned char gif[] = {0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x01, 0x00, 0x01, 0x00, 0x80,
                                        0x00, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0x21, 0xf9, 0x04,
                                        0x01, 0x00, 0x00, 0x00, 0x00, 0x2c, 0x00, 0x00, 0x00, 0x00, 0x01,
                                        0x00, 0x01, 0x00, 0x00, 0x02, 0x02, 0x44, 0x01, 0x00, 0x3b};
    for (const char* name : {"page.jpg", "sandboxed.jpg", "object.jpg", "csp.jpg"})
        std::ofstream(root / name, std::ios::binary).write(reinterpret_cast<const char*>(gif), sizeof gif);
    g_local_http_server().set_root_provider([root] { return root.string(); });
    const std::string url = "yonu://local/" + root.string().substr(1) + "/";
    // Frames that never run a script: one the page sandboxes, one its own
    // server sandboxes. The first also tries an <object>, whose fallback
    // would tell it whether any file exists.
    other_.add("/sandboxed", "<html><body><img src=\"" + url + "sandboxed.jpg\"><object data=\"" + url +
                                 "object.jpg\">gone</object></body></html>");
    other_.add_with_header("/csp", "<html><body><img src=\"" + url + "csp.jpg\"></body></html>",
                           "Content-Security-Policy", "sandbox");
    // A frame handed the marked address the page's own request had.
    other_.add("/leak", R"HTML(<html><body><script>
        window.addEventListener("message", e => {
            const i = new Image();
            i.onload = () => parent.postMessage("leak:loaded", "*");
            i.onerror = () => parent.postMessage("leak:refused", "*");
            i.src = e.data;
        });
        parent.postMessage("leak:ready", "*");
        </script></body></html>)HTML");
    server_.add("/lib", "<html><body><script>const other = '" + other_.origin() + "', url = '" + url + R"JS(';
        (async () => {
            const r = await fetch(url + "page.jpg");
            yonu.sendMessage("page", r.status + (r.url.includes("yonu-frames=") ? " marked" : " unmarked"));
            // The address as the page read it, asked for again.
            yonu.sendMessage("again", await fetch(r.url).then(a => String(a.status), () => "error"));
            window.addEventListener("message", e => {
                if (e.data === "leak:ready") e.source.postMessage(r.url, "*");
                else yonu.sendMessage("leak", String(e.data));
            });
            for (const [src, sandbox] of [["/sandboxed", ""], ["/csp", null], ["/leak", null]]) {
                const f = document.createElement("iframe");
                if (sandbox !== null) f.setAttribute("sandbox", sandbox);
                f.src = other + src;
                document.body.appendChild(f);
            }
        })();
        </script></body></html>)JS");
    open(server_.origin() + "/lib");
    ASSERT_TRUE(pump_until([&] { return received_.has("leak"); }));
    EXPECT_EQ(received_.find("page"), "200 marked");
    EXPECT_EQ(received_.find("again"), "200");
    EXPECT_EQ(received_.find("leak"), "leak:refused");
    // The scriptless frames cannot tell what they got; the log does.
    const auto asked = [&](const char* name) {
        return testing::read_text(log_).find(std::string("untrusted page: ") + name) != std::string::npos;
    };
    ASSERT_TRUE(pump_until([&] { return asked("sandboxed.jpg") && asked("object.jpg") && asked("csp.jpg"); },
                           std::chrono::seconds(10)));
    const auto count = [&](const std::string& needle) {
        const std::string text = testing::read_text(log_);
        std::size_t n = 0;
        for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
        return n;
    };
    // Requests run side by side: wait for every answer before counting.
    EXPECT_TRUE(pump_until([&] { return count("[LocalFile] FAIL: untrusted page") >= 4; }, std::chrono::seconds(5)));
    EXPECT_EQ(count("[LocalFile] OK "), 2u);  // the page's own two
    EXPECT_EQ(count("yonu-frames"), 0u);      // no mark ever reaches a handler
    g_local_http_server().set_root_provider(nullptr);
}

// A recording plays in a real <video> through the local scheme (the
// player's own source, which the browser side judges as it judges the
// scheme's requests) and through the loopback server.
TEST_F(WebKitTest, ARecordingPlaysThroughTheSchemeAndThroughTheLoopbackServer) {
    // The user's recordings folder as Brazilian desktops name it.
    const fs::path root = dir_ / "Vídeos" / "Meus jogos";
    fs::create_directories(root);
    const fs::path video = root / "Partida de ação 1.mp4";
    ASSERT_TRUE(testing::make_recording(video.string()));
    g_local_http_server().set_root_provider([root] { return root.string(); });
    g_local_http_server().set_allowed_origins({server_.origin()});

    const auto play = [&](const std::string& page, const std::string& url, const std::string& more = "") {
        received_ = {};
        server_.add(page,
                    "<html><body><script>" + testing::video_player_script(url) + more + "</script></body></html>");
        if (client_)
            client_->GetBrowser()->main_frame()->load_url(server_.origin() + page);
        else
            open(server_.origin() + page);
        EXPECT_TRUE(pump_until([&] { return received_.has("video"); }, std::chrono::seconds(30))) << url;
        return received_.find("video");
    };
    const auto count = [&](const std::string& needle) {
        const std::string text = testing::read_text(log_);
        std::size_t n = 0;
        for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
        return n;
    };

    // The loopback server down: the scheme. The player's load and a page's
    // own request of the same file.
    const std::string scheme_url = build_local_file_url(video.string());
    ASSERT_EQ(scheme_url.rfind("yonu://local/", 0), 0u) << scheme_url;
    EXPECT_EQ(play("/scheme", scheme_url,
                   "fetch('" + scheme_url +
                       "', {headers: {Range: 'bytes=0-7'}}).then(r => r.text().then(t => "
                       "yonu.sendMessage('range', r.status + ' ' + t.slice(4, 8))), () => yonu.sendMessage('range', "
                       "'error'));"
                       // A seek, as the library's scrubber makes one.
                       "v.addEventListener('timeupdate', function once() { if (v.currentTime > 1) {"
                       " v.removeEventListener('timeupdate', once);"
                       " v.addEventListener('seeked', () => yonu.sendMessage('seeked', String(v.currentTime)),"
                       " {once: true}); v.currentTime = 4.5; } });"),
              "playing");
    ASSERT_TRUE(pump_until([&] { return received_.has("seeked"); }, std::chrono::seconds(15)));
    EXPECT_GE(std::atof(received_.find("seeked").c_str()), 4.0) << received_.find("seeked");
    ASSERT_TRUE(pump_until([&] { return received_.has("range"); }));
    EXPECT_EQ(received_.find("range"), "206 ftyp");
    EXPECT_TRUE(pump_until([&] { return count("[LocalFile] OK ") >= 2; }, std::chrono::seconds(5)));
    EXPECT_EQ(count("[LocalFile] FAIL"), 0u);
    EXPECT_EQ(count("decoded path=" + video.string()), count("[LocalFile] Open URL="));
    EXPECT_EQ(count("yonu-frames"), 0u);

    ASSERT_TRUE(g_local_http_server().start());
    const std::string loopback_url = build_local_file_url(video.string());
    EXPECT_EQ(loopback_url.rfind("http://127.0.0.1:", 0), 0u) << loopback_url;
    EXPECT_EQ(play("/loopback", loopback_url), "playing");
    g_local_http_server().stop();
    g_local_http_server().set_allowed_origins({});
    g_local_http_server().set_root_provider(nullptr);
}

// The player's loads are judged as the scheme's requests are: a page with
// a frame that cannot be vouched for gets no recording, neither for that
// frame's <video> nor for its own, nor with the mark a trusted request had.
TEST_F(WebKitTest, ThePlayerGetsNoRecordingForAPageWithAForeignFrame) {
    const fs::path root = dir_ / "recordings";
    fs::create_directories(root);
    const fs::path video = root / "match.mp4";
    ASSERT_TRUE(testing::make_recording(video.string()));
    g_local_http_server().set_root_provider([root] { return root.string(); });
    const std::string url = build_local_file_url(video.string());
    ASSERT_EQ(url.rfind("yonu://local/", 0), 0u) << url;
    other_.add("/player",
               "<html><body><script>const yonu = {sendMessage: (n, t) => parent.postMessage(n + ':' + t, "
               "'*')};" +
                   testing::video_player_script(url) + "</script></body></html>");
    // The page's own <video> starts once the frame's document is there.
    server_.add("/host",
                "<html><body><script>window.addEventListener('message', e => { const [n, t] = "
                "String(e.data).split(':'); yonu.sendMessage(n === 'video' ? 'frame' : n, t); });"
                "const f = document.createElement('iframe'); f.src = '" +
                    other_.origin() + "/player'; f.onload = () => {" + testing::video_player_script(url) +
                    "}; document.body.appendChild(f);</script></body></html>");
    open(server_.origin() + "/host");
    ASSERT_TRUE(pump_until([&] { return received_.has("video") && received_.has("frame"); }, std::chrono::seconds(30)));
    // Refused: the media error, or play()'s refusal when it comes first.
    for (const char* who : {"video", "frame"}) {
        const std::string got = received_.find(who);
        EXPECT_TRUE(got == "error 4" || got == "play NotSupportedError") << who << ": " << got;
    }
    const std::string log = testing::read_text(log_);
    EXPECT_EQ(log.find("[LocalFile] OK "), std::string::npos) << log;
    EXPECT_NE(log.find("[LocalFile] FAIL: untrusted page"), std::string::npos) << log;
    g_local_http_server().set_root_provider(nullptr);
}

// The player's channel, asked by hand as another program of the user's
// could: nothing comes back without the mark only the web process has, for
// a page that does not exist, or for a record that is not a request, and a
// bad request does not stop the next one being answered.
TEST_F(WebKitTest, ThePlayersChannelAnswersOnlyMarkedRequestsOfItsPages) {
    const fs::path root = dir_ / "recordings";
    fs::create_directories(root);
    const fs::path video = root / "match.mp4";
    ASSERT_TRUE(testing::make_recording(video.string()));
    g_local_http_server().set_root_provider([root] { return root.string(); });
    server_.add("/page", "<html><body><script>yonu.sendMessage('ready', '')</script></body></html>");
    open(server_.origin() + "/page");
    ASSERT_TRUE(pump_until([&] { return received_.has("ready"); }));

    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const fs::path base = runtime && *runtime ? fs::path(runtime) : fs::temp_directory_path();
    std::string socket;
    for (const auto& entry : fs::directory_iterator(base))
        if (entry.path().filename().string().rfind("yonu-media-" + std::to_string(::getpid()) + "-", 0) == 0)
            socket = (entry.path() / "player.sock").string();
    ASSERT_FALSE(socket.empty());
    EXPECT_EQ(fs::status(fs::path(socket).parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);

    const std::string url = build_local_file_url(video.string());
    // Asked off the UI thread, which must stay free to answer which page it is.
    const auto ask = [&](const web::media::Request& request) {
        web::media::Answer answer;
        std::atomic<bool> done{false};
        std::thread asker([&] {
            const int sock = web::media::connect_to(socket);
            if (sock >= 0 && web::media::send_request(sock, request)) web::media::receive_answer(sock, answer, 5000);
            if (sock >= 0) ::close(sock);
            done = true;
        });
        pump_until([&] { return done.load(); }, std::chrono::seconds(10));
        asker.join();
        if (answer.fd >= 0) ::close(answer.fd);
        return answer.ok ? std::string("ok") : answer.error;
    };
    struct Case {
        const char* what;
        std::string uri;
        std::uint64_t page_id;
    };
    // The view's page, found as the web process names it.
    std::uint64_t known = 0;
    for (std::uint64_t id = 1; id < 4096 && !known; ++id)
        if (ask({id, {}, url}) != "no such page") known = id;
    ASSERT_NE(known, 0u) << "no page of the view answered";
    const Case cases[] = {
        {"unmarked", url, known},
        {"a mark made up", url + "?yonu-frames=0123456789abcdef0123456789abcdef", known},
        {"a page that does not exist", url, 999999},
        {"another scheme", "file://" + video.string(), known},
    };
    for (const auto& c : cases) EXPECT_NE(ask({c.page_id, {}, c.uri}), "ok") << c.what;
    // Another local user does not reach the socket at all.
    {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, socket.data(), std::min(socket.size(), sizeof addr.sun_path - 1));
        std::string why;
        int const connected = testing::with_another_user(
            true,
            [&addr](uid_t, gid_t) {
                int const s = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
                if (s < 0) return 2;
                return ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 ? 1 : 0;
            },
            why);
        ASSERT_GE(connected, 0) << why;
        EXPECT_EQ(connected, 0) << (connected == 1 ? "another user connected" : "no socket to try with");
    }
    // Not a request at all, then a request: the second is still answered.
    int sock = web::media::connect_to(socket);
    ASSERT_GE(sock, 0);
    ASSERT_EQ(::send(sock, "x", 1, 0), 1);
    ::close(sock);
    EXPECT_EQ(ask({known, {}, url}), "404");
    const std::string log = testing::read_text(log_);
    EXPECT_EQ(log.find("[LocalFile] OK "), std::string::npos) << log;
    g_local_http_server().set_root_provider(nullptr);
}

// What a page asks of its recordings once it and all its frames have
// loaded: a thumbnail, the sidecar beside the recording, and the recording
// in a <video>; each answer goes to `tell(name, result)`.
std::string ask_for_a_recording(const std::string& base) {
    return "const i = new Image(); i.onload = () => tell('thumb', 'loaded');"
           " i.onerror = () => tell('thumb', 'refused'); i.src = '" +
           base +
           "thumb.jpg';"
           "fetch('" +
           base +
           "match.json').then(r => tell('sidecar', String(r.status)), () => tell('sidecar', 'refused'));"
           "const say = tell; { const yonu = {sendMessage: (n, t) => say(n, t)};" +
           testing::video_player_script(base + "match.mp4") + "}";
}

class WebKitFramesTest : public WebKitTest {
protected:
    void SetUp() override {
        WebKitTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        root_ = dir_ / "recordings";
        fs::create_directories(root_);
        ASSERT_TRUE(testing::make_recording((root_ / "match.mp4").string(), 3));
        static const unsigned char gif[] = {0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x01, 0x00, 0x01, 0x00, 0x80,
                                            0x00, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0x21, 0xf9, 0x04,
                                            0x01, 0x00, 0x00, 0x00, 0x00, 0x2c, 0x00, 0x00, 0x00, 0x00, 0x01,
                                            0x00, 0x01, 0x00, 0x00, 0x02, 0x02, 0x44, 0x01, 0x00, 0x3b};
        for (const char* name : {"thumb.jpg", "frame.jpg", "object.jpg"})
            std::ofstream(root_ / name, std::ios::binary).write(reinterpret_cast<const char*>(gif), sizeof gif);
        std::ofstream(root_ / "match.json") << R"({"champion":"Ahri"})";
        g_local_http_server().set_root_provider([root = root_] { return root.string(); });
        base_ = "yonu://local/" + root_.string().substr(1) + "/";
        // A frame of another origin that runs no script (its server
        // sandboxes it) and asks for what it can without one.
        other_.add_with_header("/scriptless",
                               "<html><body><img src=\"" + base_ + "frame.jpg\"><object data=\"" + base_ +
                                   "object.jpg\">gone</object><video src=\"" + base_ +
                                   "match.mp4\" muted autoplay></video></body></html>",
                               "Content-Security-Policy", "sandbox");
    }
    void TearDown() override {
        g_local_http_server().set_root_provider(nullptr);
        WebKitTest::TearDown();
    }
    std::size_t count(const std::string& needle) const {
        const std::string text = testing::read_text(log_);
        std::size_t n = 0;
        for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
        return n;
    }
    fs::path root_;
    std::string base_;
};

// A frame of another origin makes the whole page one that gets no
// recording, wherever the frame sits and whether it runs a script or not:
// neither the frame nor the page itself, once the frame's document is there.
TEST_F(WebKitFramesTest, AForeignFrameAnywhereInThePageGetsItNoRecording) {
    const std::string foreign = other_.origin() + "/scriptless";
    const std::string frame = "<iframe src=\\\"" + foreign + "\\\"></iframe>";
    struct Case {
        const char* where;
        std::string body;  // of the trusted page, before its script
    };
    const Case cases[] = {
        {"an open shadow root",
         "<div id=h></div><script>h.attachShadow({mode: 'open'}).innerHTML = \"" + frame + "\";</script>"},
        {"a closed shadow root",
         "<div id=h></div><script>h.attachShadow({mode: 'closed'}).innerHTML = \"" + frame + "\";</script>"},
        {"a declarative shadow root",
         "<div><template shadowrootmode=\"closed\"><iframe src=\"" + foreign + "\"></iframe></template></div>"},
        {"a trusted frame", "<iframe src=\"/holder?in=" + std::string("trusted") + "\"></iframe>"},
        {"a srcdoc frame in a shadow root",
         "<div id=h></div><script>h.attachShadow({mode: 'closed'}).innerHTML = "
         "\"<iframe srcdoc='<iframe src=&quot;" +
             foreign + "&quot;></iframe>'></iframe>\";</script>"},
        {"a data: frame in a shadow root",
         "<div id=h></div><script>h.attachShadow({mode: 'closed'}).innerHTML = "
         "\"<iframe src='data:text/html,<img src=" +
             base_ + "frame.jpg>'></iframe>\";</script>"},
        {"the light DOM, beside a trusted frame in a shadow root",
         "<div id=h></div><script>h.attachShadow({mode: 'closed'}).innerHTML = "
         "\"<iframe src='/holder?in=shadow'></iframe>\";</script><iframe sandbox src=\"" +
             foreign + "\"></iframe>"},
    };
    // The trusted frame that holds the foreign one.
    server_.add("/holder", "<html><body><iframe src=\"" + foreign + "\"></iframe></body></html>");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.where);
        received_ = {};
        const std::size_t refused_before = count("[LocalFile] FAIL: untrusted page");
        server_.add("/page", "<html><body>" + c.body +
                                 "<script>const tell = (n, t) => yonu.sendMessage(n, t);"
                                 "addEventListener('load', () => {" +
                                 ask_for_a_recording(base_) + "});</script></body></html>");
        if (client_)
            client_->GetBrowser()->main_frame()->load_url(server_.origin() + "/page?" + c.where);
        else
            open(server_.origin() + "/page?" + c.where);
        ASSERT_TRUE(
            pump_until([&] { return received_.has("thumb") && received_.has("sidecar") && received_.has("video"); },
                       std::chrono::seconds(30)));
        EXPECT_EQ(received_.find("thumb"), "refused");
        EXPECT_EQ(received_.find("sidecar"), "refused");
        const std::string video = received_.find("video");
        EXPECT_TRUE(video == "error 4" || video == "play NotSupportedError") << video;
        // The frame's own requests, which it cannot tell of, are refused
        // too; the page's three at least were.
        EXPECT_TRUE(pump_until([&] { return count("[LocalFile] FAIL: untrusted page") >= refused_before + 3; },
                               std::chrono::seconds(5)));
    }
    // The scriptless frames' own requests came, and none was served.
    EXPECT_GT(count("[LocalFile] FAIL: untrusted page: frame.jpg"), 0u);
    EXPECT_EQ(count("[LocalFile] OK "), 0u);
}

// The page's own frame works wherever it sits: in a closed shadow root, it
// gets the thumbnail, the sidecar and the recording, and plays it.
TEST_F(WebKitFramesTest, ATrustedFrameInAShadowRootPlaysARecording) {
    server_.add("/player", "<html><body><script>const tell = (n, t) => parent.postMessage(n + ':' + t, '*');" +
                               ask_for_a_recording(base_) + "</script></body></html>");
    server_.add("/page",
                "<html><body><div id=h></div><script>"
                "addEventListener('message', e => { const at = String(e.data).indexOf(':');"
                " yonu.sendMessage(String(e.data).slice(0, at), String(e.data).slice(at + 1)); });"
                "h.attachShadow({mode: 'closed'}).innerHTML = \"<iframe src='/player'></iframe>\";"
                "</script></body></html>");
    open(server_.origin() + "/page");
    ASSERT_TRUE(pump_until([&] { return received_.has("thumb") && received_.has("sidecar") && received_.has("video"); },
                           std::chrono::seconds(30)));
    EXPECT_EQ(received_.find("thumb"), "loaded");
    EXPECT_EQ(received_.find("sidecar"), "200");
    EXPECT_EQ(received_.find("video"), "playing");
    EXPECT_EQ(count("[LocalFile] FAIL"), 0u);
}

// The program's set-up (the fixture's: a web process started early, with a
// blank view of its own) plays a recording through the scheme and seeks in
// it: ARecordingPlaysThroughTheSchemeAndThroughTheLoopbackServer.

// One action of the user's opens the user's browser once, however many
// windows the page then asks for; an action in a frame of another origin
// opens it not at all.
TEST_F(WebKitTest, OneClickOpensTheUsersBrowserOnceAndOnlyForTheTrustedPage) {
    // A button that, clicked, asks for ten windows and then says so.
    const auto ten_opens = [](const std::string& out, const std::string& tell) {
        std::string links;
        for (int i = 0; i < 10; ++i)
            links +=
                "<a target=\"_blank\" href=\"" + out + "/" + std::to_string(i) + "\">" + std::to_string(i) + "</a>";
        return "<html><body style=\"margin:0\"><div id=\"b\" style=\"width:200px;height:100px\">go</div>" + links +
               "<script>b.addEventListener('click', () => { for (const a of document.querySelectorAll('a')) a.click();"
               " (" +
               tell + ")('clicked'); });</script>";
    };
    other_.add("/frame", ten_opens(other_.origin() + "/foreign", "m => parent.postMessage(m, '*')") + "</body></html>");
    // A frame of another origin that runs no script but may open windows:
    // one link that fills it.
    // A frame of the page's own origin, with the same button.
    server_.add("/frame", ten_opens(server_.origin() + "/trusted", "m => parent.postMessage('trusted ' + m, '*')") +
                              "</body></html>");
    other_.add("/link", "<html><body style=\"margin:0\"><a target=\"_blank\" href=\"" + other_.origin() +
                            "/scriptless\" style=\"display:block;height:140px\">out</a></body></html>");
    server_.add("/page", ten_opens(server_.origin() + "/own", "m => yonu.sendMessage(m, '')") + "<iframe src=\"" +
                             other_.origin() +
                             "/frame\" style=\"position:absolute;left:0;top:150px;width:300px;height:140px;"
                             "border:0\"></iframe><iframe sandbox=\"allow-popups\" src=\"" +
                             other_.origin() +
                             "/link\" style=\"position:absolute;left:310px;top:150px;width:85px;height:140px;"
                             "border:0\"></iframe><iframe src=\"/frame\" style=\"position:absolute;left:210px;top:0;"
                             "width:185px;height:100px;border:0\"></iframe><script>addEventListener('message', e => "
                             "yonu.sendMessage('frame ' "
                             "+ e.data, ''));"
                             "document.addEventListener('click', e => { if (e.target !== b) "
                             "yonu.sendMessage('elsewhere', ''); });"
                             "addEventListener('load', () => yonu.sendMessage('ready', ''));</script></body></html>");
    open(server_.origin() + "/page");
    ASSERT_TRUE(pump_until([&] { return received_.has("ready"); }));
    auto host = client_->GetBrowser()->host();
    ASSERT_TRUE(host);
    const auto click = [&](int x, int y) {
        host->send_mouse_move_event({x, y, 0}, false);
        host->send_mouse_click_event({x, y, 0}, web::MouseButton::left, false, 1);
        host->send_mouse_click_event({x, y, web::kEventFlagLeftMouseButton}, web::MouseButton::left, true, 1);
    };
    // In the foreign frame: its ten tries are all decided before it says it
    // clicked (the decisions travel ahead of its message).
    click(50, 200);
    ASSERT_TRUE(pump_until([&] { return received_.has("frame clicked"); }, std::chrono::seconds(10)));
    EXPECT_TRUE(opened_.empty()) << opened_.size() << " opened, first " << opened_.front();
    // An action in the page that opens nothing, then one in the scriptless
    // frame: the page's does not carry over to the frame's link.
    click(300, 130);
    ASSERT_TRUE(pump_until([&] { return received_.has("elsewhere"); }, std::chrono::seconds(10)));
    click(350, 200);
    // In the page: one of the ten (the scriptless frame's link, had it
    // opened, would come first, and hold this one back).
    click(50, 50);
    ASSERT_TRUE(pump_until([&] { return received_.has("clicked"); }, std::chrono::seconds(10)));
    EXPECT_EQ(opened_, std::vector<std::string>{server_.origin() + "/own/0"});
    // A trusted frame's: one of its ten, once the second that holds the
    // user's browser back after the last one has passed.
    pump_until([] { return false; }, std::chrono::milliseconds(1200));
    click(300, 50);
    ASSERT_TRUE(pump_until([&] { return received_.has("frame trusted clicked"); }, std::chrono::seconds(10)));
    EXPECT_EQ(opened_, (std::vector<std::string>{server_.origin() + "/own/0", server_.origin() + "/trusted/0"}));
}

TEST_F(WebKitTest, FrameOfAnotherOriginCannotMoveTheMainWindow) {
    other_.add("/page", R"HTML(<html><body><script>document.title = "moved";</script></body></html>)HTML");
    // A frame that never stops trying, and counts its tries.
    other_.add("/bust",
               "<html><body><script>let n = 0; setInterval(() => { ++n;"
               " parent.postMessage(n, '*'); top.location.href = '" +
                   other_.origin() + "/page?n=' + n; }, 100);</script></body></html>");
    server_.add("/host", R"HTML(<html><body><script>document.title = "host";
        window.addEventListener("message", e => yonu.sendMessage("tries", String(e.data)));
        </script><a id="go" href=")HTML" +
                             other_.origin() +
                             R"HTML(/clicked" style="display:block;width:400px;height:100px">out</a>
        <iframe src=")HTML" + other_.origin() +
                             "/bust\"></iframe></body></html>");
    open(server_.origin() + "/host");
    const std::string line =
        "[Yonu] Navegacao do main frame bloqueada (origem nao confiavel): " + other_.origin() + "/page?n=";
    const auto tries = [&] {
        int n = 0;
        for (const auto& [name, payload] : received_.messages)
            if (name == "tries") n = std::max(n, std::atoi(payload.c_str()));
        return n;
    };
    ASSERT_TRUE(pump_until([&] { return tries() >= 15; }, std::chrono::seconds(20)));
    const auto count = [&](const std::string& needle) {
        const std::string text = testing::read_text(log_);
        std::size_t n = 0;
        for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
        return n;
    };
    // Refused, quietly: said once, and the user's browser left alone.
    EXPECT_EQ(count(line), 1u);
    EXPECT_TRUE(opened_.empty()) << opened_.size() << " opened, first " << opened_.front();
    auto main = client_->GetBrowser()->main_frame();
    ASSERT_TRUE(main);
    EXPECT_EQ(main->url(), server_.origin() + "/host");

    // The user's own click on a link out goes to the system browser, once,
    // though its site answers only after the frame has tried again (and so
    // cancelled the user's navigation) several times.
    other_.add_slow("/clicked", "<html><body>out</body></html>", std::chrono::milliseconds(500));
    auto host = client_->GetBrowser()->host();
    ASSERT_TRUE(host);
    host->send_mouse_move_event({30, 40, 0}, false);
    host->send_mouse_click_event({30, 40, 0}, web::MouseButton::left, false, 1);
    host->send_mouse_click_event({30, 40, web::kEventFlagLeftMouseButton}, web::MouseButton::left, true, 1);
    EXPECT_TRUE(pump_until([&] { return !opened_.empty(); }, std::chrono::seconds(10)));
    const int seen = tries();
    pump_until([&] { return tries() >= seen + 5; }, std::chrono::seconds(10));
    EXPECT_EQ(opened_, std::vector<std::string>{other_.origin() + "/clicked"});
    EXPECT_EQ(main->url(), server_.origin() + "/host");
}

// Every way a page can ask for the user's browser draws on one credit, given
// by the user's action in the program's own documents: a foreign frame clicked
// into, or handed a click by a message, opens nothing whatever it tries (a
// new window, window.open, top.location repeated from timers), and a click in
// the trusted page that calls window.open three times opens it once.
TEST_F(WebKitTest, OnlyTheUsersActionInTheProgramsOwnDocumentsOpensTheBrowserOnce) {
    const std::string out = other_.origin() + "/out";
    // Everything a frame can try, from the action it was given on.
    const std::string tries =
        "function tryAll(tag) {"
        " parent.postMessage('tried ' + tag, '*');"
        " try { const a = document.createElement('a'); a.target = '_blank'; a.href = '" +
        out +
        "/blank-' + tag; document.body.appendChild(a); a.click(); } catch (e) {}"
        " try { window.open('" +
        out +
        "/open-' + tag); } catch (e) {}"
        " let n = 0; const again = () => { try { top.location = '" +
        out + "/top-' + tag + '-' + n; } catch (e) {} if (++n < 10) setTimeout(again, 20); }; again(); }";
    other_.add("/frame", "<html><body style=\"margin:0;height:100%\"><script>" + tries +
                             "document.addEventListener('click', () => tryAll('clicked'));"
                             "addEventListener('message', e => { if (e.data === 'go') tryAll('lent'); });"
                             "</script></body></html>");
    server_.add("/page",
                "<html><body style=\"margin:0\">"
                "<div id=\"lendButton\" style=\"width:200px;height:100px\">lend</div>"
                "<div id=\"openButton\" style=\"width:200px;height:100px\">open</div>"
                "<iframe id=\"f\" src=\"" +
                    other_.origin() +
                    "/frame\" style=\"position:absolute;left:220px;top:0;width:170px;height:200px;border:0\">"
                    "</iframe><script>"
                    "lendButton.addEventListener('click', () => f.contentWindow.postMessage('go', '*'));"
                    "openButton.addEventListener('click', () => { for (let i = 0; i < 3; ++i) "
                    "window.open('" +
                    out +
                    "/own-' + i); yonu.sendMessage('opened', ''); });"
                    "addEventListener('message', e => yonu.sendMessage(String(e.data), ''));"
                    "addEventListener('load', () => yonu.sendMessage('ready', ''));</script></body></html>");
    // Each case on a page of its own: a frame's navigations of the page,
    // refused, are not what the next case is about.
    std::shared_ptr<web::BrowserHost> host;
    const auto fresh = [&] {
        if (client_) {
            client_->CloseBrowser(true);
            pump_until([&] { return client_->GetBrowser() == nullptr; }, std::chrono::seconds(5));
        }
        received_.messages.clear();
        open(server_.origin() + "/page");
        if (!pump_until([&] { return received_.has("ready"); })) return false;
        host = client_->GetBrowser()->host();
        return host != nullptr;
    };
    const auto click = [&](int x, int y) {
        host->send_mouse_move_event({x, y, 0}, false);
        host->send_mouse_click_event({x, y, 0}, web::MouseButton::left, false, 1);
        host->send_mouse_click_event({x, y, web::kEventFlagLeftMouseButton}, web::MouseButton::left, true, 1);
    };
    // Clicked until the page says it heard it (a click may land while the
    // page is still settling: each is the user's action as much).
    const auto click_until = [&](int x, int y, const std::string& heard) {
        for (int i = 0; i < 3 && !received_.has(heard); ++i) {
            click(x, y);
            pump_until([&] { return received_.has(heard); }, std::chrono::seconds(5));
        }
        return received_.has(heard);
    };
    // The user's own click on the page's window.open: once.
    ASSERT_TRUE(fresh());
    ASSERT_TRUE(click_until(50, 150, "opened"));
    pump_until([&] { return !opened_.empty(); }, std::chrono::seconds(5));
    pump_until([] { return false; }, std::chrono::milliseconds(500));
    EXPECT_EQ(opened_, std::vector<std::string>{out + "/own-0"});
    opened_.clear();
    // A click in the page handed on to the frame by a message.
    ASSERT_TRUE(fresh());
    ASSERT_TRUE(click_until(50, 50, "tried lent"));
    pump_until([] { return false; }, std::chrono::milliseconds(1500));  // the timers' last tries
    EXPECT_TRUE(opened_.empty()) << opened_.size() << " opened, first " << opened_.front();
    // Clicked inside the foreign frame.
    ASSERT_TRUE(fresh());
    ASSERT_TRUE(click_until(300, 100, "tried clicked"));
    expect_page_kept(server_.origin() + "/page");
}

// A press in the program's page released over a foreign frame hands the
// frame the end of the user's action: the frame's tries on it (a new window,
// window.open, top.location) open nothing and leave the page where it is.
TEST_F(WebKitTest, APressInThePageReleasedOverAForeignFrameOpensNothing) {
    const std::string out = other_.origin() + "/out";
    other_.add("/frame",
               "<html><body style=\"margin:0;height:100%\"><script>"
               "addEventListener('mouseup', () => {"
               " const a = document.createElement('a'); a.target = '_blank'; a.href = '" +
                   out +
                   "/blank'; document.body.appendChild(a); a.click();"
                   " window.open('" +
                   out + "/open'); top.location = '" + out +
                   "/top'; parent.postMessage('released', '*'); });"
                   "</script></body></html>");
    open_page_with_frame("<div style=\"width:200px;height:200px\">page</div>");
    ASSERT_TRUE(pump_until([&] { return received_.has("ready"); }));
    auto host = client_->GetBrowser()->host();
    ASSERT_TRUE(host);
    // Pressed on the page, dragged over the frame, released there; again
    // until the frame says it saw the release.
    for (int i = 0; i < 3 && !received_.has("released"); ++i) {
        host->send_mouse_move_event({50, 50, 0}, false);
        host->send_mouse_click_event({50, 50, 0}, web::MouseButton::left, false, 1);
        for (int x = 60; x <= 300; x += 40) host->send_mouse_move_event({x, 80, web::kEventFlagLeftMouseButton}, false);
        host->send_mouse_click_event({300, 80, web::kEventFlagLeftMouseButton}, web::MouseButton::left, true, 1);
        pump_until([&] { return received_.has("released"); }, std::chrono::seconds(5));
    }
    ASSERT_TRUE(received_.has("released"));
    expect_page_kept(server_.origin() + "/page");
}

// A foreign frame the user clicked once may, by the engine's rules, move
// the main window whenever it likes: it moves it nowhere (not to a blank
// page, nor to a page of the program's own), while the page's own link,
// clicked, still takes the window to the program's next page.
TEST_F(WebKitTest, AForeignFrameClickedOnceCannotMoveOrBlankTheMainWindow) {
    server_.add("/next", "<html><body><script>yonu.sendMessage('next', '');</script></body></html>");
    // Clicked, the frame waits past the user's action, then tries each
    // address in turn, a while apart (a window moved by one would never hear
    // that the frame tried them all).
    other_.add("/frame",
               "<html><body style=\"margin:0;height:100%\"><script>"
               "const to = ['about:blank', '" +
                   server_.origin() + "/next', '" + server_.origin() +
                   "/page?moved'];"
                   "const next = i => { if (i === to.length) { parent.postMessage('tried', '*'); return; }"
                   " try { top.location = to[i]; } catch (e) {} setTimeout(() => next(i + 1), 800); };"
                   "document.addEventListener('click', () => { parent.postMessage('clicked', '*');"
                   " setTimeout(() => next(0), 3500); });"
                   "</script></body></html>");
    open_page_with_frame("<a href=\"/next\" style=\"display:block;width:200px;height:200px\">next</a>");
    ASSERT_TRUE(pump_until([&] { return received_.has("ready"); }));
    for (int i = 0; i < 3 && !received_.has("clicked"); ++i) {
        click_at(300, 100);
        pump_until([&] { return received_.has("clicked"); }, std::chrono::seconds(5));
    }
    ASSERT_TRUE(received_.has("clicked"));
    ASSERT_TRUE(pump_until([&] { return received_.has("tried"); }, std::chrono::seconds(20)));
    expect_page_kept(server_.origin() + "/page");
    EXPECT_FALSE(received_.has("next"));
    // The page's own link, clicked by the user.
    for (int i = 0; i < 3 && !received_.has("next"); ++i) {
        click_at(50, 50);
        pump_until([&] { return received_.has("next"); }, std::chrono::seconds(5));
    }
    EXPECT_TRUE(received_.has("next"));
    EXPECT_EQ(client_->GetBrowser()->main_frame()->url(), server_.origin() + "/next");
}

// A trusted page that starts 300 loads of a recording at once and reads
// none of them: the workers serving the scheme and their descriptors stay
// bounded all along, and a load started after them is still answered once
// the page lets them go. (The memory it costs is measured by the browser
// benchmarks.)
TEST_F(WebKitTest, ThreeHundredUnreadLoadsKeepThreadsAndDescriptorsBounded) {
    const fs::path root = dir_ / "recordings";
    fs::create_directories(root);
    const fs::path video = root / "long.mp4";
    // The engine reads every answered load into memory whether the page
    // reads it or not: a recording of 1 MiB keeps the 300 of them light on
    // a small machine, while each still holds its worker until then.
    ASSERT_TRUE(testing::make_sparse_file(video.string(), 1 << 20));
    g_local_http_server().set_root_provider([root] { return root.string(); });
    const std::string url = "yonu://local/" + video.string().substr(1);
    server_.add("/many", testing::unread_loads_page(url, 300));
    const testing::Holdings before = testing::holdings();
    // The most threads and descriptors this process holds while the loads
    // are served, looked at on every turn of the loop.
    long most_threads = 0, most_descriptors = 0;
    const auto look = [&] {
        most_threads = std::max(most_threads, testing::count_entries("/proc/self/task"));
        most_descriptors = std::max(most_descriptors, testing::count_entries("/proc/self/fd"));
    };
    open(server_.origin() + "/many");
    ASSERT_TRUE(pump_until(
        [&] {
            look();
            return received_.has("started");
        },
        std::chrono::seconds(120)));
    const testing::Holdings during = testing::holdings();
    std::cout << "before: " << before.threads << " threads, " << before.descriptors << " descriptors, "
              << before.rss_kib / 1024 << " MiB; with 300 unread loads (" << received_.find("started")
              << " answered): at most " << most_threads << " threads and " << most_descriptors << " descriptors, then "
              << during.rss_kib / 1024 << " MiB\n";
    // A worker (one thread, one socket pair, the file) per load being
    // served, and never more than the pool's 32 of them; besides, the engine
    // keeps the read end of each answer the page still holds.
    const long answered = std::atol(received_.find("started").c_str());
    EXPECT_LE(most_threads - before.threads, 32 + 8);
    EXPECT_LE(most_descriptors - before.descriptors, 3 * 32 + 16 + answered);

    // On two loaded cores the engine's reading takes tens of seconds, so
    // these bounds only catch a hang.
    client_->GetBrowser()->main_frame()->execute_java_script("dispatchEvent(new Event('release'))", "", 0);
    ASSERT_TRUE(pump_until([&] { return received_.has("after"); }, std::chrono::seconds(120)));
    EXPECT_EQ(received_.find("after"), "206 mmmmmmmm");
    g_local_http_server().set_root_provider(nullptr);
}

// A foreign frame that floods the console and the local scheme with long
// addresses for 10 s cannot fill the disk through the program's log, and
// the log says how many lines it dropped. (How the log thins a flood and
// bounds its file is the log's own test.)
TEST_F(WebKitTest, AFloodingFrameCannotFillTheLog) {
    other_.add("/frame",
               "<html><body><script>const until = Date.now() + 10000; let n = 0;"
               "function burst() { for (let i = 0; i < 100; ++i, ++n) {"
               " console.error('flood ' + n + ' ' + 'x'.repeat(300));"
               " const im = new Image();"
               " im.src = 'yonu://local/home/' + 'x'.repeat(n % 10 ? 8 : 20000) + '/' + n + '.mp4?t=secret'; }"
               " if (Date.now() < until) setTimeout(burst, 0); else parent.postMessage('done', '*'); }"
               "burst();</script></body></html>");
    server_.add("/host",
                "<html><body><iframe src=\"" + other_.origin() +
                    "/frame\"></iframe><script>addEventListener('message', e => yonu.sendMessage(String(e.data), "
                    "''));</script></body></html>");
    // The engine hands this process refused requests more slowly than the
    // log's rate, so the log's clock runs at a tenth of the real one: the
    // flood passes the rate as a faster page would.
    static const auto started = platform::LogFile::Clock::now();
    debug_log_file().set_clock_for_tests([] { return started + (platform::LogFile::Clock::now() - started) / 10; });
    // Nor can it take the process's descriptors: every refusal is answered
    // without keeping one.
    const long descriptors_before = testing::count_entries("/proc/self/fd");
    long most_descriptors = descriptors_before;
    open(server_.origin() + "/host");
    const bool done = pump_until(
        [&] {
            most_descriptors = std::max(most_descriptors, testing::count_entries("/proc/self/fd"));
            return received_.has("done");
        },
        std::chrono::seconds(60));
    pump_until([] { return false; }, std::chrono::seconds(1));
    debug_log_file().set_clock_for_tests(&platform::LogFile::Clock::now);
    ASSERT_TRUE(done);
    // The scheme's requests until WebKit has their answers (32 served, a
    // socket pair each, and 512 waiting, a descriptor each once served),
    // and the page's own.
    std::cout << "descriptors: " << descriptors_before << " before, at most " << most_descriptors << std::endl;
    EXPECT_LE(most_descriptors - descriptors_before, 2 * 32 + 512 + 64);
    const std::string text = testing::read_text(log_);
    // A tenth of the refused requests ask for a 20 KB address: none of it
    // is written.
    EXPECT_LT(text.size(), size_t{4} << 20);
    EXPECT_EQ(text.find(std::string(1000, 'x')), std::string::npos);
    EXPECT_EQ(text.find("secret"), std::string::npos);
    // What the rate dropped is counted in the log itself.
    const auto dropped = text.find(" linhas descartadas (mensagens demais em pouco tempo)");
    ASSERT_NE(dropped, std::string::npos);
    const auto start = text.rfind("[log] ", dropped);
    ASSERT_NE(start, std::string::npos);
    EXPECT_GT(std::atol(text.c_str() + start + 6), 0);
}

}  // namespace
}  // namespace yonu
