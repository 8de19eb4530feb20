// The dispatcher's entry, the window, settings, coaching, update and
// diagnostics commands, the tray panel and the spectate flow, with recorded
// pages and operations.
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <thread>

#include "desktop/agent/agent_service.h"
#include "desktop/clips/upload_queue.h"
#include "desktop/coaching/coaching_service.h"
#include "desktop/core/config_manager.h"
#include "desktop/league/lcu_service.h"
#include "desktop/recording/recording_store.h"
#include "desktop/shell/spectate.h"
#include "desktop/shell/update_checker.h"
#include "dispatch_fixture.h"
#include "platform/display.h"
#include "platform/service_addresses.h"
#include "util/adopted_orphans.h"
#include "util/another_user.h"

namespace yonu::testing {
namespace {

using json = nlohmann::json;

// Records each call, then hands it to a real coaching service, as the
// shell's own link does.
class RecordingCoachingLink : public CoachingLink {
public:
    RecordingCoachingLink(FakeOps& ops, CoachingService& service) : ops_(ops), service_(service) {}
    void set_auth_token(std::string const& t) override {
        ops_.call("coach:token:" + t);
        service_.set_auth_token(t);
    }
    void set_session_id(std::string const& id) override {
        ops_.call("coach:session:" + id);
        service_.set_session_id(id);
    }
    void set_categories(std::unordered_map<std::string, bool> const& c) override {
        ops_.call("coach:categories");
        service_.set_categories(c);
    }
    void set_voice(std::string const& v) override {
        ops_.call("coach:voice:" + v);
        service_.set_voice(v);
    }
    void set_volume(int v) override { ops_.call("coach:volume:" + std::to_string(v)); }  // no voice player here
    void start_in_game() override {
        ops_.call("coach:start");
        service_.start_in_game();
    }
    void stop() override {
        ops_.call("coach:stop");
        service_.stop();
    }
    void dispatch_trigger(json const& t) override {
        ops_.call("coach:dispatch:" + t.dump());
        service_.dispatch_trigger(t);
    }
    void dispatch_global_trigger(json const& t) override {
        ops_.call("coach:global:" + t.dump());
        service_.dispatch_global_trigger(t);
    }

private:
    FakeOps& ops_;
    CoachingService& service_;
};

class UiCommands : public DispatchTest {
protected:
    void SetUp() override {
        DispatchTest::SetUp();
        display = std::make_shared<platform::DisplayModel>();
        display->add_monitor({0, 0, 1920, 1080}, {0, 0, 1920, 1040});
        previous_display = platform::set_current_display(display);
    }
    void TearDown() override {
        if (app.coaching) app.coaching->stop();
        platform::set_current_display(previous_display);
        DispatchTest::TearDown();
        app.coaching.reset();
    }
    void with_config() {
        app.config = std::make_shared<ConfigManager>();
        app.config->configPath = (root / "config.json").string();
        app.config->recording.outputDir = rec.string();
    }
    // A real coaching service whose game never answers and whose triggers
    // stop at the gate's exit, where the test sees them.
    void with_coaching() {
        CoachingOptions options;
        options.clock = clock;
        options.live_origin = "https://127.0.0.1:1";
        options.trigger_sent = [this](json const& trigger, json const&) {
            std::lock_guard<std::mutex> lock(triggers_mutex);
            triggers.push_back(trigger);
        };
        app.coaching = std::make_shared<CoachingService>(options);
        link = std::make_unique<RecordingCoachingLink>(ops, *app.coaching);
        ctx->coaching = link.get();
    }
    // Bounded wait for what the service's own threads do.
    static bool wait_for(std::function<bool()> const& done) {
        auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done()) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
    std::vector<json> sent_triggers() {
        std::lock_guard<std::mutex> lock(triggers_mutex);
        return triggers;
    }

