// The earlier build's command set, the Riot ID link and the esports posts,
// with the fake service as the back end.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "desktop/clips/upload_queue.h"
#include "desktop/recording/recording_store.h"
#include "desktop/reporting/esports_reporter.h"
#include "desktop/util/debug_log.h"
#include "platform/http.h"
#include "platform/system_info.h"
#include "previous/core/config_manager.h"
#include "previous/shell/choices.h"
#include "previous/shell/ui_commands.h"
#include "service/fake_service.h"
#include "service/fake_service_previous.h"

namespace yonu::previous {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using peers::Reply;

std::string read_text(fs::path const& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class CommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("yonu_prev_cmds_" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        setenv("XDG_DATA_HOME", dir_.c_str(), 1);
        log_ = (dir_ / "debug.log").string();
        set_debug_log_path_for_tests(log_);
        ASSERT_TRUE(svc_.start());
        platform::set_default_ca_file(svc_.ca_file());
        // The esports route, as the fake service's reporting routes answer it.
        svc_.server().on("POST", "/api/esports/events", Reply::json("{}"));
        previous_sink_ = platform::set_debug_output_sink([this](std::string const& s) {
            std::lock_guard lock(mutex_);
            stderr_ += s;
        });
        app_.config = std::make_shared<ConfigManager>();
        app_.store = std::make_shared<RecordingStore>((dir_ / "recs").string());
        app_.upload_queue = std::make_shared<UploadQueue>(platform::real_clock(), previous_upload_queue_options());
        app_.upload_queue->set_queue_file((dir_ / "upload-queue.json").string());
        ctx_ = std::make_unique<IpcContext>(IpcContext{
            app_,
            [this](std::string const& e, std::string const& p) { events_.emplace_back(e, p); },
            [](std::function<void()> f) { f(); },
            WindowOps{},
            std::make_shared<Workers>(),
            &ClipGenerator::cut_single,
            svc_.api_base(),
            "ffmpeg",
        });
    }
    void TearDown() override {
        ctx_->workers->wait(std::chrono::seconds(10));
        platform::set_debug_output_sink(previous_sink_);
        set_debug_log_path_for_tests("");
        unsetenv("XDG_DATA_HOME");
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    std::string stderr_text() {
        std::lock_guard lock(mutex_);
        return stderr_;
    }
    std::string event(std::string const& name) const {
        for (auto const& [n, p] : events_)
            if (n == name) return p;
        return "<none>";
    }

    fs::path dir_;
    std::string log_;
    peers::FakeService svc_;
    peers::PreviousRoutes routes_{svc_.server()};
    PreviousApp app_;
    std::unique_ptr<IpcContext> ctx_;
    std::vector<std::pair<std::string, std::string>> events_;
    std::mutex mutex_;
    std::string stderr_;
    platform::DebugOutputSink previous_sink_;
};

TEST_F(CommandsTest, TheEarlierCommandSetWhileTheClientIsAway) {
    EXPECT_FALSE(is_previous_command("generateMontage"));
    EXPECT_FALSE(is_previous_command("getCoachConfig"));
    EXPECT_TRUE(is_previous_command("saveClipAdjustment"));
    int needing = 0;
    for (char const* name : {"getPostgameData",
                             "getUploadStatus",
                             "joinTournamentCode",
                             "applyRunes",
                             "setSpells",
                             "selectChampion",
                             "acceptReadyCheck",
                             "declineReadyCheck",
                             "dismissMatchFoundToast",
                             "banChampion",
                             "requestChampSelectState",
                             "getAuthToken",
                             "setAuthToken",
                             "getSummonerName",
                             "getGameflowPhase",
                             "retryUpload",
                             "openExternal",
                             "minimizeWindow",
                             "maximizeWindow",
                             "closeWindow",
                             "startDrag",
                             "isMaximized",
                             "getSettings",
                             "saveSettings",
                             "browseFolder",
                             "openDirInExplorer",
                             "clearOldRecordings",
                             "getEncoderInfo",
                             "getStorageUsage",
                             "listLocalRecordings",
                             "openLocalRecording",
                             "deleteLocalRecording",
                             "listLocalClips",
                             "saveClipAdjustment",
                             "generateClip",
                             "enqueueUpload",
                             "cancelUpload",
                             "retryQueuedUpload",
                             "getUploadQueue"}) {
        EXPECT_TRUE(is_previous_command(name)) << name;
        needing += needs_league_client(name) ? 1 : 0;
    }
    EXPECT_EQ(needing, 12);

    handle_yonu_ipc(*ctx_, "generateMontage", R"({"matchId":"BR1_1","segments":[{"startMs":0,"endMs":5000}]})");
    EXPECT_TRUE(events_.empty());
    handle_yonu_ipc(*ctx_, "joinTournamentCode", "BR04-CODE");
    EXPECT_EQ(stderr_text(), "[Yonu] IPC ignorado - LCU nao conectada\n");
    EXPECT_TRUE(events_.empty());
    handle_yonu_ipc(*ctx_, "getSettings", "");
    json const settings = json::parse(event("settings"));
    EXPECT_EQ(settings["recording"]["fps"], 30);
    handle_yonu_ipc(*ctx_, "getUploadStatus", "");
    EXPECT_EQ(json::parse(event("uploadStatus"))["status"], "idle");
}

TEST_F(CommandsTest, RetryUploadNeedsARecording) {
    handle_yonu_ipc(*ctx_, "retryUpload", "");
    EXPECT_NE(read_text(log_).find("[Yonu] retryUpload: no last_video_path"), std::string::npos);
    EXPECT_TRUE(app_.upload_queue->snapshot().empty());

    fs::create_directories(dir_ / "recs");
    std::string const video = (dir_ / "recs" / "yonu_20250101_120000.mp4").string();
    std::ofstream(video) << "video";
    app_.store->write_sidecar(video, 77, "BR1", "Ana", "BR1", "p", "Ahri", 1, 2000, json::array());
    app_.last_video_path = video;
    app_.config->authToken = "tok";
    handle_yonu_ipc(*ctx_, "retryUpload", "");
    auto const jobs = app_.upload_queue->snapshot();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].matchId, "BR1_77");
    EXPECT_EQ(jobs[0].kind, "match");
    EXPECT_EQ(jobs[0].durationMs, 2000);
}

