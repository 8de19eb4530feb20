#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "updater/updater_log.h"

namespace yonu {
namespace {

namespace fs = std::filesystem;

std::string slurp(fs::path const& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(UpdaterLog, WritesTheBannerAndOneFlushedLinePerCall) {
    fs::path const file = fs::temp_directory_path() / ("yonu-updater-log-" + std::to_string(::getpid()) + ".log");
    fs::remove(file);
    Logger& log = Logger::Instance();
    log.Info("before open");  // nothing to write to yet
    ASSERT_TRUE(log.Open(file.string()));
    log.Info("Cmdline: --apply");
    log.Warn("Local manifest missing/invalid — treating as empty.");
    log.Error("Not enough free disk space");
    std::string const text = slurp(file);  // flushed at once, before Close
    log.Close();
    log.Info("after close");

    std::regex const expected(
        "\n={40}\nYonu Updater Log - \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\n={40}\n"
        "\\[\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\] \\[INFO\\] Cmdline: --apply\n"
        "\\[[^\\]]+\\] \\[WARN\\] Local manifest missing/invalid — treating as empty.\n"
        "\\[[^\\]]+\\] \\[ERROR\\] Not enough free disk space\n");
    EXPECT_TRUE(std::regex_match(text, expected)) << text;
    EXPECT_EQ(slurp(file), text);
    fs::remove(file);
}

TEST(UpdaterLog, LinesFromTwoThreadsStayWhole) {
    fs::path const file = fs::temp_directory_path() / ("yonu-updater-log2-" + std::to_string(::getpid()) + ".log");
    fs::remove(file);
    ASSERT_TRUE(Logger::Instance().Open(file.string()));
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 500; ++i)
                Logger::Instance().Info("thread " + std::to_string(t) + " line " + std::to_string(i));
        });
    for (auto& th : threads) th.join();
    Logger::Instance().Close();
    std::istringstream in(slurp(file));
    std::string line;
    int lines = 0;
    std::regex const whole("\\[[^\\]]+\\] \\[INFO\\] thread [01] line \\d+");
    while (std::getline(in, line))
        if (line.find("[INFO]") != std::string::npos) lines += std::regex_match(line, whole);
    EXPECT_EQ(lines, 1000);
    fs::remove(file);
}

// The log lives in the user's state folder, made for the user alone, never
// under a fixed name in a shared folder; a link planted at its name is
// refused, not written through.
TEST(UpdaterLog, LivesInTheStateFolderForTheUserAloneAndRefusesALink) {
    fs::path const root = fs::temp_directory_path() / ("yonu-updater-log3-" + std::to_string(::getpid()));
    fs::remove_all(root);
    ::setenv("XDG_STATE_HOME", root.c_str(), 1);
    std::string const path = Logger::DefaultLogPath();
    ::unsetenv("XDG_STATE_HOME");
    ASSERT_EQ(path, (root / "yonu" / "yonu_updater.log").string());
    EXPECT_EQ(fs::status(root / "yonu").permissions() & fs::perms::all, fs::perms::owner_all);
    Logger& log = Logger::Instance();
    ASSERT_TRUE(log.Open(path));
    log.Info("first run");
    log.Close();
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_NE(slurp(path).find("[INFO] first run"), std::string::npos);

    fs::path const victim = root / "victim.txt";
    std::ofstream(victim) << "keep";
    fs::remove(path);
    fs::create_symlink(victim, path);
    EXPECT_FALSE(log.Open(path));
    log.Info("through the link");
    log.Close();
    EXPECT_EQ(slurp(victim), "keep");
    fs::remove_all(root);
}

}  // namespace
}  // namespace yonu