    std::unique_ptr<RecordingCoachingLink> link;
    std::mutex triggers_mutex;
    std::vector<json> triggers;
    std::shared_ptr<platform::DisplayModel> display;
    std::shared_ptr<platform::Display> previous_display;
};

TEST_F(UiCommands, GatedNamesWhileTheClientIsAwayOnlyLog) {
    with_client();
    char const* gated[] = {
        "startTournamentGame", "joinTournamentCode",      "setSpells",         "applyRunes",      "banChampion",
        "selectChampion",      "requestChampSelectState", "declineReadyCheck", "acceptReadyCheck"};
    for (bool with_link : {false, true}) {
        if (with_link) app.lcu = std::make_shared<LcuService>();  // not started: not connected
        for (char const* name : gated) ipc(name, R"({"championId":1,"actionId":1})");
    }
    drain();
    EXPECT_TRUE(events().empty());
    EXPECT_TRUE(ops.take().empty());
    auto lines = log_lines();
    ASSERT_EQ(lines.size(), 18u);
    for (std::size_t i = 0; i < lines.size(); ++i)
        EXPECT_EQ(lines[i], std::string("[Yonu] IPC ignorado (LCU nao conectada): ") + gated[i % 9]);
}

TEST_F(UiCommands, NamesThatMatchNoCommandDoNothing) {
    with_client();
    with_config();
    with_coaching();
    for (char const* name : {"Coaching:start", "coaching:start ", "retryUpload", "", "getsettings"}) ipc(name, "{}");
    drain();
    EXPECT_TRUE(events().empty());
    EXPECT_TRUE(ops.take().empty());
    EXPECT_EQ(log_text(), "");
}

// Every command of the set reaches its own branch: each leaves its mark (an
// event on its channel, an operation, or its log line) with everything in place.
TEST_F(UiCommands, EveryCommandReachesItsBranch) {
    with_client();
    with_config();
    with_coaching();
    app.auth_token = "tok";
    app.store = std::make_shared<RecordingStore>(rec.string());
    app.upload_queue = std::make_shared<UploadQueue>();
    app.upload_queue->set_queue_file((root / "queue.json").string());
    app.update_checker = std::make_shared<UpdateChecker>();
    app.update_checker->on_check_started = [this] { ops.call("update_check"); };
    app.agent = std::make_shared<AgentService>(clock);
    ctx->agent_snapshot = [] { return json{{"atividade", "parado"}}; };
    // One upload that failed for good and one waiting; the queue is loaded
    // and stopped, so no worker moves them.
    std::string const to_retry = "ul_00000000000000f1";
    std::filesystem::create_directories(root / "uploads");
    std::ofstream(root / "uploads" / "w.mp4") << "video";
    std::ofstream(root / "uploads" / "x.mp4") << "video";
    std::ofstream(root / "queue.json") << json::array({{{"localId", to_retry},
                                                        {"matchId", "BR1_8"},
                                                        {"videoPath", (root / "uploads" / "w.mp4").string()},
                                                        {"kind", "match"},
                                                        {"attempts", 5},
                                                        {"state", "failed"},
                                                        {"lastError", "x"}}})
                                              .dump();
    app.upload_queue->start();
    app.upload_queue->stop();
    UploadJob job;
    job.matchId = "BR1_9";
    job.videoPath = (root / "uploads" / "x.mp4").string();
    job.kind = "match";
    std::string const to_cancel = app.upload_queue->enqueue(job);
    ops.window = display->add_window({10, 10, 800, 600}, "Yonu");
    ops.lol_folder = L"/nonexistent/lol";
    ops.picked = std::string("/tmp");
    ops.ask_error = "Escolha a pasta do League of Legends pra assistir.";
    struct Case {
        char const* name;
        std::string payload;
        // "e:<event>@<channel>", "o:<operation prefix>", "l:<log prefix>",
        // "w:<main window state or move>", "q:<upload job state>", "n:" for
        // nothing seen at all
        std::string mark;
    };
    Case const cases[] = {
        {"coaching:start", "", "o:coach:start"},
        {"coaching:stop", "", "o:coach:stop"},
        {"coaching:dispatch", R"({"kind":"X"})", "o:coach:dispatch"},
        {"checkUpdates", "", "o:update_check"},
        {"applyUpdate", "", "o:apply_update"},
        {"getUpdateStatus", "", "e:updateStatus@main"},
        {"openChampSelectWindow", "", "o:champ_select:"},
        {"spectateGame", R"({"host":"h","key":"k","matchGameId":"1","platform":"BR1"})", "e:spectateResult@champ"},
        {"getAgentState", "", "e:agenteEstado@main"},
        {"getLolFolder", "", "e:lolFolder@main"},
        {"chooseLolFolder", "", "e:lolFolderResult@main"},
        {"dismissMatchFoundToast", "", "o:hide_toast:0"},
        {"dismissClipReadyToast", "", "o:hide_toast:1"},
        {"dismissTrayToast", "", "o:hide_toast:2"},
        {"getTrayHint", "", "o:tray_hint"},
        {"showMainWindow", "", "o:show_front"},
        {"dismissChallengeToast", "", "o:hide_toast:3"},
        {"dismissClipUploadedToast", "", "o:hide_toast:4"},
        {"dismissUpdateToast", "", "o:hide_toast:5"},
        {"dismissUploadQueue", "", "o:hide_toast:6"},
        {"pinUploadQueue", "", "n:"},
        {"dismissStatusToast", "", "o:hide_toast:7"},
        {"painelAcao", R"({"acao":"fechar"})", "o:hide_tray_panel"},
        {"queryRecordingState", "", "e:recordingState@overlay"},
        {"navigateMainWindow", "", "e:navigate@main"},
        {"setAuthToken", R"({"token":"abc"})", "o:auth:abc:web bridge"},
        {"getSummonerName", "", "e:summonerName@main"},
        {"getGameflowPhase", "", "e:gameflowPhase@main"},
        {"minimizeWindow", "", "w:minimized"},
        {"maximizeWindow", "", "w:maximized"},
        {"closeWindow", "", "o:hide_to_tray"},
        {"getSettings", "", "e:settings@main"},
        {"getMicrophones", "", "e:microphones@main"},
        {"getCoachConfig", "", "e:coachConfig@main"},
        {"saveCoachConfig", "{}", "e:coachConfigSaved@main"},
        {"getAssistantConfig", "", "e:assistantConfig@overlay"},
        {"saveAssistantConfig", "{}", "e:assistantConfigSaved@main"},
        {"requestHomeGreeting", "", "o:coach:global:"},
        {"saveSettings", "{}", "e:settingsSaved@main"},
        {"revealFile", R"({"path":"/etc/passwd"})", "l:[Yonu] revealFile recusado"},
        {"openDirInExplorer", "", "o:open:"},
        {"clearOldRecordings", "", "e:recordingsCleared@main"},
        {"browseFolder", "", "e:folderSelected@main"},
        {"getEncoderInfo", "", "e:encoderInfo@main"},
        {"getStorageUsage", "", "e:storageUsage@main"},
        {"startDrag", "", "w:moved"},
        {"isMaximized", "", "e:windowState@main"},
        {"getPostgameData", "", "e:postgameData@main"},
        {"getUploadStatus", "", "e:uploadStatus@main"},
        {"enqueueUpload", "{}", "l:[Yonu] enqueueUpload: missing matchId"},
        {"cancelUpload", json{{"localId", to_cancel}}.dump(), "q:" + to_cancel + "=cancelled"},
        {"retryQueuedUpload", json{{"localId", to_retry}}.dump(), "q:" + to_retry + "=queued"},
        {"listLocalRecordings", "", "e:localRecordings@main"},
        {"openLocalRecording", R"({"matchId":"BR1_9"})", "e:localRecording@main"},
        {"editCommand", R"({"cmd":"x"})", "n:"} /* without a browser: no frame, no line */,
        {"setTimelineOffset", R"({"matchId":"BR1_9","offsetMs":5})", "l:[Yonu] setTimelineOffset: gravacao sem"},
        {"saveClipAdjustment", "{}", "l:[Yonu] saveClipAdjustment: bad payload"},
        {"getProcessingJobs", "", "e:processingJobs@queue"},
        {"generateClip", "{}", "l:[Yonu] generateClip: bad input"},
        {"generateMontage", "{}", "l:[Yonu] generateMontage: bad input"},
        {"listLocalClips", "", "e:localClips@main"},
        {"deleteLocalRecording", R"({"matchId":"BR1_9"})", "e:localRecordingDeleted@main"},
        {"getUploadQueue", "", "e:uploadQueue@queue"},
        {"openLogsFolder", "", "e:logsFolderOpened@main"},
        {"getDiagnostics", "", "e:diagnostics@main"},
    };
    std::set<std::string> names;
    for (auto const& c : cases) {
        names.insert(c.name);
        set_debug_log_path_for_tests(log_path);
        std::filesystem::remove(log_path);
        ipc(c.name, c.payload);
        drain();
        auto const sent = events();
        auto const calls = ops.take();
        std::string const& mark = c.mark;
        bool seen = false;
        if (mark[0] == 'n') {
            seen = sent.empty() && calls.empty() && log_lines().empty();
        } else if (mark[0] == 'w') {
            auto const state = display->show_state(ops.window);
            if (mark == "w:minimized") seen = state == platform::ShowState::Minimized;
            if (mark == "w:maximized") seen = state == platform::ShowState::Maximized;
            if (mark == "w:moved") seen = display->window_moves() == std::vector<platform::WindowId>{ops.window};
        } else if (mark[0] == 'q') {
            auto const at = mark.find('=');
            std::string states;
            for (auto const& j : app.upload_queue->snapshot()) {
                seen |= j.localId == mark.substr(2, at - 2) && UploadQueue::state_str(j.state) == mark.substr(at + 1);
                states += j.localId + "=" + UploadQueue::state_str(j.state) + " ";
            }
            if (!seen) ADD_FAILURE() << c.name << " left the queue at " << states;
        } else if (mark[0] == 'e') {
            auto at = mark.find('@');
            for (auto const& s : sent) seen |= s.event == mark.substr(2, at - 2) && s.channel == mark.substr(at + 1);
        } else if (mark[0] == 'o') {
            for (auto const& call : calls) seen |= call.rfind(mark.substr(2), 0) == 0;
        } else {
            for (auto const& line : log_lines()) seen |= line.rfind(mark.substr(2), 0) == 0;
        }
        EXPECT_TRUE(seen) << c.name << " left no " << mark;
    }
    EXPECT_EQ(names.size(), 65u);  // the 74 less the 9 gated ones, which the League tests drive
}

TEST_F(UiCommands, WindowCommandsDriveTheMainWindow) {
    with_client();
    ops.window = display->add_window({10, 10, 800, 600}, "Yonu");
    ipc("maximizeWindow");
    EXPECT_EQ(display->show_state(ops.window), platform::ShowState::Maximized);
    ipc("isMaximized");
    ipc("maximizeWindow");
    EXPECT_EQ(display->show_state(ops.window), platform::ShowState::Normal);
    ipc("isMaximized");
    ipc("minimizeWindow");
    EXPECT_EQ(display->show_state(ops.window), platform::ShowState::Minimized);
    ipc("startDrag");
    EXPECT_EQ(display->window_moves(), std::vector<platform::WindowId>{ops.window});
    auto sent = events();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].payload, R"({"maximized":true})");
    EXPECT_EQ(sent[1].payload, R"({"maximized":false})");