TEST_F(CommandsTest, SaveSettingsKeepsWhatTheDesktopWrote) {
    std::ofstream(app_.config->configPath) << R"({"coach":{"enabled":false},"recording":{"captureMic":true}})";
    app_.config->load();
    handle_yonu_ipc(*ctx_, "saveSettings", R"({"recording":{"fps":60}})");
    json const saved = json::parse(read_text(app_.config->configPath));
    EXPECT_EQ(saved["coach"]["enabled"], false);
    EXPECT_EQ(saved["recording"]["captureMic"], true);
    EXPECT_EQ(saved["recording"]["fps"], 60);
    EXPECT_EQ(event("settingsSaved"), R"({"success":true})");
}

TEST_F(CommandsTest, RiotIdIsLinkedOnceWithTheBearer) {
    app_.config->authToken = "tok-9";
    link_riot_id_if_new(*ctx_, "Ana Maria#BR1");
    link_riot_id_if_new(*ctx_, "Ana Maria#BR1");
    ASSERT_TRUE(ctx_->workers->wait(std::chrono::seconds(10)));
    auto const bodies = routes_.link_bodies();
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(bodies[0], json({{"gameName", "Ana Maria"}, {"tagLine", "BR1"}}));
    EXPECT_EQ(routes_.link_requests()[0].header("Authorization"), "Bearer tok-9");
    EXPECT_NE(read_text(log_).find("[Yonu] Conta Riot vinculada: Ana Maria#BR1"), std::string::npos);

    routes_.script_link({Reply::json(R"({"error":"taken"})", 409)});
    link_riot_id_if_new(*ctx_, "Bia#BR2");
    ASSERT_TRUE(ctx_->workers->wait(std::chrono::seconds(10)));
    EXPECT_NE(read_text(log_).find(R"([Yonu] Falha ao vincular Riot ID (HTTP 409): {"error":"taken"})"),
              std::string::npos);
}

TEST_F(CommandsTest, EachEsportsEventIsPostedOnce) {
    EsportsReporter reporter(platform::real_clock(), previous_esports_delivery());
    reporter.set_api_base(svc_.api_base() + "/");
    reporter.set_auth_token("tok-e");
    reporter.set_match_id("m-1");
    reporter.set_reporter_riot_id("Ana", "BR1");
    for (int i = 0; i < 5; ++i) reporter.post_event("pick.completed", {{"cellId", i}}, "g-1");
    ASSERT_TRUE(PostQueue::wait_posts(std::chrono::seconds(20)));
    auto const requests = svc_.server().requests("POST", "/api/esports/events");
    ASSERT_EQ(requests.size(), 5u);
    std::set<int> cells;
    for (auto const& r : requests) {
        json const doc = json::parse(r.body);
        EXPECT_EQ(doc["v"], 1);
        EXPECT_EQ(doc["matchId"], "m-1");
        EXPECT_EQ(doc["reporterRiotId"], json({{"gameName", "Ana"}, {"tagLine", "BR1"}}));
        EXPECT_EQ(doc["role"], "primary");
        EXPECT_EQ(doc["lcuSessionId"], "g-1");
        EXPECT_EQ(r.header("Authorization"), "Bearer tok-e");
        cells.insert(doc["data"]["cellId"].get<int>());
    }
    EXPECT_EQ(cells.size(), 5u);

    svc_.server().on("POST", "/api/esports/events", Reply::text(std::string(300, 'e'), 503));
    reporter.post_event("ban.completed", json::object(), "g-1");
    ASSERT_TRUE(PostQueue::wait_posts(std::chrono::seconds(20)));
    EXPECT_NE(read_text(log_).find(
                  "[Yonu] EsportsReporter POST ban.completed falhou HTTP 503 body=" + std::string(160, 'e') + "\n"),
              std::string::npos);
}

