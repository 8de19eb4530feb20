// The local file scheme's handler: ranges, decoding, types, and what may be
// served (inside the allowed folders, to trusted pages, never secrets).
#include "desktop/browser/local_file_handler.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>

#include "browser/fake_web_engine.h"
#include "desktop/browser/js_bridge.h"
#include "desktop/browser/local_http_server.h"
#include "desktop/util/debug_log.h"

namespace yonu {
namespace {

namespace fs = std::filesystem;

TEST(LocalFileRanges, ParseTable) {
    struct Case {
        const char* header;
        int64_t size;
        bool ok;
        int64_t start, end;
    } cases[] = {
        {"bytes=0-", 1000, true, 0, 999},       {"bytes=-100", 1000, true, 900, 999},
        {"bytes=-5000", 1000, true, 0, 999},    {"bytes=500-99999", 1000, true, 500, 999},
        {"bytes=1000-", 1000, true, 1000, 999}, {"bytes=0-", 0, true, 0, -1},
        {"bytes= 10-20", 1000, true, 10, 20},   {"bytes=1001-", 1000, false, 0, 0},
        {"bytes=5-3", 1000, false, 0, 0},       {"bytes=-0", 1000, false, 0, 0},
        {"bytes=0-1,5-6", 1000, false, 0, 0},   {"items=0-1", 1000, false, 0, 0},
        {"bytes=", 1000, false, 0, 0},          {"bytes=5", 1000, false, 0, 0},
        {"bytes=-", 1000, false, 0, 0},         {"bytes=99999999999999999999999-", 1000, false, 0, 0},
    };
    for (const auto& c : cases) {
        int64_t s = -7, e = -7;
        EXPECT_EQ(LocalFileHandler::ParseRangeHeader(c.header, c.size, s, e), c.ok) << c.header;
        if (c.ok) {
            EXPECT_EQ(s, c.start) << c.header;
            EXPECT_EQ(e, c.end) << c.header;
        }
    }
}

// With the range at the end refused, only ranges whose first byte lies in
// the file are answered.
TEST(LocalFileRanges, ARangeAtTheEndCanBeRefused) {
    set_local_range_at_end_accepted(false);
    int64_t s = -7, e = -7;
    EXPECT_FALSE(LocalFileHandler::ParseRangeHeader("bytes=1000-", 1000, s, e));
    EXPECT_FALSE(LocalFileHandler::ParseRangeHeader("bytes=0-", 0, s, e));
    EXPECT_FALSE(LocalFileHandler::ParseRangeHeader("bytes=1001-", 1000, s, e));
    EXPECT_TRUE(LocalFileHandler::ParseRangeHeader("bytes=999-", 1000, s, e));
    EXPECT_EQ(s, 999);
    EXPECT_EQ(e, 999);
    set_local_range_at_end_accepted(true);
    EXPECT_TRUE(LocalFileHandler::ParseRangeHeader("bytes=1000-", 1000, s, e));
}

TEST(LocalFileNames, DecodeExtensionAndType) {
    EXPECT_EQ(LocalFileHandler::UrlDecode("C%3A/Meus%20V%c3%addeos/a+b%zz%4"),
              "C:/Meus V\xc3\xad"
              "deos/a+b%zz%4");
    EXPECT_EQ(LocalFileHandler::GetFileExtension("/a.b/file"), ".b/file");
    EXPECT_EQ(LocalFileHandler::GetFileExtension("/a/file"), "");
    EXPECT_TRUE(LocalFileHandler::IsAllowedFile("/x/GAME.MP4"));
    EXPECT_EQ(LocalFileHandler::GetMimeType("/x/GAME.MP4"), "video/mp4");
    EXPECT_EQ(LocalFileHandler::GetMimeType("/x/a.jpeg"), "image/jpeg");
    EXPECT_FALSE(LocalFileHandler::IsAllowedFile("/x/a.exe"));
    EXPECT_FALSE(LocalFileHandler::IsAllowedFile("/x.mp4/file"));
}

class LocalFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        set_trusted_origins({"https://app.yonu.gg"});
        dir_ = fs::temp_directory_path() / ("yonu_localfile_" + std::to_string(::getpid()));
        fs::create_directories(dir_ / "recordings" / "clips");
        fs::create_directories(dir_ / "elsewhere");
        fs::create_directories(dir_ / "recordings" / "folder.mp4");
        write(dir_ / "recordings" / "game 1+2.mp4", 1000);
        write(dir_ / "recordings" / "clips" / "c.WEBM", 10);
        write(dir_ / "recordings" / "empty.mp4", 0);
        write(dir_ / "recordings" / "config.json", 5);
        write(dir_ / "elsewhere" / "secret.mp4", 10);
        fs::create_symlink(dir_ / "elsewhere" / "secret.mp4", dir_ / "recordings" / "link.mp4");
        ::mkfifo((dir_ / "recordings" / "pipe.mp4").c_str(), 0600);
        set_debug_log_path_for_tests((dir_ / "log.txt").string());
    }
    void TearDown() override {
        set_debug_log_path_for_tests("");
        fs::remove_all(dir_);
        set_trusted_origins({});
    }
    static void write(const fs::path& p, size_t n) {
        std::ofstream f(p, std::ios::binary);
        for (size_t i = 0; i < n; ++i) f.put(static_cast<char>('0' + i % 10));
    }
    std::string url(const fs::path& p) { return "yonu://local/" + p.string().substr(1); }