    ops.window = 0;  // no main window: nothing moves, nothing is sent
    ipc("isMaximized");
    ipc("startDrag");
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(display->window_moves().size(), 1u);
}

TEST_F(UiCommands, NavigateFallsBackToTheRootAndShowsTheWindow) {
    with_client();
    ops.window = display->add_window({10, 10, 800, 600}, "Yonu");
    for (auto const& [payload, path] : std::vector<std::pair<std::string, std::string>>{
             {"", "/"}, {R"({"path":5})", "/"}, {"not json", "/"}, {R"({"path":"/clips?x=1"})", "/clips?x=1"}}) {
        ipc("navigateMainWindow", payload);
        auto sent = events();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].json()["path"], path) << payload;
        EXPECT_EQ(ops.take(), (std::vector<std::string>{"show_front", "hide_toast:1", "hide_toast:4"}));
    }
}

TEST_F(UiCommands, AuthTokenParseErrorsNeverLogTheToken) {
    ipc("setAuthToken", R"({"token":"s3cr3t-value)");
    ipc("setAuthToken", R"({"token":12345678})");
    ipc("setAuthToken", R"(["s3cr3t-value"])");
    EXPECT_TRUE(ops.take().empty());
    auto lines = log_lines();
    ASSERT_EQ(lines.size(), 3u);
    for (auto const& l : lines) EXPECT_EQ(l.rfind("[Yonu] setAuthToken parse error: json error ", 0), 0u) << l;
    EXPECT_EQ(log_text().find("s3cr3t"), std::string::npos);
    EXPECT_EQ(log_text().find("12345678"), std::string::npos);
    ipc("setAuthToken", "{}");
    EXPECT_EQ(ops.take(), std::vector<std::string>{"auth::web bridge"});
}

TEST_F(UiCommands, IdentityAndClientStateWithoutALink) {
    with_client();
    ipc("getSummonerName");
    ipc("getGameflowPhase");
    ipc("getDiagnostics");
    auto sent = events();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].payload, R"({"name":""})");
    EXPECT_EQ(sent[1].payload, R"({"phase":"None"})");
    EXPECT_EQ(sent[2].payload,
              R"({"hasAuthToken":false,"lcuConnected":false,"recording":false,"storageBytes":0,"uploadQueueSize":0})");
}

TEST_F(UiCommands, MainPageEventsNeedTheMainClient) {
    with_config();
    for (char const* name : {"getSettings", "getSummonerName", "getCoachConfig", "getDiagnostics", "getUploadStatus"})
        ipc(name);
    ipc("getAssistantConfig");  // still reaches the compact window and the overlay
    auto sent = events();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].channel, "champ");
    EXPECT_EQ(sent[1].channel, "overlay");
}

TEST_F(UiCommands, CoachingFollowsTheSettings) {
    with_config();
    with_coaching();
    app.config->coach.enabled = false;
    ipc("coaching:start");
    EXPECT_TRUE(ops.take().empty());
    ipc("requestHomeGreeting");
    EXPECT_EQ(log_lines(), std::vector<std::string>{"[Yonu] requestHomeGreeting: skipped (coach off ou sem auth)"});

    app.config->coach.enabled = true;
    app.config->coach.voice = "ana";
    app.auth_token = "tok";
    app.riot_id = "Me#BR1";
    ipc("coaching:start");
    EXPECT_EQ(ops.take(), (std::vector<std::string>{
                              "coach:token:tok", "coach:session:Me#BR1", "coach:categories", "coach:voice:ana",
                              "coach:volume:" + std::to_string(app.config->coach.volume), "coach:start"}));
    EXPECT_NE(app.coaching->mode.load(), 0);
    // A page's trigger reaches the service's gate while it coaches.
    ipc("coaching:dispatch", R"({"kind":"PAGE"})");
    ASSERT_TRUE(wait_for([&] { return !sent_triggers().empty(); }));
    EXPECT_EQ(sent_triggers().front()["kind"], "PAGE");
    ops.take();
    // Turning the coach off stops it; on again with no game answering does not start it.
    ipc("saveCoachConfig", R"({"enabled":false})");
    EXPECT_EQ(ops.take().back(), "coach:stop");
    EXPECT_EQ(app.coaching->mode.load(), 0);
    ipc("saveCoachConfig", R"({"enabled":true})");
    EXPECT_NE(ops.take().back(), "coach:start");
    EXPECT_EQ(app.coaching->mode.load(), 0);
    ipc("coaching:dispatch", "{not json");
    ipc("coaching:dispatch", R"({"kind":"PAGE"})");
    EXPECT_EQ(ops.take(), std::vector<std::string>{R"(coach:dispatch:{"kind":"PAGE"})"});
}

