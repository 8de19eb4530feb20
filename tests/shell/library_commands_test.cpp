// Recordings, clips and uploads through the dispatcher: a real library in a
// folder of its own, an unstarted upload queue, a cutter that records what
// it is asked, and a fake clock for the progress throttle.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <vector>

#include "clips/clip_test_support.h"
#include "desktop/clips/upload_queue.h"
#include "desktop/core/config_manager.h"
#include "desktop/recording/recording_store.h"
#include "desktop/util/paths.h"
#include "dispatch_fixture.h"
#include "platform/service_addresses.h"

namespace yonu::testing {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

class Library : public DispatchTest {
protected:
    void SetUp() override {
        DispatchTest::SetUp();
        with_client();
        app.store = std::make_shared<RecordingStore>(rec.string());
    }
    // A match recording with its sidecar, as the program writes them.
    fs::path add_match(std::string const& name, int64_t game_id, json extra = json::object()) {
        json doc = {{"version", 1},      {"videoFile", name + ".mp4"}, {"kind", "match"},
                    {"gameId", game_id}, {"platformId", "BR1"},        {"durationMs", 60000}};
        doc.update(extra);
        put(rec / (name + ".mp4"), "video");
        put(rec / (name + ".json"), doc.dump());
        return rec / (name + ".mp4");
    }
    fs::path add_clip(std::string const& name, json doc) {
        doc["kind"] = "clip";
        doc["version"] = 1;
        doc["videoFile"] = name + ".mp4";
        put(rec / "clips" / (name + ".mp4"), "clip");
        put(rec / "clips" / (name + ".json"), doc.dump(2));
        return rec / "clips" / (name + ".mp4");
    }
    static std::string read(fs::path const& p) {
        std::ifstream f(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    }
};

// ---------------------------------------------------------------- recordings

TEST_F(Library, OpenedRecordingShiftsItsEventsByTheOffset) {
    add_match("yonu_a", 77,
              {{"timelineOffsetMs", -1500},
               {"events", json::array({{{"videoOffsetMs", 10000}, {"t", "kill"}}, {{"t", "none"}}, 5})},
               {"audioTracks", json::array({1, 2})},
               {"inputKeys", "not an array"}});
    ipc("openLocalRecording", R"({"matchId":"BR1_77"})");
    auto r = only(events(), "localRecording", "main");
    EXPECT_EQ(r["timelineOffsetMs"], -1500);
    EXPECT_EQ(r["events"], json::parse(R"([{"t":"kill","videoOffsetMs":8500},{"t":"none"},5])"));
    EXPECT_EQ(r["audioTracks"], json::array({1, 2}));
    EXPECT_EQ(r["inputKeys"], json::array());
    EXPECT_EQ(r["inputKeyDefs"], json::object());
    EXPECT_FALSE(r.contains("thumbUrl"));
    EXPECT_EQ(r["matchId"], "BR1_77");

    ipc("openLocalRecording", R"({"matchId":"BR1_1"})");
    EXPECT_EQ(events()[0].payload, R"({"error":"not_found","matchId":"BR1_1"})");
    ipc("openLocalRecording", R"({"matchId":3})");
    ipc("openLocalRecording", "{bad");
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(log_lines(), std::vector<std::string>{"[Yonu] openLocalRecording: missing matchId"});
}

TEST_F(Library, TimelineOffsetReplacesAndRemoves) {
    auto video = add_match("yonu_b", 78, {{"events", json::array({{{"videoOffsetMs", 1000}}})}, {"keep", "me"}});
    auto sidecar = fs::path(video).replace_extension(".json");
    for (int i = 0; i < 2; ++i) ipc("setTimelineOffset", R"({"matchId":"BR1_78","offsetMs":500})");
    auto doc = json::parse(read(sidecar));
    EXPECT_EQ(doc["timelineOffsetMs"], 500);
    EXPECT_EQ(doc["keep"], "me");
    auto sent = events();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].json()["events"][0]["videoOffsetMs"], 1500);
    ipc("setTimelineOffset", R"({"matchId":"BR1_78","offsetMs":0})");
    EXPECT_FALSE(json::parse(read(sidecar)).contains("timelineOffsetMs"));
    EXPECT_NE(log_text().find("[Yonu] Linha do tempo de BR1_78 ajustada em 0 ms"), std::string::npos);