    struct Result {
        int status;
        std::string status_text;
        std::string mime;
        std::map<std::string, std::string> headers;
        int64_t length;
        std::string body;
    };
    Result get(const std::string& u, std::vector<std::pair<std::string, std::string>> headers = {},
               bool trusted = true) {
        LocalFileHandler h([this] { return std::vector<std::string>{(dir_ / "recordings").string()}; }, trusted);
        web::Request req;
        req.url = u;
        req.headers = std::move(headers);
        bool handle = false;
        EXPECT_TRUE(h.open(req, handle));
        EXPECT_TRUE(handle);
        web::Response res;
        Result r{};
        std::string redirect;
        h.get_response_headers(res, r.length, redirect);
        EXPECT_TRUE(redirect.empty());
        r.status = res.status;
        r.status_text = res.status_text;
        r.mime = res.mime_type;
        for (auto& [n, v] : res.headers) r.headers[n] = v;
        char buf[7];
        int got = 0;
        while (h.read(buf, sizeof buf, got)) r.body.append(buf, got);
        return r;
    }
    fs::path dir_;
};

TEST_F(LocalFileTest, ServesWholeFilesAndRanges) {
    const auto game = url(dir_ / "recordings" / "game 1+2.mp4");
    // Percent-encoded the way the program writes these URLs.
    const std::string encoded = "yonu://local/" + (dir_ / "recordings").string().substr(1) + "/game%201+2.mp4";
    auto r = get(encoded);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.mime, "video/mp4");
    EXPECT_EQ(r.length, 1000);
    EXPECT_EQ(r.body.size(), 1000u);
    EXPECT_EQ(r.headers["Accept-Ranges"], "bytes");
    EXPECT_EQ(r.headers["Cache-Control"], "no-store");
    EXPECT_EQ(r.headers.count("Access-Control-Allow-Origin"), 0u);

    r = get(game, {{"range", "bytes=-100"}, {"Origin", "https://app.yonu.gg"}});
    EXPECT_EQ(r.status, 206);
    EXPECT_EQ(r.status_text, "Partial Content");
    EXPECT_EQ(r.headers["Content-Range"], "bytes 900-999/1000");
    EXPECT_EQ(r.length, 100);
    EXPECT_EQ(r.body.size(), 100u);
    EXPECT_EQ(r.body.substr(0, 3), "012");
    EXPECT_EQ(r.headers["Access-Control-Allow-Origin"], "https://app.yonu.gg");

    r = get(game, {{"Range", "bytes=0-1,5-6"}, {"Origin", "https://evil.example"}});
    EXPECT_EQ(r.status, 416);
    EXPECT_EQ(r.headers["Content-Range"], "bytes */1000");
    EXPECT_EQ(r.length, 0);
    EXPECT_TRUE(r.body.empty());
    EXPECT_EQ(r.headers.count("Access-Control-Allow-Origin"), 0u);

    r = get(game, {{"Range", "bytes=1000-"}});
    EXPECT_EQ(r.status, 206);
    EXPECT_EQ(r.headers["Content-Range"], "bytes */1000");
    EXPECT_TRUE(r.body.empty());

    r = get(url(dir_ / "recordings" / "empty.mp4"), {{"Range", "bytes=0-"}});
    EXPECT_EQ(r.status, 206);
    EXPECT_EQ(r.headers["Content-Range"], "bytes */0");

    r = get(url(dir_ / "recordings" / "clips" / "c.WEBM"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.mime, "video/webm");
}