// The recordings folder is where the clean-up deletes and what the folder
// commands and the local video routes serve: a page may not point it at the
// system, at the home folder or above it, through a link, or at a folder of
// someone else's files.
TEST_F(UiCommands, SettingsRefuseARecordingsFolderThePageMustNotChoose) {
    with_client();
    with_config();
    app.store = std::make_shared<RecordingStore>(rec.string());
    namespace fs = std::filesystem;
    fs::path const home = root / "home";
    fs::create_directories(home / "Videos");
    char const* old_home_env = std::getenv("HOME");
    std::string const old_home = old_home_env ? old_home_env : "";
    ::setenv("HOME", home.c_str(), 1);
    fs::create_directory_symlink(home, root / "to_home");
    fs::create_directory_symlink("/etc", root / "to_etc");
    fs::create_directories(root / "papers");
    std::ofstream(root / "papers" / "tax.pdf") << "mine";
    std::ofstream(root / "a_file") << "x";
    // The user's videos: a clips folder of theirs, a video beside a JSON of
    // their own and names that only start like ours.
    fs::path const family = root / "family";
    fs::create_directories(family / "clips");
    std::ofstream(family / "clips" / "clip_goal.mp4") << "goal";
    std::ofstream(family / "trip.mp4") << "trip";
    std::ofstream(family / "trip.json") << R"({"place": "beach"})";
    std::ofstream(family / "yonu_vacation.mp4") << "vacation";
    std::ofstream(family / "montage_family.mp4") << "family";

    std::vector<std::string> bad = {
        "/",
        "/etc",
        "/etc/yonu",
        "/usr/local/yonu-recordings",
        "/home",
        "/tmp",
        "/proc/self",
        "relative/dir",
        "",
        home.string(),
        home.string() + "/",
        (home / "..").string(),
        (home / "Videos" / ".." / "..").string(),
        (root / "to_home").string(),
        (root / "to_home" / "..").string(),
        (root / "to_etc").string(),
        (root / "papers").string(),
        (root / "a_file").string(),
        family.string(),
    };
    // A folder of another user's, open to everyone: only its owner refuses it.
    {
        fs::create_directories(root / "theirs");
        std::string why;
        testing::AnotherUser them;
        ASSERT_TRUE(testing::give_to_another_user((root / "theirs").string(), 0777, why, &them)) << why;
        struct stat st {};
        ASSERT_EQ(::stat((root / "theirs").c_str(), &st), 0);
        ASSERT_EQ(st.st_uid, them.uid);
        ASSERT_NE(st.st_uid, ::geteuid());
        bad.push_back((root / "theirs").string());
    }
    for (auto const& dir : bad) {
        ipc("saveSettings", json{{"outputDir", dir}, {"bitrateKbps", 4000}}.dump());
        EXPECT_EQ(app.config->recording.outputDir, rec.string()) << dir;
        EXPECT_EQ(app.store->dir(), rec.string()) << dir;
        auto const sent = events();
        ASSERT_EQ(sent.size(), 1u) << dir;
        auto const reply = sent[0].json();
        EXPECT_EQ(reply["success"], false) << dir;
        EXPECT_EQ(reply.value("error", std::string()).rfind("pasta de gravacoes recusada: ", 0), 0u) << reply;
    }
    EXPECT_FALSE(fs::exists("/usr/local/yonu-recordings"));
    EXPECT_FALSE(fs::exists("/etc/yonu"));
    EXPECT_NE(app.config->recording.bitrateKbps, 4000);  // nothing of a refused save applies

    // Fine: a new folder named with `$`, quotes and blanks (created), the
    // user's empty folder, one left with only our emptied clips folder, one
    // already holding our recordings (named as we name them, or with our
    // sidecar), the user's folder once it holds a recording of ours, and a
    // link to one, kept with the link resolved.
    // The leftovers of a refused merge and a killed cut are the program's own.
    fs::create_directories(root / "leftovers" / "clips");
    std::ofstream(root / "leftovers" / "_merge_5.log") << "merge";
    std::ofstream(root / "leftovers" / "clips" / "clip_5_100.webm.part") << "part";
    std::string resolved;
    EXPECT_EQ(ipc_detail::recordings_dir_refusal((root / "leftovers").string(), resolved), "");
    std::ofstream(root / "leftovers" / "clips" / "notes.txt") << "mine";
    EXPECT_NE(ipc_detail::recordings_dir_refusal((root / "leftovers").string(), resolved), "");
    fs::path const fancy = root / "it's $HOME \"my\" videos" / "yonu";
    fs::create_directories(home / "Videos" / "Yonu");
    fs::create_directories(root / "emptied" / "clips" / "_tmp");
    fs::create_directories(root / "old");
    std::ofstream(root / "old" / "yonu_20251201_203000.mp4") << "video";
    fs::create_directories(root / "sidecar" / "clips");
    std::ofstream(root / "sidecar" / "clips" / "Minha jogada.webm") << "video";
    std::ofstream(root / "sidecar" / "clips" / "Minha jogada.json")
        << R"({"version":1,"kind":"clip","videoFile":"Minha jogada.webm"})";
    fs::create_directory_symlink(root / "old", root / "to_old");
    std::vector<std::pair<std::string, fs::path>> const good = {
        {fancy.string(), fancy},
        {(home / "Videos" / "Yonu").string(), home / "Videos" / "Yonu"},
        {(root / "emptied").string(), root / "emptied"},
        {(root / "old").string(), root / "old"},
        {(root / "sidecar").string(), root / "sidecar"},
        {(root / "to_old").string(), root / "old"},
    };
    for (auto const& [dir, expected] : good) {
        ipc("saveSettings", json{{"outputDir", dir}}.dump());
        EXPECT_EQ(app.config->recording.outputDir, fs::canonical(expected).string()) << dir;
        EXPECT_EQ(app.store->dir(), app.config->recording.outputDir);
        auto const sent = events();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].payload, R"({"success":true})") << dir;
    }
    EXPECT_TRUE(fs::is_directory(fancy));
    std::ofstream(family / "clips" / "clip_4242_15000.webm") << "ours";
    ipc("saveSettings", json{{"outputDir", family.string()}}.dump());
    EXPECT_EQ(only(events(), "settingsSaved", "main"), json({{"success", true}}));
    EXPECT_EQ(app.store->dir(), fs::canonical(family).string());

    // A home set to the root vouches for no folder of the system.
    ::setenv("HOME", "/", 1);
    ipc("saveSettings", json{{"outputDir", "/etc/yonu"}}.dump());
    EXPECT_EQ(only(events(), "settingsSaved", "main")["success"], false);
    EXPECT_FALSE(fs::exists("/etc/yonu"));
    if (old_home_env)
        ::setenv("HOME", old_home.c_str(), 1);
    else
        ::unsetenv("HOME");
}