    // Wrong types and absurd numbers change no byte and send nothing.
    std::string const before = read(sidecar);
    events();
    for (char const* bad : {R"({"matchId":78,"offsetMs":5})", R"({"matchId":"BR1_78","offsetMs":"5"})",
                            R"({"matchId":"BR1_78","offsetMs":1e300})", R"(["BR1_78"])", "nope"})
        ipc("setTimelineOffset", bad);
    EXPECT_EQ(read(sidecar), before);
    EXPECT_TRUE(events().empty());
}

TEST_F(Library, TimelineOffsetNeedsAReadableSidecar) {
    put(rec / "yonu_b_78.mp4", "video");  // no sidecar at all
    ipc("setTimelineOffset", R"({"matchId":"BR1_78","offsetMs":5})");
    EXPECT_EQ(log_lines(), std::vector<std::string>{"[Yonu] setTimelineOffset: gravacao sem sidecar"});

    set_debug_log_path_for_tests(log_path);
    std::filesystem::remove(log_path);
    put(rec / "yonu_c_79.mp4", "video");
    put(rec / "yonu_c_79.json", "{not json");  // the library does not take it as a sidecar
    ipc("setTimelineOffset", R"({"matchId":"BR1_79","offsetMs":5})");
    EXPECT_EQ(log_lines(), std::vector<std::string>{"[Yonu] setTimelineOffset: sidecar ilegivel"});
    EXPECT_EQ(read(rec / "yonu_c_79.json"), "{not json");
    EXPECT_TRUE(events().empty());
}

TEST_F(Library, ListsAndStorage) {
    add_match("yonu_e", 81, {{"championName", "Ahri"}});
    add_clip("c1", {{"gameId", 81}, {"parentGameId", 81}, {"title", "T"}, {"startMs", 1000}, {"endMs", 3000}});
    ipc("listLocalRecordings");
    ipc("listLocalClips");
    ipc("getStorageUsage");
    auto sent = events();
    auto recs = only(sent, "localRecordings", "main")["recordings"];
    ASSERT_EQ(recs.size(), 2u);
    for (auto const& r : recs) EXPECT_EQ(r.size(), 12u);
    auto clips = only(sent, "localClips", "main")["clips"];
    ASSERT_EQ(clips.size(), 1u);
    EXPECT_EQ(clips[0]["title"], "T");
    EXPECT_EQ(clips[0]["thumbUrl"], "");
    EXPECT_EQ(clips[0].size(), 14u);
    EXPECT_EQ(only(sent, "storageUsage", "main")["bytes"], app.store->storage_usage_bytes());
    EXPECT_NE(log_text().find("[Yonu] listLocalRecordings: 2 entries in " + rec.string()), std::string::npos);

    app.store.reset();
    ipc("getStorageUsage");
    EXPECT_EQ(events()[0].payload, R"({"bytes":0})");
    ipc("listLocalRecordings");
    EXPECT_NE(log_text().find("[Yonu] listLocalRecordings: cef_client or store null"), std::string::npos);
}

TEST_F(Library, DeleteTakesTheMatchRecordingNeverTheClip) {
    auto video = add_match("yonu_f", 82);
    auto clip = add_clip("c2", {{"gameId", 82}, {"matchId", "BR1_82"}});
    ipc("deleteLocalRecording", R"({"matchId":"BR1_82"})");
    ipc("deleteLocalRecording", R"({"matchId":"BR1_82"})");
    auto sent = events();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].payload, R"({"matchId":"BR1_82","ok":true})");
    EXPECT_EQ(sent[1].payload, R"({"matchId":"BR1_82","ok":false})");
    EXPECT_FALSE(fs::exists(video));
    EXPECT_TRUE(fs::exists(clip));
}

TEST_F(Library, ClearingSparesTheLiveQueuedAndUnknownVideos) {
    add_match("yonu_old1", 90);
    auto queued = add_match("yonu_old2", 91);
    put(rec / "yonu_nosidecar.mp4", "video");
    add_clip("c3", {{"gameId", 90}});
    app.upload_queue = std::make_shared<UploadQueue>();
    app.upload_queue->set_queue_file((root / "queue.json").string());
    UploadJob job;
    job.videoPath = queued.string();
    ASSERT_FALSE(app.upload_queue->enqueue(job).empty());
    ipc("clearOldRecordings");
    auto r = only(events(), "recordingsCleared", "main");
    EXPECT_EQ(r["removed"], 2);
    EXPECT_EQ(r["storageUsageBytes"], app.store->storage_usage_bytes());
    EXPECT_TRUE(fs::exists(queued));
    EXPECT_TRUE(fs::exists(rec / "yonu_nosidecar.mp4"));
    EXPECT_FALSE(fs::exists(rec / "yonu_old1.mp4"));
    EXPECT_FALSE(fs::exists(rec / "clips" / "c3.mp4"));
}