TEST_F(LocalFileTest, RefusesWhatItMustNotServe) {
    const fs::path rec = dir_ / "recordings";
    struct Case {
        std::string url;
        bool trusted;
    } cases[] = {
        {"yonu://other/" + rec.string().substr(1) + "/game%201+2.mp4", true},  // prefix
        {url(rec / "nothing.mp4"), true},
        {url(rec / "folder.mp4"), true},
        {url(rec / "pipe.mp4"), true},                   // would block the loading thread
        {url(rec / "config.json"), true},                // secret, even inside the root
        {url(dir_ / "elsewhere" / "secret.mp4"), true},  // outside the roots
        {url(rec / "link.mp4"), true},                   // a link leading out
        {url(rec / ".." / "elsewhere" / "secret.mp4"), true},
        {url(rec / "game 1+2.mp4"), false},  // untrusted page
        {url(rec / "x.exe"), true},
        {url(rec / "game 1+2.mp4") + "%00.json", true},  // NUL cuts the name past the type check
    };
    for (const auto& c : cases) {
        auto r = get(c.url, {}, c.trusted);
        EXPECT_EQ(r.status, 404) << c.url;
        EXPECT_EQ(r.status_text, "Not Found");
        EXPECT_EQ(r.mime, "text/plain");
        EXPECT_TRUE(r.headers.empty());
        EXPECT_TRUE(r.body.empty());
    }
}

// The handler asks for the roots after resolving the path and before
// opening it: a provider that swaps the file there lands the swap in that
// gap. A link leading out is never read, and a named pipe (opened without
// a writer) neither blocks the loading thread nor is served.
TEST_F(LocalFileTest, AFileSwappedAfterItsCheckIsNotServed) {
    const fs::path rec = dir_ / "recordings";
    const fs::path target = rec / "swapped.mp4";
    for (const std::string swap_to : {"link", "pipe"}) {
        write(target, 20);
        bool swapped = false;
        auto handler = std::make_shared<LocalFileHandler>([&] {
            if (!swapped) {
                swapped = true;
                fs::remove(target);
                if (swap_to == "link")
                    fs::create_symlink(dir_ / "elsewhere" / "secret.mp4", target);
                else
                    ::mkfifo(target.c_str(), 0600);
            }
            return std::vector<std::string>{rec.string()};
        });
        auto answered = std::async(std::launch::async, [&] {
            web::Request req;
            req.url = url(target);
            bool handle = false;
            handler->open(req, handle);
            web::Response res;
            int64_t length = 0;
            std::string redirect;
            handler->get_response_headers(res, length, redirect);
            std::string body;
            char buf[64];
            int got = 0;
            while (handler->read(buf, sizeof buf, got)) body.append(buf, got);
            return std::make_pair(res.status, body);
        });
        if (answered.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            // A writer lets the stuck open go, so that the test can end.
            const int w = ::open(target.c_str(), O_WRONLY | O_NONBLOCK);
            if (w >= 0) ::close(w);
            answered.wait();
            ADD_FAILURE() << swap_to << ": the loading thread blocked";
            fs::remove(target);
            continue;
        }
        const auto [status, body] = answered.get();
        EXPECT_TRUE(swapped) << swap_to;
        EXPECT_EQ(status, 404) << swap_to;
        EXPECT_TRUE(body.empty()) << swap_to;
        EXPECT_EQ(handler->file_descriptor(), -1) << swap_to;
        fs::remove(target);
    }
}