// A recordings folder already in config.json (set by hand, or by the
// earlier build) is held at start to what a save accepts: the home folder
// gives way to the default folder, with a log line, and nothing in it is
// touched; an acceptable folder is kept with its links resolved.
TEST_F(UiCommands, TheRecordingsFolderReadAtStartIsCheckedAsASaveWould) {
    namespace fs = std::filesystem;
    fs::path const home = root / "home";
    fs::create_directories(home / "Videos");
    std::ofstream(home / "holidays.mp4") << "holidays";
    std::ofstream(home / "holidays.json") << R"({"gameId":1,"durationMs":5})";
    char const* old_home_env = std::getenv("HOME");
    std::string const old_home = old_home_env ? old_home_env : "";
    ::setenv("HOME", home.c_str(), 1);
    std::string const fallback = (root / "default").string();
    fs::create_directories(root / "old");
    std::ofstream(root / "old" / "yonu_20251201_203000.mp4") << "video";
    fs::create_directory_symlink(root / "old", root / "to_old");

    for (std::string const& dir : {home.string(), std::string("/etc"), std::string("relative")}) {
        EXPECT_EQ(ipc_detail::startup_recordings_dir(dir, fallback), fallback) << dir;
        EXPECT_NE(log_text().find("[Yonu] Pasta de gravacoes do config.json recusada ("), std::string::npos) << dir;
    }
    EXPECT_NE(log_text().find("; usando a pasta padrao " + fallback), std::string::npos);
    EXPECT_EQ(ipc_detail::startup_recordings_dir((root / "to_old").string(), fallback),
              fs::canonical(root / "old").string());
    EXPECT_EQ(ipc_detail::startup_recordings_dir("", fallback), fallback);
    EXPECT_EQ(ipc_detail::startup_recordings_dir(fallback, fallback), fallback);
    std::vector<std::string> names;
    for (auto const& e : fs::directory_iterator(home)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Videos", "holidays.json", "holidays.mp4"}));
    if (old_home_env)
        ::setenv("HOME", old_home.c_str(), 1);
    else
        ::unsetenv("HOME");
}

// A folder refused at start stands in for this run only: saving a setting
// keeps the user's folder in config.json, the page is told which folder the
// next start tries, and a folder the user then chooses is saved as chosen.
TEST_F(UiCommands, AFolderStandingInForThisRunIsNeverSavedInPlaceOfTheUsers) {
    namespace fs = std::filesystem;
    with_client();
    with_config();
    std::string const users = (root / "usb" / "recs").string();
    app.config->recording.outputDir = users;
    app.config->use_output_dir_for_this_run(rec.string());
    app.store = std::make_shared<RecordingStore>(rec.string());
    auto const saved_dir = [&] {
        std::ifstream f(app.config->configPath, std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        return json::parse(ss.str(), nullptr, false)["recording"].value("outputDir", std::string());
    };

    ipc("saveSettings", json{{"outputDir", rec.string()}, {"bitrateKbps", 4000}}.dump());
    EXPECT_EQ(app.config->recording.bitrateKbps, 4000);
    EXPECT_EQ(app.config->recording.outputDir, rec.string());
    EXPECT_EQ(saved_dir(), users);
    events();
    ipc("getSettings", "");
    auto sent = events();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].json()["outputDir"], rec.string());
    EXPECT_EQ(sent[0].json()["configuredOutputDir"], users);

    fs::path const chosen = root / "chosen";
    fs::create_directories(chosen);
    ipc("saveSettings", json{{"outputDir", chosen.string()}}.dump());
    EXPECT_EQ(saved_dir(), chosen.string());
    events();
    ipc("getSettings", "");
    sent = events();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_FALSE(sent[0].json().contains("configuredOutputDir"));
}

// At start the configured folder is compared with the folder in use as
// folders: one reached through links (to the folder, or through a linked
// parent) is the folder in use, not one kept for the next start, and
// config.json keeps the links as the user wrote them. A folder missing at
// start is not made, and one that is empty without the library's mark (a
// disk's bare mount point) stands aside for this run.
TEST_F(UiCommands, TheFolderInUseAtStartIsJudgedAsAFolderNotAsAText) {
    namespace fs = std::filesystem;
    with_client();
    std::string const fallback = (root / "default").string();
    fs::create_directories(root / "disks" / "old");
    std::ofstream(root / "disks" / "old" / "yonu_20251201_203000.mp4") << "video";
    fs::create_directory_symlink(root / "disks" / "old", root / "to_old");
    fs::create_directory_symlink(root / "disks", root / "to_disks");
    fs::create_directories(root / "bare");
    struct Case {
        std::string configured;
        std::string in_use;
        std::string kept;
    };
    std::vector<Case> const cases = {
        {(root / "to_old").string(), fs::canonical(root / "disks" / "old").string(), ""},
        {(root / "to_disks" / "old").string(), fs::canonical(root / "disks" / "old").string(), ""},
        {(root / "to_disks" / "gone" / "recs").string(), fallback, (root / "to_disks" / "gone" / "recs").string()},
        {(root / "bare").string(), fallback, (root / "bare").string()},
    };
    for (auto const& c : cases) {
        with_config();
        app.config->recording.outputDir = c.configured;
        app.store = ipc_detail::open_library_at_start(*app.config, fallback);
        EXPECT_EQ(app.store->dir(), c.in_use) << c.configured;
        EXPECT_EQ(app.config->output_dir_kept_for_next_start(), c.kept) << c.configured;
        events();
        ipc("getSettings", "");
        auto const sent = events();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].json().value("configuredOutputDir", std::string()), c.kept) << c.configured;
        EXPECT_EQ(json::parse(app.config->to_file_text())["recording"]["outputDir"], c.configured);
    }
    EXPECT_FALSE(fs::exists(root / "disks" / "gone"));
    EXPECT_TRUE(fs::is_empty(root / "bare"));
}