// What a refused merge and a killed cut left an hour ago goes with the
// library's clearing; the user's file beside them stays.
TEST_F(Library, ClearingRemovesTheProgramsOwnLeftovers) {
    auto const hours_ago = fs::file_time_type::clock::now() - std::chrono::hours(2);
    // Everything a killed clip and a killed montage write: counted with the
    // library until the clearing removes it.
    std::vector<fs::path> const leftovers = {rec / "_merge_5.log",
                                             rec / "clips" / "clip_5_100.webm.part",
                                             rec / "clips" / "clip_5_100.part.jpg",
                                             rec / "clips" / "clip_5_100.ffmpeg.log",
                                             rec / "clips" / "clip_5_100.probe.log",
                                             rec / "clips" / "clip_5_100.keys.bgra",
                                             rec / "clips" / "montage_5_100_tmp" / "seg0.webm"};
    std::int64_t const before = app.store->storage_usage_bytes();
    for (auto const& p : leftovers) {
        put(p, "left");
        fs::last_write_time(p, hours_ago);
    }
    fs::last_write_time(rec / "clips" / "montage_5_100_tmp", hours_ago);
    EXPECT_EQ(app.store->storage_usage_bytes(), before + 4 * static_cast<std::int64_t>(leftovers.size()));
    put(rec / "notes.log", "mine");
    fs::last_write_time(rec / "notes.log", hours_ago);
    put(rec / "clips" / "holiday_tmp" / "mine.txt", "mine");
    fs::last_write_time(rec / "clips" / "holiday_tmp", hours_ago);
    ipc("clearOldRecordings");
    only(events(), "recordingsCleared", "main");
    for (auto const& p : leftovers) EXPECT_FALSE(fs::exists(p)) << p;
    EXPECT_FALSE(fs::exists(rec / "clips" / "montage_5_100_tmp"));
    EXPECT_TRUE(fs::exists(rec / "notes.log"));
    EXPECT_TRUE(fs::exists(rec / "clips" / "holiday_tmp" / "mine.txt"));
}

TEST_F(Library, OpenCommandsStayInsideTheRecordingsFolder) {
    app.config = std::make_shared<ConfigManager>();
    app.config->configPath = (root / "config.json").string();
    app.config->recording.outputDir = rec.string();
    auto video = add_match("yonu_g", 92);
    put(root / "outside" / "secret.txt", "x");
    fs::create_directory_symlink(root / "outside", rec / "link_out");
    fs::create_symlink(root / "outside" / "secret.txt", rec / "file_out.mp4");

    ipc("revealFile", json{{"path", video.string()}}.dump());
    ipc("openDirInExplorer", "");
    ipc("openDirInExplorer", json{{"path", (rec / "clips").string()}}.dump());  // absent folder
    fs::create_directories(rec / "clips");
    ipc("openDirInExplorer", json{{"path", (rec / "clips").string()}}.dump());
    EXPECT_EQ(ops.take(), (std::vector<std::string>{"reveal:" + fs::canonical(video).string(),
                                                    "open:" + fs::canonical(rec).string(),
                                                    "open:" + fs::canonical(rec / "clips").string()}));
    for (auto const& p : {root / "outside", rec / "link_out", rec / "link_out" / "secret.txt", rec / "file_out.mp4",
                          fs::path("/etc"), rec / "clips" / ".." / ".."})
        for (char const* cmd : {"revealFile", "openDirInExplorer"}) ipc(cmd, json{{"path", p.string()}}.dump());
    ipc("revealFile", json{{"path", rec.string()}}.dump());  // a folder is not a file
    EXPECT_TRUE(ops.take().empty());
    ipc("openLogsFolder");
    auto calls = ops.take();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], "open:" + appdata_dir());
}