// What the player's media channel gets is the file checked at open, even
// when the name leads elsewhere by then.
TEST_F(LocalFileTest, ThePlayersDescriptorIsTheFileOpenedAndChecked) {
    const fs::path rec = dir_ / "recordings";
    const fs::path target = rec / "played.mp4";
    std::ofstream(target) << "the-checked-file";
    LocalFileHandler h([&] { return std::vector<std::string>{rec.string()}; });
    web::Request req;
    req.url = url(target);
    bool handle = false;
    h.open(req, handle);
    web::Response res;
    int64_t length = 0;
    std::string redirect;
    h.get_response_headers(res, length, redirect);
    ASSERT_EQ(res.status, 200);
    fs::remove(target);
    fs::create_symlink(dir_ / "elsewhere" / "secret.mp4", target);
    const int fd = h.file_descriptor();
    ASSERT_GE(fd, 0);
    char buf[64] = {};
    const ssize_t n = ::pread(fd, buf, sizeof buf, 0);
    ::close(fd);
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "the-checked-file");
}

TEST_F(LocalFileTest, ReadAfterCancelEnds) {
    LocalFileHandler h([this] { return std::vector<std::string>{(dir_ / "recordings").string()}; });
    web::Request req;
    req.url = url(dir_ / "recordings" / "game 1+2.mp4");
    bool handle = false;
    h.open(req, handle);
    h.cancel();
    char buf[16];
    int got = 5;
    EXPECT_FALSE(h.read(buf, sizeof buf, got));
    EXPECT_EQ(got, 0);
}

TEST_F(LocalFileTest, FactoryRefusesUntrustedPages) {
    LocalFileHandlerFactory factory([this] { return std::vector<std::string>{(dir_ / "recordings").string()}; });
    auto trusted = std::make_shared<testing::FakeBrowser>(1, "https://app.yonu.gg/clips");
    auto untrusted = std::make_shared<testing::FakeBrowser>(2, "https://evil.example/");
    web::Request req;
    req.url = url(dir_ / "recordings" / "game 1+2.mp4");
    for (auto [browser, status] :
         {std::pair<std::shared_ptr<web::Browser>, int>{trusted, 200}, {untrusted, 404}, {nullptr, 404}}) {
        auto h = factory.create(browser, nullptr, "yonu", req);
        bool handle = false;
        h->open(req, handle);
        web::Response res;
        int64_t len = 0;
        std::string redirect;
        h->get_response_headers(res, len, redirect);
        EXPECT_EQ(res.status, status);
    }
    // The engine hands the frame it took for the request; that decides, not
    // what the browser shows by the time the handler runs.
    for (auto [frame_url, status] :
         {std::pair<std::string, int>{"https://evil.example/", 404}, {"https://app.yonu.gg/clips", 200}}) {
        auto frame = std::make_shared<testing::FakeFrame>(true, frame_url);
        auto h = factory.create(frame_url == "https://evil.example/" ? trusted : untrusted, frame, "yonu", req);
        bool handle = false;
        h->open(req, handle);
        web::Response res;
        int64_t len = 0;
        std::string redirect;
        h->get_response_headers(res, len, redirect);
        EXPECT_EQ(res.status, status) << frame_url;
    }
}

}  // namespace
}  // namespace yonu