TEST_F(CommandsTest, QuittingDuringASlowPostIsClean) {
    Reply slow = Reply::json("{}");
    slow.delay = std::chrono::seconds(30);
    svc_.server().on("POST", "/api/esports/events", slow);
    {
        auto reporter = std::make_unique<EsportsReporter>(platform::real_clock(), previous_esports_delivery());
        reporter->set_api_base(svc_.api_base());
        reporter->set_auth_token("tok-q");  // a post without a token is not sent at all
        reporter->post_event("session.start", json::object(), "g");
        ASSERT_TRUE(svc_.server().wait_for_requests(1, std::chrono::seconds(10)));
        reporter.reset();  // the post owns what it uses
    }
    PostQueue::abort_posts();
    auto const start = std::chrono::steady_clock::now();
    EXPECT_TRUE(PostQueue::wait_posts(std::chrono::seconds(5)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

// The page reaches each of the earlier build's commands through one
// function of its own name, and nothing of the desktop's newer commands.
TEST(PreviousBridge, OneFunctionForEachCommandAndTheFourAnsweredInPlace) {
    BridgeCommandSet const set = previous_bridge_commands();
    EXPECT_EQ(set.app_version, "1.0.0");
    std::multiset<std::string> commands;
    std::set<std::string> in_place;
    for (auto const& f : set.functions) {
        if (is_previous_command(f.ipc_name)) {
            commands.insert(f.ipc_name);
            EXPECT_EQ(f.js_name, f.ipc_name);
        } else {
            EXPECT_EQ(f.kind, custom) << f.js_name;
            in_place.insert(f.js_name);
        }
    }
    EXPECT_EQ(in_place, (std::set<std::string>{"getAppVersion", "getPlatform", "isDesktopApp", "sendMessage"}));
    EXPECT_EQ(commands.size(), 39u);
    EXPECT_EQ(std::set<std::string>(commands.begin(), commands.end()).size(), 39u);
    ASSERT_EQ(set.functions.size(), 43u);
    EXPECT_EQ(set.functions.front().js_name, "getAppVersion");
    EXPECT_EQ(set.functions.back().js_name, "setAuthToken");
    EXPECT_EQ(set.functions.back().kind, required_string);
}

// The clip adjustment rewrites the sidecar of a clip of the library, and
// no other JSON file the page may name.
TEST_F(CommandsTest, AClipAdjustmentRewritesOnlyAClipOfTheLibrary) {
    fs::path const clips = dir_ / "recs" / "clips";
    fs::create_directories(clips);
    std::ofstream(clips / "clip_1_5000.webm") << "clip";
    std::ofstream(clips / "clip_1_5000.json")
        << json{{"version", 1}, {"videoFile", "clip_1_5000.webm"}, {"startMs", 0}, {"endMs", 10000}}.dump();
    std::string const settings = R"({"theme":"dark"})";
    std::ofstream(dir_ / "settings.json") << settings;
    std::ofstream(dir_ / "settings.webm") << "not a clip";
    std::ofstream(clips / "mine.webm") << "the user's video";
    std::string const mine = R"({"place":"beach"})";
    std::ofstream(clips / "mine.json") << mine;

    for (fs::path const& target : {dir_ / "settings.webm", clips / "mine.webm"}) {
        events_.clear();
        handle_yonu_ipc(*ctx_, "saveClipAdjustment",
                        json{{"clipPath", target.string()}, {"startMs", 1000}, {"endMs", 4000}}.dump());
        EXPECT_EQ(json::parse(event("clipAdjusted"))["success"], false) << target;
    }
    EXPECT_EQ(read_text(dir_ / "settings.json"), settings);
    EXPECT_EQ(read_text(clips / "mine.json"), mine);
    EXPECT_NE(read_text(log_).find("[Yonu] saveClipAdjustment: clip fora da biblioteca: "), std::string::npos);

    events_.clear();
    handle_yonu_ipc(
        *ctx_, "saveClipAdjustment",
        json{{"clipPath", (clips / "clip_1_5000.webm").string()}, {"startMs", 1000}, {"endMs", 4000}}.dump());
    EXPECT_EQ(json::parse(event("clipAdjusted"))["success"], true);
    json const side = json::parse(read_text(clips / "clip_1_5000.json"));
    EXPECT_EQ(side["startMs"], 1000);
    EXPECT_EQ(side["needsRecut"], true);
}

}  // namespace
}  // namespace yonu::previous