// The scratch folder replaced by a link to the user's own videos: the
// page's storage figure counts nothing there and clearing the library takes
// the program's recordings only, whatever the user's files are named or
// however old they are.
TEST_F(Library, ClearingAndSizingStopAtAScratchFolderThatIsALink) {
    add_match("yonu_old3", 93);
    fs::path const videos = root / "Videos";
    auto const month_ago = fs::file_time_type::clock::now() - std::chrono::hours(24 * 30);
    for (char const* name : {"wedding.mp4", "thesis.odt", "_merge_5.log", "clip_1.webm.part", "sub/taxes-2025.pdf"}) {
        put(videos / name, std::string(4000, 'u'));
        fs::last_write_time(videos / name, month_ago);
    }
    fs::create_directories(rec / "clips");
    fs::create_directory_symlink(videos, rec / "clips" / "_tmp");

    ipc("getStorageUsage");
    ipc("clearOldRecordings");
    auto const sent = events();
    EXPECT_LT(only(sent, "storageUsage", "main")["bytes"].get<int64_t>(), 4000) << sent.size();
    auto const cleared = only(sent, "recordingsCleared", "main");
    EXPECT_EQ(cleared["removed"], 1);
    EXPECT_EQ(cleared["storageUsageBytes"], 0);
    EXPECT_FALSE(fs::exists(rec / "yonu_old3.mp4"));
    for (char const* name : {"wedding.mp4", "thesis.odt", "_merge_5.log", "clip_1.webm.part", "sub/taxes-2025.pdf"})
        EXPECT_EQ(read(videos / name), std::string(4000, 'u')) << name;
    EXPECT_TRUE(fs::is_symlink(rec / "clips" / "_tmp"));
}

TEST_F(Library, PostgameDataLogsNoLoopbackToken) {
    app.riot_id = "Me#BR1";
    ipc("getPostgameData");
    EXPECT_EQ(events()[0].payload, R"({"events":[],"hasRecording":false,"summonerName":"Me#BR1"})");
    app.last_video_path = (rec / "yonu_h.mp4").string();
    app.last_game_json = R"([{"t":1}])";
    ipc("getPostgameData");
    auto r = events()[0].json();
    EXPECT_EQ(r["hasRecording"], true);
    EXPECT_EQ(r["events"], json::parse(R"([{"t":1}])"));
    EXPECT_TRUE(r.contains("videoUrl"));
    EXPECT_EQ(log_text().find("?t="), std::string::npos);
    EXPECT_NE(log_text().find("[Yonu] postgame rawPath=" + app.last_video_path), std::string::npos);
}

TEST_F(Library, EncoderInfoWithoutAnEngine) {
    ipc("getEncoderInfo");
    EXPECT_EQ(events()[0].payload, R"({"amf":false,"nvenc":false,"qsv":false,"x264":true})");
}

TEST_F(Library, BrowseFolderAnswersFromItsWorker) {
    ipc("browseFolder", R"({"currentDir":"/start"})");
    drain();
    ops.picked = "/chosen";
    ipc("browseFolder", "");
    drain();
    auto sent = events();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].payload, R"({"cancelled":true,"path":""})");
    EXPECT_EQ(sent[1].payload, R"({"cancelled":false,"path":"/chosen"})");
    EXPECT_EQ(ops.take(), (std::vector<std::string>{"pick:Selecione a pasta de gravacoes:/start",
                                                    "pick:Selecione a pasta de gravacoes:"}));
}

// --------------------------------------------------------------- adjustments

TEST_F(Library, ClipAdjustmentRewritesOnlyTheRangeKeys) {
    auto clip = add_clip("adj", {{"gameId", 93}, {"startMs", 0}, {"endMs", 900}, {"needsRecut", false}, {"x", "y"}});
    auto sidecar = fs::path(clip).replace_extension(".json");
    std::string const original = read(sidecar);
    ipc("saveClipAdjustment", json{{"clipPath", clip.string()}, {"startMs", 100}, {"endMs", 600}}.dump());
    EXPECT_EQ(read(sidecar), original);
    ipc("saveClipAdjustment", json{{"clipPath", clip.string()}, {"startMs", 100.9}, {"endMs", 2601}}.dump());
    auto doc = json::parse(read(sidecar));
    EXPECT_EQ(doc["startMs"], 100);
    EXPECT_EQ(doc["endMs"], 2601);
    EXPECT_EQ(doc["anchorOffsetMs"], 1350);
    EXPECT_EQ(doc["durationMs"], 2501);
    EXPECT_EQ(doc["needsRecut"], true);
    EXPECT_EQ(doc["x"], "y");
    auto r = only(events(), "clipAdjusted", "main");
    EXPECT_EQ(r["anchorOffsetMs"], 1350);
    EXPECT_EQ(ops.take(), std::vector<std::string>{"clip_ready:" + platform::web_origin() +
                                                   "/toast/clip-ready?source=desktop&kind=adjusted"});
    EXPECT_NE(log_text().find("[Yonu] saveClipAdjustment: endMs must be > startMs + 500ms"), std::string::npos);
}

