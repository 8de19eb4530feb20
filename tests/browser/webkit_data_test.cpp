// What a session that played recordings leaves behind, on the real engine
// with a data folder of its own (the engine keeps its first one for the
// whole process, hence a program of its own): the loopback server's token
// is in no file of that folder and in no line of the log.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>

#include <nlohmann/json.hpp>

#include "browser/webkit_harness.h"
#include "desktop/browser/client.h"
#include "desktop/browser/local_http_server.h"

namespace yonu {
namespace {

namespace fs = std::filesystem;
namespace web = platform::web;
using testing::pump_until;
using testing::read_text;

TEST(WebKitData, TokenStaysOutOfTheDataFolderAndTheLog) {
    const fs::path dir = fs::temp_directory_path() / ("yonu_webkit_data_" + std::to_string(::getpid()));
    const fs::path data = dir / "data", rec = dir / "recordings";
    fs::create_directories(data);
    fs::create_directories(rec);
    const std::string log = (dir / "yonu-debug.log").string();
    // The user's runtime folder, where the engine may keep what a run alone needs.
    const fs::path run = dir / "run";
    fs::create_directories(run);
    fs::permissions(run, fs::perms::owner_all);
    ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
    testing::PageServer pages;
    if (!testing::have_display()) {
        fs::remove_all(dir);
        GTEST_SKIP() << "no X display (DISPLAY unset)";
    }
    ASSERT_TRUE(testing::start_engine({pages.origin()}, log, (data / "cef-cache").string()))
        << "the engine did not start; debug log:\n"
        << testing::read_text(log);
    // A 1x1 GIF under the thumbnail's name: the engine decodes it whatever the name says.
    static const unsigned char gif[] = {0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x01, 0x00, 0x01, 0x00, 0x80,
                                        0x00, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0x21, 0xf9, 0x04,
                                        0x01, 0x00, 0x00, 0x00, 0x00, 0x2c, 0x00, 0x00, 0x00, 0x00, 0x01,
                                        0x00, 0x01, 0x00, 0x00, 0x02, 0x02, 0x44, 0x01, 0x00, 0x3b};
    std::ofstream(rec / "game.jpg", std::ios::binary).write(reinterpret_cast<const char*>(gif), sizeof gif);
    std::ofstream(rec / "game.mp4", std::ios::binary) << std::string(4096, 'v');
    auto& server = g_local_http_server();
    server.set_root_provider([rec] { return rec.string(); });
    ASSERT_TRUE(server.start());
    const std::string token = server.secret();
    ASSERT_EQ(token.size(), 64u);

    // The library page gets its URLs through a native event, as from the
    // program, while it is still loading: the thumbnail and the video load; a fetch of a missing file
    // fails and the engine reports it on the console with the whole URL.
    pages.add("/library", R"HTML(<html><body><script>
        window.addEventListener("yonu:library", e => {
            const v = document.createElement("video"); v.preload = "auto"; v.src = e.detail.video;
            document.body.appendChild(v);
            const i = new Image();
            i.onload = i.onerror = () => fetch(e.detail.missing).catch(() => {})
                                             .finally(() => yonu.sendMessage("done", "x"));
            i.src = e.detail.thumb; document.body.appendChild(i);
        });
        yonu.sendMessage("ready", "x");
        </script><script src="/slow.js"></script></body></html>)HTML");
    // The page is still loading while it shows the library.
    pages.add_slow("/slow.js", "1;", std::chrono::milliseconds(1500));
    auto client = std::make_shared<YonuClient>(nullptr);
    bool done = false;
    bool ready = false;
    client->ipc_forward = [&](const std::string& name, const std::string&) {
        ready = ready || name == "ready";
        done = done || name == "done";
    };
    web::WindowInfo info;
    info.width = 400;
    info.height = 300;
    ASSERT_TRUE(web::create_browser(info, client, pages.origin() + "/library"));
    ASSERT_TRUE(pump_until([&] { return ready; }));
    const nlohmann::json urls = {{"video", build_local_file_url((rec / "game.mp4").string())},
                                 {"thumb", build_local_file_url((rec / "game.jpg").string())},
                                 {"missing", build_local_file_url((rec / "missing.mp4").string())}};
    client->SendToRenderer("library", urls.dump());
    EXPECT_TRUE(pump_until([&] { return done; }));
    EXPECT_TRUE(pump_until([&] { return read_text(log).find("[Console] ERROR") != std::string::npos; },
                           std::chrono::seconds(5)));
    // The engine records what the page loaded from a process of its own,
    // some seconds after the load: wait for that record, wherever it lands.
    auto recorded = [&] {
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec))
            if (it->path().parent_path().filename() == "SubResources") return true;
        return false;
    };
    EXPECT_TRUE(pump_until(recorded, std::chrono::seconds(30)));
    client->CloseBrowser(true);
    pump_until([&] { return client->GetBrowser() == nullptr; }, std::chrono::seconds(5));
    client.reset();
    web::shutdown();
    server.stop();
    server.set_root_provider(nullptr);

    std::vector<std::string> holding;
    for (const auto& entry : fs::recursive_directory_iterator(data, fs::directory_options::skip_permission_denied))
        if (entry.is_regular_file() && read_text(entry.path().string()).find(token) != std::string::npos)
            holding.push_back(entry.path().string());
    EXPECT_TRUE(holding.empty()) << holding.front();
    const std::string text = read_text(log);
    EXPECT_EQ(text.find(token), std::string::npos);
    EXPECT_NE(text.find("[LocalHttp] OK path="), std::string::npos);  // the recordings did load
    if (HasFailure()) std::cerr << "debug log:\n" << text;
    set_debug_log_path_for_tests("");
    std::error_code ec;
    fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace yonu