// A payload the store cannot apply is answered as a failure in each save
// reply's own shape; the configuration keeps its values.
TEST_F(UiCommands, SavesAnswerAPayloadTheyCouldNotApplyAsAFailure) {
    with_client();
    with_config();
    int const volume = app.config->coach.volume;
    for (char const* payload : {"not json", "[1,2]", R"({"outputDir":)"}) {
        for (char const* name : {"saveSettings", "saveCoachConfig", "saveAssistantConfig"}) {
            ipc(name, payload);
            std::string const reply = std::string(name) == "saveSettings"      ? "settingsSaved"
                                      : std::string(name) == "saveCoachConfig" ? "coachConfigSaved"
                                                                               : "assistantConfigSaved";
            auto const sent = events();
            auto const answer = only(sent, reply, "main");
            EXPECT_EQ(answer, json({{"success", false}, {"error", "configuracao invalida"}})) << name << payload;
        }
    }
    EXPECT_EQ(app.config->recording.outputDir, rec.string());
    EXPECT_EQ(app.config->coach.volume, volume);
    ipc("saveCoachConfig", R"({"volume":30})");
    EXPECT_EQ(only(events(), "coachConfigSaved", "main"), json({{"success", true}}));
}

// A save applies all of its payload or none of it: a value refused part way,
// a refused folder or a file that cannot be written leaves the settings in
// memory, on disk and in the recorder as they were, and the page is told.
TEST_F(UiCommands, ASaveRefusedPartWayChangesNothing) {
    namespace fs = std::filesystem;
    with_client();
    with_config();
    app.store = std::make_shared<RecordingStore>(rec.string());
    ASSERT_TRUE(app.config->save());
    auto const on_disk = [&] {
        std::ifstream f(app.config->configPath, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    };
    std::string const saved = on_disk();
    std::string const recording = app.config->recording_to_json();
    std::string const coach = app.config->coach_to_json();
    std::string const assistant = app.config->assistant_to_json();
    auto const unchanged = [&](std::string const& why) {
        EXPECT_EQ(app.config->recording_to_json(), recording) << why;
        EXPECT_EQ(app.config->coach_to_json(), coach) << why;
        EXPECT_EQ(app.config->assistant_to_json(), assistant) << why;
        EXPECT_EQ(on_disk(), saved) << why;
        EXPECT_EQ(app.store->dir(), rec.string()) << why;
    };

    struct Case {
        char const* command;
        char const* payload;
        char const* reply;
    } const refused[] = {
        {"saveSettings", R"({"enabled":false,"fps":"x"})", "settingsSaved"},
        {"saveSettings", R"({"bitrateKbps":9000,"captureMic":true,"multitrackAudio":null})", "settingsSaved"},
        {"saveSettings", R"({"bitrateKbps":9000,"outputDir":"/etc/yonu"})", "settingsSaved"},
        {"saveCoachConfig", R"({"volume":5,"voice":"other","enabled":"yes"})", "coachConfigSaved"},
    };
    for (auto const& c : refused) {
        ipc(c.command, c.payload);
        EXPECT_EQ(only(events(), c.reply, "main")["success"], false) << c.payload;
        unchanged(c.payload);
    }

    // The file cannot be written: what the payload held is dropped again.
    fs::path const blocked = root / "blocked";
    fs::create_directories(blocked / "config.json");
    app.config->configPath = (blocked / "config.json").string();
    struct Write {
        char const* command;
        char const* payload;
        char const* reply;
    } const writes[] = {
        {"saveSettings", R"({"enabled":false,"bitrateKbps":9000})", "settingsSaved"},
        {"saveCoachConfig", R"({"volume":5,"enabled":false})", "coachConfigSaved"},
        {"saveAssistantConfig", R"({"autoApplyRunes":true,"overlay":{"enabled":false}})", "assistantConfigSaved"},
    };
    for (auto const& w : writes) {
        ipc(w.command, w.payload);
        EXPECT_EQ(only(events(), w.reply, "main"),
                  json({{"success", false}, {"error", "nao deu pra salvar a configuracao"}}))
            << w.payload;
        app.config->configPath = (root / "config.json").string();
        unchanged(w.payload);
        app.config->configPath = (blocked / "config.json").string();
    }
}

TEST_F(UiCommands, EditCommandsNameTheirVerb) {
    with_client();
    ipc("editCommand", R"({"cmd":"Paste"})");
    ipc("editCommand", "{}");
    ipc("editCommand", "[1");
    // Without a browser nothing is logged either: the frame is looked up first.
    EXPECT_EQ(log_text(), "");
}

TEST_F(UiCommands, MicrophonesAreListedAsTheyCome) {
    with_client();
    ops.sources = {{"alsa_input.usb-mic", "USB Mic"}, {"null-in", ""}};
    ipc("getMicrophones");
    ops.sources.clear();
    ipc("getMicrophones");
    auto sent = events();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].payload, R"([{"id":"alsa_input.usb-mic","label":"USB Mic"},{"id":"null-in","label":""}])");
    EXPECT_EQ(sent[1].payload, "[]");
}

// ----------------------------------------------------------------- tray panel