TEST_F(Library, ClipAdjustmentTouchesNothingItShouldNot) {
    // A name so long that no temporary can be made beside its sidecar: the
    // write fails before anything is replaced.
    auto clip = add_clip(std::string(240, 'a'), {{"gameId", 94}});
    auto sidecar = fs::path(clip).replace_extension(".json");
    std::string const original = read(sidecar);
    // An unlisted path (a match sidecar outside the clips folder) and bad payloads.
    auto match = add_match("yonu_i", 94);
    std::string const match_sidecar = read(fs::path(match).replace_extension(".json"));
    for (auto const& payload :
         {json{{"clipPath", match.string()}, {"startMs", 0}, {"endMs", 1000}}.dump(),
          json{{"clipPath", clip.string()}, {"startMs", "0"}, {"endMs", 1000}}.dump(),
          json{{"clipPath", clip.string()}, {"startMs", 0}}.dump(), json{{"clipPath", 5}}.dump(), std::string("[]")})
        ipc("saveClipAdjustment", payload);
    // The temporary cannot be made: the write fails, the sidecar stays.
    ipc("saveClipAdjustment", json{{"clipPath", clip.string()}, {"startMs", 0}, {"endMs", 3000}}.dump());
    EXPECT_EQ(read(sidecar), original);
    EXPECT_EQ(read(fs::path(match).replace_extension(".json")), match_sidecar);
    EXPECT_TRUE(events().empty());
    auto lines = log_lines();
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0].rfind("[Yonu] saveClipAdjustment: clip fora da biblioteca: ", 0), 0u);
    EXPECT_EQ(lines[1], "[Yonu] saveClipAdjustment: bad payload");
    EXPECT_EQ(lines[5], "[Yonu] saveClipAdjustment: ofstream failed");
}

// The upload cuts an adjusted clip again to its range: a range the cut
// refuses (2 s or less once held to the match's length) is refused when
// saved, and the sidecar keeps the range that can be uploaded.
TEST_F(Library, AClipAdjustmentTheCutCannotMakeIsRefused) {
    add_match("yonu_j", 95, {{"durationMs", 5000}});
    auto clip = add_clip("cut", {{"gameId", 95}, {"parentGameId", 95}, {"startMs", 0}, {"endMs", 4000}});
    auto montage =
        add_clip("mont", {{"gameId", 95}, {"parentGameId", 95}, {"montage", true}, {"startMs", 0}, {"endMs", 9000}});
    struct Case {
        char const* what;
        fs::path clip;
        int64_t start, end;
        bool saved;
    };
    std::vector<Case> const cases = {
        {"longer than half a second, not two", clip, 1000, 2900, false},
        {"exactly two seconds", clip, 1000, 3000, false},
        {"past the match's end, two seconds left", clip, 3000, 9000, false},
        {"inside the match", clip, 1000, 4500, true},
        {"a montage is not held to the match", montage, 5000, 8000, true},
        {"a montage too short", montage, 5000, 6500, false},
    };
    for (auto const& c : cases) {
        auto const sidecar = fs::path(c.clip).replace_extension(".json");
        std::string const before = read(sidecar);
        ipc("saveClipAdjustment", json{{"clipPath", c.clip.string()}, {"startMs", c.start}, {"endMs", c.end}}.dump());
        auto const sent = events();
        auto const doc = json::parse(read(sidecar));
        if (c.saved) {
            EXPECT_EQ(doc["startMs"], c.start) << c.what;
            EXPECT_EQ(doc["endMs"], c.end) << c.what;
            EXPECT_EQ(sent.size(), 1u) << c.what;
        } else {
            EXPECT_EQ(read(sidecar), before) << c.what;
            EXPECT_TRUE(sent.empty()) << c.what;
        }
        ops.take();
    }
    EXPECT_NE(log_text().find("[Yonu] saveClipAdjustment: o corte nao faz esse trecho (1000..2900ms)"),
              std::string::npos);
}

