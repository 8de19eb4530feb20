#include "desktop/util/debug_log.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/child_process.h"
#include "util/child_modes.h"

namespace {

// Child mode "log:N": N numbered lines through dbg_log to $YONU_DEBUG_LOG.
struct LogChildMode {
    LogChildMode() {
        char const* mode = std::getenv("YONU_TEST_CHILD");
        if (!mode || std::string(mode).rfind("log:", 0) != 0) return;
        int n = std::atoi(mode + 4);
        std::string filler(100, 'x');
        for (int i = 0; i < n; ++i) dbg_log(("[Test] line " + std::to_string(i) + " " + filler).c_str());
        std::_Exit(0);
    }
} log_child_mode;

namespace fs = std::filesystem;

class DebugLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "yonu-log-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        path_ = dir_ + "/yonu-debug.log";
        yonu::set_debug_log_path_for_tests(path_);
    }
    void TearDown() override {
        yonu::set_debug_log_path_for_tests("");
        fs::remove_all(dir_);
    }
    std::string contents() {
        std::ifstream in(path_, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    std::string dir_, path_;
};

// A frame's flood of refused requests, far past the rate, leaves every one
// of the program's own lines written between them.
TEST_F(DebugLogTest, AFloodFromAPageNeverSilencesTheProgramsOwnLines) {
    int own = 0;
    for (int i = 0; i < 10000; ++i) {
        dbg_log_from(yonu::log_source::kLocalFiles, "[LocalFile] FAIL: untrusted page: x");
        if (i % 44 == 0) {
            dbg_log(("[Yonu] own line " + std::to_string(i)).c_str());
            ++own;
        }
    }
    std::string const text = contents();
    int own_written = 0;
    int flood_written = 0;
    for (std::size_t at = 0; (at = text.find("[Yonu] own line ", at)) != std::string::npos; ++at) ++own_written;
    for (std::size_t at = 0; (at = text.find("untrusted page", at)) != std::string::npos; ++at) ++flood_written;
    EXPECT_EQ(own_written, own);
    EXPECT_LT(flood_written, 5000) << "the flood was thinned";
}

TEST_F(DebugLogTest, LineFormat) {
    std::string pid = std::to_string(::getpid());
    dbg_log("[Yonu] hello");
    dbg_log(nullptr);
    dbg_log("two\nparts");
    EXPECT_EQ(contents(), "[PID " + pid + "] [Yonu] hello\n[PID " + pid + "] \n[PID " + pid + "] two\\nparts\n");
}

// Text from services and peers (an insight's "ref", a request path) can
// neither start a line of its own nor turn the rest of one around.
TEST_F(DebugLogTest, OutsideTextStaysOnItsLineAndReadsAsItIs) {
    struct Case {
        std::string in, out;
    };
    const std::vector<Case> cases = {
        {"ref=a\r\n[PID 1] [Auth] signed out", "ref=a\\r\\n[PID 1] [Auth] signed out"},
        {"tab\there bell\a del\x7f nul" + std::string(1, '\0') + "!", "tab\\there bell\\x07 del\\x7F nul\\x00!"},
        {"ref=\xE2\x80\xAEgpj.exe", "ref=\\u202Egpj.exe"},
        {"\xE2\x80\xAA\xE2\x80\xAD\xE2\x81\xA6\xE2\x81\xA9", "\\u202A\\u202D\\u2066\\u2069"},
        {"sep\xE2\x80\xA8par\xE2\x80\xA9nel\xC2\x85", "sep\\u2028par\\u2029nel\\u0085"},
        // Other text, accents and a cut-off sequence included, is kept.
        {"Jogador \xC3\xA9 \xE2\x80\x94 ok \xE2\x80", "Jogador \xC3\xA9 \xE2\x80\x94 ok \xE2\x80"},
    };
    for (auto const& c : cases) EXPECT_EQ(yonu::escape_log_text(c.in), c.out) << c.in;
    std::string const pid = std::to_string(::getpid());
    std::string const forged = "[Coaching] insight ref=x\r\n[PID 1] forged\xE2\x80\xAE";
    dbg_log(forged.c_str());
    EXPECT_EQ(contents(), "[PID " + pid + "] [Coaching] insight ref=x\\r\\n[PID 1] forged\\u202E\n");
}

TEST_F(DebugLogTest, SecretsInUrlsAreMasked) {
    std::string const token(64, 'a');
    struct Case {
        std::string in, out;
    };
    const std::vector<Case> cases = {
        {"[Console] ERROR Fetch API cannot load http://127.0.0.1:5/videos/x.mp4?t=" + token + " due to access",
         "[Console] ERROR Fetch API cannot load http://127.0.0.1:5/videos/x.mp4?t=*** due to access"},
        {"GET /v?a=1&t=" + token + "&b=2", "GET /v?a=1&t=***&b=2"},
        {"cut ?t=" + token.substr(0, 10), "cut ?t=***"},  // a line cut inside the token
        {"src='https://x/cb#access_token=abc&Token=def'", "src='https://x/cb#access_token=***&Token=***'"},
        {"kept: ?at=1&tt=2 t=3 ?t=", "kept: ?at=1&tt=2 t=3 ?t="},
    };
    for (auto const& c : cases) EXPECT_EQ(yonu::mask_url_secrets(c.in), c.out) << c.in;
    dbg_log(cases[0].in.c_str());
    EXPECT_EQ(contents().find(token), std::string::npos);
}

TEST_F(DebugLogTest, UnwritablePlaceDropsLinesSilently) {
    yonu::set_debug_log_path_for_tests(dir_ + "/missing-folder/yonu-debug.log");
    dbg_log("lost");
    EXPECT_FALSE(fs::exists(dir_ + "/missing-folder"));
}

TEST_F(DebugLogTest, LinkInPlaceOfTheLogIsNotAppendedThrough) {
    std::string const victim = dir_ + "/victim";
    std::ofstream(victim) << "precious";
    fs::create_symlink(victim, path_);
    dbg_log("[Yonu] through the link");
    std::ifstream in(victim, std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), "precious");
}