TEST_F(UiCommands, PanelUrlAndStateOfAnIdleProgram) {
    EstadoDoPainel const idle = estado_do_painel(app, ops);
    EXPECT_EQ(painel_url(idle), platform::web_origin() +
                                    "/toast/painel?source=desktop&version=" + app_version_string() +
                                    "&lcuConnected=0&summoner=&phase=None&recording=0&uploadCount=0&updateReady=0"
                                    "&updateVersion=&needsElevation=0");
    EstadoDoPainel named = idle;
    named.summoner = "Zé #BR1";
    named.updateVersion = "1.5.0";
    named.updateReady = true;
    EXPECT_NE(painel_url(named).find("&summoner=Z%C3%A9%20%23BR1&"), std::string::npos);
    auto state = json::parse(painel_estado_json(named));
    EXPECT_EQ(state["summoner"], "Zé #BR1");
    EXPECT_EQ(state["updateReady"], true);
    EXPECT_EQ(state["version"], app_version_string());
    EXPECT_EQ(state.size(), 9u);
}

TEST_F(UiCommands, PanelStateCountsPendingUploadsAndReadsTheShell) {
    app.upload_queue = std::make_shared<UploadQueue>();
    app.upload_queue->set_queue_file((root / "queue.json").string());
    for (char const* n : {"a.mp4", "b.mp4"}) {
        put(rec / n, "video");
        UploadJob job;
        job.videoPath = (rec / n).string();
        app.upload_queue->enqueue(job);
    }
    ops.update_version = "1.5.0";
    ops.needs_elevation = true;
    auto const e = estado_do_painel(app, ops);
    EXPECT_EQ(e.uploadCount, 2);
    EXPECT_TRUE(e.updateReady);
    EXPECT_EQ(e.updateVersion, "1.5.0");
    EXPECT_TRUE(e.needsElevation);
    EXPECT_FALSE(e.lcuConnected);
    EXPECT_EQ(e.phase, "None");
}

TEST_F(UiCommands, PanelActions) {
    struct Case {
        std::string payload;
        std::vector<std::string> calls;
        std::string log;
    };
    std::vector<Case> const cases = {
        {R"({"acao":"fechar"})", {"hide_tray_panel"}, ""},
        {R"({"acao":"Fechar"})", {"hide_tray_panel"}, "[Yonu] painelAcao desconhecida: Fechar"},
        {"{}", {"hide_tray_panel"}, "[Yonu] painelAcao desconhecida: "},
        {"[1]", {}, "[Yonu] painelAcao parse error: json error 306"},
        {R"({"acao":"abrir"})", {"hide_tray_panel", "show_cef_browser"}, ""},
        {R"({"acao":"fila"})", {"hide_tray_panel", "tray_menu:1006"}, ""},
        {R"({"acao":"logs"})", {"hide_tray_panel", "tray_menu:1007"}, ""},
        {R"({"acao":"aplicarUpdate"})", {"hide_tray_panel", "apply_update"}, ""},
        {R"({"acao":"restaurarJanela"})", {"hide_tray_panel", "reset_size"}, ""},
        {R"({"acao":"admin"})", {"hide_tray_panel", "admin"}, ""},
        {R"({"acao":"conta"})", {"hide_tray_panel", "show_cef_browser"}, ""},
        {R"({"acao":"recarregarPrincipal"})", {}, ""},
        {R"({"acao":"procurarUpdate"})", {"hide_tray_panel"}, ""},
        {R"({"acao":"sair"})", {"hide_tray_panel", "quit"}, ""},
    };
    for (auto const& c : cases) {
        std::filesystem::remove(log_path);
        ipc("painelAcao", c.payload);
        EXPECT_EQ(ops.take(), c.calls) << c.payload;
        auto lines = log_lines();
        if (c.log.empty()) {
            EXPECT_TRUE(lines.empty()) << c.payload;
        } else {
            ASSERT_EQ(lines.size(), 1u) << c.payload;
            EXPECT_EQ(lines[0].rfind(c.log, 0), 0u) << lines[0];
        }
    }
    EXPECT_TRUE(app.quit_requested);
}

// ------------------------------------------------------------------- spectate

class Spectate : public UiCommands {
protected:
    // A stand-in game that writes its arguments, one per line, then runs on
    // as a game does: while the test's "game-runs" file is there (the
    // fixture's folder goes when the test ends), a minute at most.
    // `ending`: what it runs instead to end at once.
    void install_game(mode_t mode = 0755, std::string const& ending = "") {
        lol = root / "Riot Games" / "League of Legends";
        std::string const runs = (root / "game-runs").string();
        put(root / "game-runs", "");
        std::string const stay =
            "n=0; while [ -e \"" + runs + "\" ] && [ $n -lt 600 ]; do sleep 0.1; n=$((n+1)); done\n";
        put(lol / "Game" / "League of Legends.exe", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" +
                                                        (root / "args.txt").string() + "\"\n" +
                                                        (ending.empty() ? stay : ending + "\n"));
        ::chmod((lol / "Game" / "League of Legends.exe").c_str(), mode);
    }
    std::vector<std::string> game_args() {
        std::string text;
        for (int i = 0; i < 500 && text.empty(); ++i) {
            std::ifstream f(root / "args.txt");
            text.assign(std::istreambuf_iterator<char>(f), {});
            if (text.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::vector<std::string> out;
        std::istringstream in(text);
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    }
    std::filesystem::path lol;
};

TEST_F(Spectate, KnownFolderStartsTheGameAtOnce) {
    with_client();
    install_game();
    ops.lol_folder = lol.wstring();
    ipc("spectateGame", R"({"host":"spec.br1.lol:80","key":"a+b/c=_-","matchGameId":"3012345678","platform":"LA2"})");
    // While the game's first seconds are watched, on the worker, the UI
    // thread is free and no result has come yet.
    EXPECT_FALSE(game_args().empty());
    run_posted();
    EXPECT_TRUE(events().empty());
    drain();
    auto sent = events();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].channel, "main");
    EXPECT_EQ(sent[1].channel, "champ");
    EXPECT_EQ(sent[0].payload, R"({"success":true})");
    EXPECT_EQ(ops.remembered, lol.wstring());
    EXPECT_EQ(game_args(), (std::vector<std::string>{"spectator spec.br1.lol:80 a+b/c=_- 3012345678 LA2",
                                                     "-Product=LoL", "-GameID=3012345678", "-PlayerNameMode=ALIAS",
                                                     "-GameBaseDir=" + lol.string(), "-Region=LAS", "-PlatformID=LA2",
                                                     "-Locale=pt_BR", "-SkipBuild", "-EnableCrashpad=true"}));
}