// ----------------------------------------------------------- clips, montages

class Cuts : public Library {
protected:
    void SetUp() override {
        Library::SetUp();
        ctx->cutter.cut_single = [this](ClipCutInput const& in) {
            std::unique_lock<std::mutex> lock(cut_mutex);
            singles.push_back(in);
            cut_cv.wait_for(lock, std::chrono::seconds(20), [this] { return released; });
            ClipGenerated out;
            if (!fail) {
                out.videoPath = in.outDir + "/out.mp4";
                out.title = in.title;
                out.startMs = in.startMs;
                out.endMs = in.endMs;
            }
            return out;
        };
        ctx->cutter.cut_montage = [this](MontageCutInput const& in) {
            std::lock_guard<std::mutex> lock(cut_mutex);
            montages.push_back(in);
            ClipGenerated out;
            out.videoPath = in.outDir + "/m.mp4";
            out.stemFiles = {"a.wav"};
            return out;
        };
    }
    void release() {
        std::lock_guard<std::mutex> lock(cut_mutex);
        released = true;
        cut_cv.notify_all();
    }
    void TearDown() override {
        release();
        Library::TearDown();
    }
    std::vector<AppState::ProcessingJob> jobs() {
        std::lock_guard<std::mutex> lock(app.jobs_mutex);
        return app.processing_jobs;
    }
    bool wait_for_cut() {
        for (int i = 0; i < 2000; ++i) {
            {
                std::lock_guard<std::mutex> lock(cut_mutex);
                if (!singles.empty()) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    std::mutex cut_mutex;
    std::condition_variable cut_cv;
    bool released = false;
    bool fail = false;
    std::vector<ClipCutInput> singles;
    std::vector<MontageCutInput> montages;
};

TEST_F(Cuts, ClipRequestIsFilledFromTheRecording) {
    add_match("yonu_j", 95,
              {{"championName", "Lux"}, {"inputKeys", json::array({{{"k", "Q"}}})}, {"inputKeyDefs", {{"Q", 1}}}});
    release();
    ipc("generateClip", json{{"matchId", "BR1_95"},
                             {"startMs", 1000},
                             {"endMs", 5000},
                             {"audioTracks", json::array({0, 2.5, "x", 3})},
                             {"separateTracks", true},
                             {"burnKeys", true},
                             {"keysX", 10}}
                            .dump());
    drain();
    ASSERT_EQ(singles.size(), 1u);
    auto const& in = singles[0];
    EXPECT_EQ(in.videoPath, (rec / "yonu_j.mp4").string());
    EXPECT_EQ(in.outDir, app.store->clips_dir());
    EXPECT_EQ(in.title, "Clip");
    EXPECT_EQ(in.remixTracks, (std::vector<int32_t>{0, 3}));
    EXPECT_TRUE(in.remixSeparate);
    EXPECT_TRUE(in.burnKeys);
    EXPECT_EQ(in.keysX, 10);
    EXPECT_EQ(in.keysY, 66);
    EXPECT_EQ(in.inputKeys.size(), 1u);
    EXPECT_EQ(in.championName, "Lux");
    EXPECT_EQ(in.matchId, "BR1_95");
    auto sent = events();
    EXPECT_EQ(only(sent, "clipGenerated", "main")["clipPath"], app.store->clips_dir() + "/out.mp4");
    auto calls = ops.take();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], "upload_queue:" + platform::web_origin() + "/toast/upload-queue?source=desktop");
    EXPECT_EQ(calls[1], "clip_ready:" + platform::web_origin() + "/toast/clip-ready?source=desktop&kind=generated");
    EXPECT_TRUE(jobs().empty());
}

TEST_F(Cuts, ProgressIsThrottledAndTheJobListedMeanwhile) {
    add_match("yonu_k", 96);
    clock->set_system_time(platform::Clock::SystemTime(std::chrono::milliseconds(1700000000000)));
    ipc("generateClip", R"({"matchId":"BR1_96","startMs":0,"endMs":2000,"title":"Meu"})");
    ASSERT_TRUE(wait_for_cut());
    ipc("getProcessingJobs");
    auto sent = events();
    EXPECT_EQ(
        sent.back().payload,
        R"([{"id":"BR1_96:1700000000000","matchId":"BR1_96","progressPct":-1,"startedAtMs":1700000000000,"title":"Meu"}])");
    EXPECT_EQ(sent.back().channel, "queue");
    auto progress = singles[0].onProgress;
    for (int p : {3, 4, 5}) progress(p);
    clock->advance(std::chrono::milliseconds(500));
    progress(6);
    progress(6);
    progress(100);
    progress(100);
    run_posted();
    std::vector<int> pcts;
    for (auto const& s : events())
        if (s.event == "clipProgress") pcts.push_back(s.json()["pct"]);
    EXPECT_EQ(pcts, (std::vector<int>{3, 5, 6, 100}));
    EXPECT_EQ(jobs().at(0).progressPct, 100);
    release();
    drain();
    EXPECT_TRUE(jobs().empty());
}

TEST_F(Cuts, FailedAndRefusedCuts) {
    add_match("yonu_l", 97);
    fail = true;
    release();
    ipc("generateClip", R"({"matchId":"BR1_97","startMs":0,"endMs":2000,"autoShare":true})");
    drain();
    auto sent = events();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].payload, R"({"error":"ffmpeg_failed","matchId":"BR1_97"})");
    EXPECT_TRUE(jobs().empty());  // gone before the error went out

    for (auto const& bad : {R"({"matchId":"BR1_97","startMs":0,"endMs":500})",
                            R"({"matchId":"BR1_97","startMs":0,"endMs":2000,"burnKeys":"yes"})",
                            R"({"matchId":"BR1_97","startMs":0,"endMs":2000,"burnKeys":true,"keysX":"2"})",
                            R"({"matchId":"BR1_97","startMs":-1e300,"endMs":2000})"})
        ipc("generateClip", bad);
    ipc("generateClip", R"({"matchId":"BR1_1","startMs":0,"endMs":2000})");
    ipc("generateMontage", R"({"matchId":"BR1_97","segments":[{"startMs":5,"endMs":5},{"startMs":9,"endMs":1}]})");
    drain();
    EXPECT_EQ(events()[0].payload, R"({"error":"parent_missing","matchId":"BR1_1"})");
    EXPECT_TRUE(jobs().empty());
    EXPECT_EQ(singles.size(), 1u);
    auto lines = log_lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "[Yonu] generateClip: bad input"), 4);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "[Yonu] generateMontage: bad input"), 1);
}

