#include "platform/log_file.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace yonu::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read(fs::path const& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> lines_of(std::string const& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

LogFile::Clock::time_point g_now{};
LogFile::Clock::time_point test_now() { return g_now; }

class LogFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "yonu-log-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        g_now = LogFile::Clock::time_point{} + 1h;
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

TEST(LogLine, IsCutAtItsBoundWithoutSplittingACharacter) {
    struct Case {
        std::string line;
        std::size_t max;
        std::string want;
    };
    const Case cases[] = {
        {"short", 10, "short"},
        {"exactly10!", 10, "exactly10!"},
        {"0123456789abcdef", 10, "0123456789 [... +6 bytes]"},
        // 61 61 C3 A7 C3 A3 6F: byte 3 is inside the first "ç", so the cut
        // backs off to before it.
        {"aação", 3, "aa [... +5 bytes]"},
        {"aação", 4, "aaç [... +3 bytes]"},
    };
    for (const auto& c : cases) EXPECT_EQ(cut_log_line(c.line, c.max), c.want) << c.line << " at " << c.max;
}

TEST_F(LogFileTest, AFloodIsThinnedAndTheNextLineSaysHowManyWent) {
    LogLimits limits;
    limits.burst_lines = 5;
    limits.lines_per_second = 1;
    LogFile log(limits);
    log.set_clock_for_tests(&test_now);
    log.set_path((dir_ / "a.log").string());
    int written = 0;
    for (int i = 0; i < 50; ++i) written += log.append("flood " + std::to_string(i)) ? 1 : 0;
    EXPECT_EQ(written, 5);
    EXPECT_EQ(log.dropped(), 45u);
    g_now += 3s;  // three lines' worth of credit
    EXPECT_TRUE(log.append("after"));
    const auto lines = lines_of(read(dir_ / "a.log"));
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[4], "flood 4");
    EXPECT_EQ(lines[5], "[log] 45 linhas descartadas (mensagens demais em pouco tempo)");
    EXPECT_EQ(lines[6], "after");
}

// A flood from one source thins that source alone: the program's own lines
// and a quiet source's all go in, and the flooding source's count of what
// went stands before its own next line.
TEST_F(LogFileTest, AFloodFromOneSourceLeavesTheOthersTheirShare) {
    LogLimits limits;
    limits.burst_lines = 5;
    limits.lines_per_second = 1;
    limits.max_sources = 3;
    LogFile log(limits);
    log.set_clock_for_tests(&test_now);
    log.set_path((dir_ / "a.log").string());
    int own = 0;
    int quiet = 0;
    for (int i = 0; i < 50; ++i) {
        log.append_from("frame", "refused " + std::to_string(i));
        // Names made up by a flood share one rate once there are enough.
        log.append_from("made-up-" + std::to_string(i), "refused elsewhere " + std::to_string(i));
        if (i % 10 == 0) {
            own += log.append("own " + std::to_string(i)) ? 1 : 0;
            quiet += log.append_from("quiet", "quiet " + std::to_string(i)) ? 1 : 0;
        }
    }
    EXPECT_EQ(own, 5);
    EXPECT_EQ(quiet, 5);
    g_now += 1s;
    EXPECT_TRUE(log.append_from("frame", "frame again"));
    EXPECT_TRUE(log.append("own after"));
    auto const lines = lines_of(read(dir_ / "a.log"));
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[lines.size() - 3], "[log] 45 linhas descartadas (mensagens demais em pouco tempo)");
    EXPECT_EQ(lines[lines.size() - 2], "frame again");
    EXPECT_EQ(lines.back(), "own after");
    int made_up = 0;
    for (auto const& l : lines) made_up += l.rfind("refused elsewhere ", 0) == 0 ? 1 : 0;
    // "frame", the first made-up name and "quiet" fill the three sources;
    // every later name shares one rate (its burst of five).
    EXPECT_EQ(made_up, 1 + 5);
}

TEST_F(LogFileTest, AFullFileIsMovedAsideOnceAndTheDiskHoldsAtMostTwo) {
    LogLimits limits;
    limits.max_file_bytes = 1000;
    limits.burst_lines = 1e9;
    LogFile log(limits);
    const fs::path path = dir_ / "b.log";
    log.set_path(path.string());
    for (int i = 0; i < 500; ++i) ASSERT_TRUE(log.append("line " + std::to_string(i) + std::string(40, '.')));
    EXPECT_LE(fs::file_size(path), 1000u);
    EXPECT_LE(fs::file_size(dir_ / "b.log.1"), 1000u);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2);
    // The newest line is in the file, the one before it began in the old one.
    const auto now = lines_of(read(path));
    ASSERT_FALSE(now.empty());
    EXPECT_EQ(now.back(), "line 499" + std::string(40, '.'));
    const auto before = lines_of(read(dir_ / "b.log.1"));
    ASSERT_FALSE(before.empty());
    EXPECT_EQ(std::stoi(before.back().substr(5)) + 1, std::stoi(now.front().substr(5)));
}

TEST_F(LogFileTest, WritersOfOneFileKeepEveryLineWholeAcrossTheMoveAside) {
    LogLimits limits;
    limits.max_file_bytes = 4096;
    limits.burst_lines = 1e9;
    const fs::path path = dir_ / "c.log";
    // Two writers as two processes would be: each its own object.
    std::vector<std::thread> writers;
    for (int w = 0; w < 2; ++w)
        writers.emplace_back([&, w] {
            LogFile log(limits);
            log.set_path(path.string());
            for (int i = 0; i < 2000; ++i) log.append("w" + std::to_string(w) + " " + std::string(60, 'x') + " end");
        });
    for (auto& t : writers) t.join();
    for (const auto& f : {path, fs::path(path.string() + ".1")}) {
        EXPECT_LE(fs::file_size(f), 4096u + 80u);
        for (const auto& line : lines_of(read(f))) {
            EXPECT_EQ(line.size(), 2 + 1 + 60 + 4u) << line;
            EXPECT_EQ(line.substr(line.size() - 4), " end") << line;
        }
    }
}

TEST_F(LogFileTest, ALinkOrAPipeInTheLogsPlaceTakesNothing) {
    const fs::path target = dir_ / "user-file.txt";
    std::ofstream(target) << "the user's own\n";
    fs::create_symlink(target, dir_ / "link.log");
    ASSERT_EQ(::mkfifo((dir_ / "pipe.log").c_str(), 0600), 0);
    LogFile log;
    log.set_path((dir_ / "link.log").string());
    EXPECT_FALSE(log.append("through the link"));
    EXPECT_EQ(read(target), "the user's own\n");
    // No reader on the pipe: refused at once, not waited on.
    log.set_path((dir_ / "pipe.log").string());
    EXPECT_FALSE(log.append("into the pipe"));
    // A new log is the user's alone.
    log.set_path((dir_ / "new.log").string());
    ASSERT_TRUE(log.append("first"));
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / "new.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace yonu::platform