// A game that ends within its first seconds (it cannot run under this
// Wine, its install is broken) did not open: both pages hear the failure and
// the log says how the game ended.
TEST_F(Spectate, AGameThatEndsAtOnceIsAFailure) {
    AdoptedOrphans const adopted;  // so that how the game ended can be read
    with_client();
    struct Case {
        char const* ending;
        char const* how;
    };
    for (Case c : {Case{"exit 3", "(código de saída 3)"}, Case{"kill -9 $$", "(sinal 9)"}}) {
        install_game(0755, c.ending);
        ops.lol_folder = lol.wstring();
        ipc("spectateGame", R"({"host":"h","key":"k","matchGameId":"7","platform":"BR1"})");
        drain();
        auto sent = events();
        ASSERT_EQ(sent.size(), 2u) << c.ending;
        for (auto const& e : sent)
            EXPECT_EQ(e.json(), (json{{"success", false}, {"error", std::string(kJogoFechou)}}))
                << c.ending << " " << e.channel;
        EXPECT_EQ(game_args().front(), "spectator h k 7 BR1");
        std::string const log = log_text();
        EXPECT_NE(log.find(std::string("terminou logo ao abrir ") + c.how), std::string::npos) << log;
        EXPECT_NE(log.find(std::string("[Yonu] spec falhou: ") + kJogoFechou), std::string::npos);
        std::filesystem::remove(root / "args.txt");
    }
}

TEST_F(Spectate, BadParametersAndFailedStarts) {
    with_client();
    for (char const* payload :
         {R"({"host":"a b","key":"k","matchGameId":"1","platform":"BR1"})",
          R"({"host":"h;rm -rf","key":"k","matchGameId":"1","platform":"BR1"})",
          R"({"host":"h","key":"k","matchGameId":"1","platform":"BR-1"})",
          R"({"host":"h","key":"k","matchGameId":1,"platform":"BR1"})", R"({"key":"k","matchGameId":"1"})", "[]"}) {
        ipc("spectateGame", payload);
        auto sent = events();
        ASSERT_EQ(sent.size(), 2u) << payload;
        EXPECT_EQ(sent[0].payload, R"({"error":"dados de spec inválidos","success":false})");
    }
    EXPECT_TRUE(ops.take().empty());
    SpecArgs args;
    EXPECT_EQ(spec_args_de(
                  json{{"host", std::string(201, 'h')}, {"key", "k"}, {"matchGameId", "1"}, {"platform", "BR1"}}.dump(),
                  args),
              "dados de spec inválidos");

    std::string const ok = R"({"host":"h","key":"k","matchGameId":"1","platform":"EUN1"})";
    ops.lol_folder = (root / "nothing").wstring();
    ipc("spectateGame", ok);
    drain();
    EXPECT_EQ(events()[0].json()["error"], "League of Legends não encontrado");
    install_game(0644);  // there, but not startable
    ops.lol_folder = lol.wstring();
    ipc("spectateGame", ok);
    drain();
    EXPECT_EQ(events()[0].json()["error"],
              "O Windows negou abrir o jogo. Feche o Vanguard (ícone na bandeja, Sair) e tente de novo.");
    EXPECT_NE(log_text().find("[Yonu] spec falhou: League of Legends não encontrado"), std::string::npos);
    EXPECT_EQ(spec_region("EUN1"), "EUNE");
    EXPECT_EQ(spec_region("LA1"), "LAN");
    EXPECT_EQ(spec_region("BR1"), "BR");
    EXPECT_EQ(spec_region("OC12"), "OC");
}

TEST_F(Spectate, UnknownFolderAsksOnAWorker) {
    with_client();
    install_game();
    // Set before the command: the worker may ask at once.
    ops.ask_error = "Escolha a pasta do League of Legends pra assistir.";
    ipc("spectateGame", R"({"host":"h","key":"k","matchGameId":"7","platform":"BR1"})");
    drain();
    EXPECT_NE(log_text().find("[Yonu] spec: pasta do LoL não achada, abrindo o seletor"), std::string::npos);
    EXPECT_EQ(events()[0].json()["error"], "Escolha a pasta do League of Legends pra assistir.");
    ops.ask_error.clear();
    ops.asked_folder = lol.wstring();
    ipc("spectateGame", R"({"host":"h","key":"k","matchGameId":"7","platform":"BR1"})");
    drain();
    EXPECT_EQ(events()[0].payload, R"({"success":true})");
    EXPECT_EQ(game_args().front(), "spectator h k 7 BR1");
}

// The folder search may wait on the Wine prefix's files: meanwhile the
// command has returned and the pages' other commands are answered.
TEST_F(Spectate, TheFolderSearchLeavesTheUiThreadFree) {
    with_client();
    install_game();
    ops.lol_folder = lol.wstring();
    std::promise<void> go;
    std::shared_future<void> const released = go.get_future().share();
    ops.search_hold = [released] { released.wait_for(std::chrono::seconds(20)); };
    auto const t0 = std::chrono::steady_clock::now();
    ipc("spectateGame", R"({"host":"h","key":"k","matchGameId":"7","platform":"BR1"})");
    ipc("getLolFolder");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    auto sent = events();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].event, "lolFolder");
    go.set_value();
    drain();
    sent = events();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent[0].payload, R"({"success":true})");
}

TEST_F(Spectate, LeagueFolderCommands) {
    with_client();
    ipc("getLolFolder");
    EXPECT_EQ(events()[0].payload, R"({"found":false,"path":""})");
    ops.ask_error = "Escolha a pasta do League of Legends pra assistir.";
    ipc("chooseLolFolder");
    ipc("chooseLolFolder");  // two requests, two dialogs, two answers
    drain();
    auto sent = events();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].payload,
              R"({"cancelled":true,"error":"Escolha a pasta do League of Legends pra assistir.","success":false})");
    ops.ask_error = "A pasta escolhida não tem o League of Legends";
    ipc("chooseLolFolder");
    drain();
    EXPECT_EQ(events()[0].json()["cancelled"], false);
    ops.ask_error.clear();
    ops.asked_folder = L"/games/lol";
    ipc("chooseLolFolder");
    drain();
    EXPECT_EQ(events()[0].payload, R"({"path":"/games/lol","success":true})");
    EXPECT_EQ(ops.remembered, L"/games/lol");
}

}  // namespace
}  // namespace yonu::testing