TEST_F(Cuts, MontageRequest) {
    add_match("yonu_m", 98);
    ipc("generateMontage", json{{"matchId", "BR1_98"},
                                {"segments", json::array({{{"startMs", 0}, {"endMs", 1000}},
                                                          7,
                                                          {{"startMs", 3000}, {"endMs", 2000}},
                                                          {{"startMs", 4000}, {"endMs", 6000}}})},
                                {"stems", json::array({{{"index", 1}, {"name", "voz"}}, "x", json::object()})},
                                {"audioTracks", json::array({-1, 0, 7, 8})},
                                {"burnKeys", true}}
                               .dump());
    drain();
    ASSERT_EQ(montages.size(), 1u);
    auto const& in = montages[0];
    ASSERT_EQ(in.segments.size(), 2u);
    EXPECT_EQ(in.segments[1].startMs, 4000);
    ASSERT_EQ(in.stems.size(), 2u);
    EXPECT_EQ(in.stems[0].name, "voz");
    EXPECT_EQ(in.stems[1].track, 0);
    EXPECT_EQ(in.remixTracks, (std::vector<int32_t>{0, 7}));
    EXPECT_EQ(in.title, "Montage");
    EXPECT_FALSE(in.burnKeys);  // the recording has no key track
    EXPECT_NE(log_text().find("[Yonu] generateMontage: burnKeys pedido, mas a gravacao nao tem trilha de teclas"),
              std::string::npos);
    EXPECT_EQ(only(events(), "clipGenerated", "main")["stemPaths"], json::array({"a.wav"}));
}

