// The earlier build's files: config.json shared with the desktop program,
// the recorder's log line, the local scheme's range rule, the engine
// switches, the sidecar and the queue file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "desktop/browser/app.h"
#include "desktop/browser/local_file_handler.h"
#include "desktop/clips/upload_queue.h"
#include "desktop/recording/recording_store.h"
#include "desktop/util/debug_log.h"
#include "platform/system_info.h"
#include "previous/core/config_manager.h"
#include "previous/shell/choices.h"
#include "previous/util/rec_log.h"

namespace yonu::previous {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string read_text(fs::path const& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class FilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        apply_previous_browser_choices();
        dir_ = fs::temp_directory_path() / ("yonu_prev_files_" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        char const* old = std::getenv("XDG_DATA_HOME");
        old_xdg_ = old ? old : "";
        setenv("XDG_DATA_HOME", dir_.c_str(), 1);
    }
    void TearDown() override {
        if (old_xdg_.empty())
            unsetenv("XDG_DATA_HOME");
        else
            setenv("XDG_DATA_HOME", old_xdg_.c_str(), 1);
        set_debug_log_path_for_tests("");
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    fs::path dir_;
    std::string old_xdg_;
};

TEST_F(FilesTest, SaveKeepsTheDesktopsKeysAndUpdatesItsOwn) {
    ConfigManager config;
    fs::path const path = config.configPath;
    ASSERT_FALSE(path.empty());
    // What the desktop program wrote.
    json const desktop = {
        {"authToken", "old"},
        {"coach", {{"enabled", true}, {"voice", "ana"}}},
        {"assistant", {{"overlayEnabled", false}}},
        {"agente", {{"deviceId", "d1"}, {"token", "a1"}}},
        {"lolInstallDir", "/games/League of Legends"},
        {"recording", {{"captureMic", true}, {"micDeviceId", "mic-1"}, {"fps", 60}, {"encoder", "x264"}}},
    };
    std::ofstream(path) << desktop.dump(2);
    ::chmod(path.c_str(), 0644);

    ASSERT_TRUE(config.load());
    EXPECT_EQ(config.authToken, "old");
    EXPECT_EQ(config.recording.fps, 60);
    config.authToken = "new-token";
    ASSERT_TRUE(config.update_recording_from_json(R"({"fps":30,"autoShare":"always","bitrateKbps":"x"})"));
    ASSERT_TRUE(config.save());

    json const saved = json::parse(read_text(path));
    EXPECT_EQ(saved["authToken"], "new-token");
    EXPECT_EQ(saved["coach"], desktop["coach"]);
    EXPECT_EQ(saved["assistant"], desktop["assistant"]);
    EXPECT_EQ(saved["agente"], desktop["agente"]);
    EXPECT_EQ(saved["lolInstallDir"], desktop["lolInstallDir"]);
    auto const& rec = saved["recording"];
    EXPECT_EQ(rec["captureMic"], true);
    EXPECT_EQ(rec["micDeviceId"], "mic-1");
    EXPECT_EQ(rec["fps"], 30);
    EXPECT_EQ(rec["autoShare"], "always");
    EXPECT_EQ(rec["bitrateKbps"], 2000);
    for (char const* key : {"enabled", "outputDir", "encoder", "qualityPreset", "resolution", "bitrateKbps", "fps",
                            "maxStorageBytes", "watermarkEnabled", "autoClip", "autoShare"})
        EXPECT_TRUE(rec.contains(key)) << key;
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(fs::exists(path.string() + ".tmp"));
}

TEST_F(FilesTest, UnreadableFileIsKeptAsideBeforeTheSave) {
    ConfigManager config;
    std::string const broken = R"({"authToken": "secret", "coach": )";
    std::ofstream(config.configPath) << broken;
    set_debug_log_path_for_tests((dir_ / "debug.log").string());
    EXPECT_FALSE(config.load());
    std::string const log = read_text(dir_ / "debug.log");
    EXPECT_NE(log.find("[Yonu] Erro ao ler config.json: "), std::string::npos);
    EXPECT_EQ(log.find("secret"), std::string::npos);
    config.authToken = "t";
    ASSERT_TRUE(config.save());
    EXPECT_EQ(read_text(config.configPath + ".bak"), broken);
    EXPECT_EQ(json::parse(read_text(config.configPath))["authToken"], "t");
}

TEST_F(FilesTest, RecorderLogLineIsCutAt511Bytes) {
    fs::path const log = dir_ / "rec.log";
    set_debug_log_path_for_tests(log.string());
    std::string out;
    auto const previous = platform::set_debug_output_sink([&](std::string const& s) { out += s; });
    rec_log("short");
    std::string const before = read_text(log);
    EXPECT_EQ(before, "[PID " + std::to_string(::getpid()) + "] short\n");
    rec_log(std::string(600, 'x'));
    platform::set_debug_output_sink(previous);
    std::string const appended = read_text(log).substr(before.size());
    EXPECT_EQ(appended.size(), 511u);
    EXPECT_EQ(appended.find('\n'), std::string::npos);
    EXPECT_EQ(out, "short\n" + std::string(600, 'x') + "\n");
}

TEST_F(FilesTest, LocalSchemeRefusesARangeStartingAtTheSize) {
    std::int64_t s = 0, e = 0;
    EXPECT_FALSE(LocalFileHandler::ParseRangeHeader("bytes=100-", 100, s, e));
    EXPECT_FALSE(LocalFileHandler::ParseRangeHeader("bytes=100-150", 100, s, e));
    EXPECT_FALSE(LocalFileHandler::ParseRangeHeader("bytes=5-4", 100, s, e));
    ASSERT_TRUE(LocalFileHandler::ParseRangeHeader("bytes=99-", 100, s, e));
    EXPECT_EQ(s, 99);
    EXPECT_EQ(e, 99);
    ASSERT_TRUE(LocalFileHandler::ParseRangeHeader("bytes=0-1000", 100, s, e));
    EXPECT_EQ(e, 99);
}

TEST_F(FilesTest, EngineSwitchesLowerNoGuardAndDebugOnlyOnRequest) {
    auto names = [](std::vector<std::string> const& argv) {
        std::vector<std::string> out;
        for (auto const& [n, v] : browser_switches(platform::web::CommandLine(argv))) out.push_back(n + "=" + v);
        return out;
    };
    auto const plain = names({"yonu-previous"});
    auto const devtools = names({"yonu-previous", "--yonu-devtools"});
    for (auto const& list : {plain, devtools}) {
        for (auto const& s : list) {
            EXPECT_EQ(s.find("insecure"), std::string::npos) << s;
            EXPECT_EQ(s.find("MixedContentAutoupgrade"), std::string::npos) << s;
        }
    }
    EXPECT_EQ(std::count(plain.begin(), plain.end(), "remote-debugging-port=9222"), 0);
    EXPECT_EQ(std::count(devtools.begin(), devtools.end(), "remote-debugging-port=9222"), 1);
    EXPECT_EQ(std::count(devtools.begin(), devtools.end(), "remote-debugging-address=127.0.0.1"), 1);
}

TEST_F(FilesTest, SidecarAndQueueFileHaveTheEarlierKeys) {
    RecordingStore store((dir_ / "recs").string(), platform::real_clock(), previous_store_options());
    fs::create_directories(dir_ / "recs");
    std::string const video = (dir_ / "recs" / "yonu_20250101_120000.mp4").string();
    std::ofstream(video) << "v";
    std::string const side = store.write_sidecar(video, 42, "BR1", "Ana", "BR1", "p", "Ahri", 1, 2000, nullptr);
    ASSERT_FALSE(side.empty());
    json const doc = json::parse(read_text(side));
    EXPECT_EQ(doc["matchId"], "BR1_42");
    EXPECT_FALSE(doc.contains("audioTracks"));
    EXPECT_FALSE(doc.contains("inputKeys"));
    EXPECT_FALSE(fs::exists(side + ".tmp"));

    UploadJob job;
    job.localId = "ul_1";
    EXPECT_EQ(upload_job_to_json(job).size(), 16u);
    EXPECT_FALSE(upload_job_to_json(job).contains("putDone"));
}

}  // namespace
}  // namespace yonu::previous