// Without an override the log lies in the user's state folder (made for the
// user alone), not beside the executable, which an installed program cannot
// write.
TEST_F(DebugLogTest, DefaultIsTheUsersStateFolder) {
    yonu::platform::SpawnOptions o;
    o.argv = {yonu::testing::self_exe()};
    o.env = {{"YONU_TEST_CHILD", "log:3"}, {"YONU_DEBUG_LOG", ""}, {"XDG_STATE_HOME", dir_ + "/state"}};
    yonu::platform::ChildProcess child;
    ASSERT_TRUE(child.start(o));
    EXPECT_EQ(child.wait(), 0);
    std::ifstream in(dir_ + "/state/yonu/yonu-debug.log", std::ios::binary);
    std::string const text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("[Test] line 2 "), std::string::npos) << text;
    EXPECT_EQ(fs::status(dir_ + "/state/yonu").permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(DebugLogTest, TwoProcessesLeaveWholeLines) {
    constexpr int kLines = 1000;
    std::vector<std::unique_ptr<yonu::platform::ChildProcess>> children;
    for (int i = 0; i < 2; ++i) {
        yonu::platform::SpawnOptions o;
        o.argv = {yonu::testing::self_exe()};
        o.env = {{"YONU_TEST_CHILD", "log:" + std::to_string(kLines)}, {"YONU_DEBUG_LOG", path_}};
        auto child = std::make_unique<yonu::platform::ChildProcess>();
        ASSERT_TRUE(child->start(o));
        children.push_back(std::move(child));
    }
    std::vector<std::string> pids;
    for (auto& c : children) {
        pids.push_back(std::to_string(c->pid()));
        EXPECT_EQ(c->wait(), 0);
    }
    std::string text = contents();
    std::map<std::string, int> next;  // per pid, the number its next line must carry
    int lines = 0;
    std::size_t pos = 0;
    std::string filler(100, 'x');
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        ASSERT_NE(end, std::string::npos) << "unterminated tail";
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        ASSERT_EQ(line.rfind("[PID ", 0), 0u) << line;
        std::size_t close = line.find("] ");
        std::string pid = line.substr(5, close - 5);
        std::string expected = "[Test] line " + std::to_string(next[pid]++) + " " + filler;
        ASSERT_EQ(line.substr(close + 2), expected);
        ++lines;
    }
    EXPECT_EQ(lines, 2 * kLines);
    for (auto const& pid : pids) EXPECT_EQ(next[pid], kLines);
}

}  // namespace