// A shutdown while a cut still runs: the shutdown's bounded wait gives up,
// the workers are closed, and the late result is dropped.
TEST_F(Cuts, ShutdownAmidASlowCutDropsItsResult) {
    add_match("yonu_n", 99);
    ipc("generateClip", R"({"matchId":"BR1_99","startMs":0,"endMs":2000})");
    ASSERT_TRUE(wait_for_cut());
    EXPECT_FALSE(ctx->workers->wait(std::chrono::milliseconds(20)));
    EXPECT_EQ(ctx->workers->running(), 1);
    ctx->workers->close();
    release();
    ASSERT_TRUE(ctx->workers->wait(std::chrono::seconds(20)));
    run_posted();
    for (auto const& s : events()) EXPECT_NE(s.event, "clipGenerated");
}

// The real cutter once: FFmpeg cuts a small recording into a clip of the library.
TEST_F(Library, RealCutOfARecording) {
    auto video = rec / "yonu_real.mp4";
    ASSERT_TRUE(yonu::test::make_recording(video.string(), 6));
    put(rec / "yonu_real.json",
        json{{"kind", "match"}, {"gameId", 500}, {"platformId", "BR1"}, {"durationMs", 6000}}.dump());
    ipc("generateClip", R"({"matchId":"BR1_500","startMs":1000,"endMs":4000,"autoShare":true})");
    ASSERT_TRUE(ctx->workers->wait(std::chrono::seconds(120)));
    run_posted();
    auto const sent = events();
    auto r = only(sent, "clipGenerated", "main");
    if (r.is_null()) {
        for (auto const& e : sent) ADD_FAILURE() << e.event << " " << e.payload;
        ADD_FAILURE() << log_text();
        return;
    }
    EXPECT_TRUE(fs::exists(r["clipPath"].get<std::string>()));
    EXPECT_EQ(app.store->list_clips().size(), 1u);
}

// ------------------------------------------------------------------- uploads

class Uploads : public Library {
protected:
    void SetUp() override {
        Library::SetUp();
        app.upload_queue = std::make_shared<UploadQueue>();
        app.upload_queue->set_queue_file((root / "queue.json").string());
    }
};

TEST_F(Uploads, ClipsAndMatchesEnterTheQueueOnce) {
    auto clip = add_clip("up1", {{"gameId", 42}, {"durationMs", 3000}});
    add_match("yonu_o", 43);
    app.auth_token = "tok-secret";
    for (int i = 0; i < 2; ++i)
        ipc("enqueueUpload", json{{"kind", "clip"}, {"clipPath", clip.string()}, {"description", "d"}}.dump());
    ipc("enqueueUpload", R"({"matchId":"BR1_43","kind":"highlight","description":"dropped"})");
    auto jobs = app.upload_queue->snapshot();
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(jobs[0].matchId, "BR1_42");
    EXPECT_EQ(jobs[0].kind, "clip");
    EXPECT_EQ(jobs[0].description, "d");
    EXPECT_EQ(jobs[1].kind, "highlight");
    EXPECT_EQ(jobs[1].description, "");
    EXPECT_EQ(log_text().find("tok-secret"), std::string::npos);

    ipc("getUploadQueue");
    auto sent = events();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].channel, "main");
    EXPECT_EQ(sent[1].channel, "queue");
    auto const queue = sent[0].json();
    for (auto const& j : queue["jobs"]) EXPECT_EQ(j.size(), 12u);

    ipc("cancelUpload", json{{"localId", jobs[1].localId}}.dump());
    EXPECT_EQ(app.upload_queue->snapshot()[1].state, UploadState::cancelled);
    ipc("cancelUpload", R"({"localId":7})");
    ipc("retryQueuedUpload", "x");
}

TEST_F(Uploads, RefusedRequestsSayWhy) {
    ipc("enqueueUpload", "{}");
    ipc("enqueueUpload", json{{"kind", "clip"}, {"clipPath", (rec / "nope.mp4").string()}}.dump());
    ipc("enqueueUpload", R"({"matchId":"BR1_404"})");
    auto lines = log_lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "[Yonu] enqueueUpload: missing matchId");
    EXPECT_EQ(lines[1], "[Yonu] enqueueUpload: clip not found at " + (rec / "nope.mp4").string());
    EXPECT_EQ(lines[2], "[Yonu] enqueueUpload: no local recording for BR1_404");
    EXPECT_EQ(ops.take().size(), 3u);  // the queue window opened each time
    EXPECT_TRUE(app.upload_queue->snapshot().empty());
    ipc("getUploadStatus");
    EXPECT_EQ(events()[0].payload, R"({"status":"idle","recordingId":"","error":""})");
}

}  // namespace
}  // namespace yonu::testing
