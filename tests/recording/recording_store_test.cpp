// The recordings library on temporary folders: scan, sidecar, look-ups,
// deletion and the storage quota.
#include <gtest/gtest.h>

#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/recording/recording_store.h"
#include "desktop/util/debug_log.h"
#include "recording/fast_clock.h"
#include "recording/library_fixture.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace yonu;
using namespace yonu::recording_store_detail;

namespace {

class RecordingStoreTest : public yonu::testing::LibraryFixture {
protected:
    RecordingStoreTest() : LibraryFixture("yonu_store_") {}
    // A video of `size` bytes with a sidecar holding `doc`.
    static void video(fs::path const& p, std::size_t size, json const& doc = nullptr) {
        put(p, std::string(size, 'v'));
        if (!doc.is_null()) put(sidecar_path_for(p.string()), doc.dump());
    }
    // `doc` as this program's sidecar of the video: the keys every sidecar it
    // writes carries.
    static json ours(fs::path const& video, json doc = json::object()) {
        doc["version"] = 1;
        doc["videoFile"] = video.filename().string();
        return doc;
    }
    static void set_mtime_ms(fs::path const& p, std::int64_t unix_ms) {
        auto sys = std::chrono::system_clock::time_point(std::chrono::milliseconds(unix_ms));
        fs::last_write_time(p, std::chrono::file_clock::from_sys(sys));
    }
    static std::string slurp(fs::path const& p) {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
};

TEST(RecordingSidecarPath, ReplacesShortExtensionsElseAppends) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"/rec/a.mp4", "/rec/a.json"},
        {"C:\\rec\\a.webm", "C:\\rec\\a.json"},
        {"C:\\my.rec\\video", "C:\\my.rec\\video.json"},
        {"a.mp", "a.mp.json"},
        {"/x/clip.final.mp4", "/x/clip.final.json"},
    };
    for (auto const& c : cases) EXPECT_EQ(sidecar_path_for(c.in), c.out) << c.in;
}

TEST_F(RecordingStoreTest, ScanListsOnlyVideosDirectlyInTheFolders) {
    video(rec / "MATCH.MP4", 10);
    video(rec / "match.mkv", 10);
    fs::create_directories(rec / "x.mp4");
    video(rec / "other" / "deep.mp4", 10);
    video(rec / "clips" / "c.webm", 5, {{"title", "T"}});
    RecordingStore store(rec.string());
    auto all = store.list();
    ASSERT_EQ(all.size(), 2u);
    std::set<std::string> names;
    for (auto const& r : all) names.insert(fs::path(r.path).filename().string() + ":" + r.kind);
    EXPECT_EQ(names, (std::set<std::string>{"MATCH.MP4:match", "c.webm:clip"}));
    EXPECT_EQ(store.list_clips().size(), 1u);

    RecordingStore no_clips((root / "only").string());
    video(root / "only" / "a.mp4", 1);
    EXPECT_EQ(no_clips.list().size(), 1u);
    EXPECT_TRUE(RecordingStore("").list().empty());
    EXPECT_EQ(RecordingStore("").clips_dir(), "");
    EXPECT_EQ(store.tmp_dir(), (rec / "clips" / "_tmp").string());
}

TEST_F(RecordingStoreTest, ScanFillsEntriesFromSidecars) {
    video(rec / "a.mp4", 100, {{"gameId", 321}});
    video(rec / "b.mp4", 100, {{"gameId", 321}, {"platformId", "NA1"}, {"gameName", "Nome"}, {"tagLine", "BR1"}});
    video(rec / "c.mp4", 100, {{"gameId", 0}, {"durationMs", "long"}, {"recordedAtMs", 0}});
    video(rec / "d.mp4", 100, {{"gameId", 5}, {"matchId", "X_1"}, {"durationMs", 12.9}, {"gameName", "Solo"}});
    set_mtime_ms(rec / "c.mp4", 1700000000123);
    RecordingStore store(rec.string());
    std::map<std::string, LocalRecording> by;
    for (auto& r : store.list()) by[fs::path(r.path).filename().string()] = r;

    EXPECT_EQ(by["a.mp4"].platformId, "BR1");
    EXPECT_EQ(by["a.mp4"].matchId, "BR1_321");
    EXPECT_EQ(by["b.mp4"].matchId, "NA1_321");
    EXPECT_EQ(by["b.mp4"].riotId, "Nome#BR1");
    EXPECT_EQ(by["c.mp4"].matchId, "");
    EXPECT_EQ(by["c.mp4"].durationMs, 0);
    EXPECT_EQ(by["c.mp4"].recordedAtMs, 1700000000123);
    EXPECT_EQ(by["d.mp4"].matchId, "X_1");
    EXPECT_EQ(by["d.mp4"].durationMs, 12);
    EXPECT_EQ(by["d.mp4"].riotId, "Solo");
    std::string sidecar = json{{"gameId", 321}}.dump();
    EXPECT_EQ(by["a.mp4"].sizeBytes, 100 + static_cast<std::int64_t>(sidecar.size()));
    EXPECT_EQ(by["a.mp4"].sidecarPath, (rec / "a.json").string());
}

TEST_F(RecordingStoreTest, ScanCountsCompanionsAndSkipsBrokenSidecars) {
    fs::path clips = rec / "clips";
    json doc = {{"kind", "clip"}, {"thumbFile", "m.jpg"}, {"stemFiles", {"m_s1.mp3", "m_missing.mp3", 7}}};
    video(clips / "m.webm", 1000, doc);
    put(clips / "m.jpg", std::string(20, 't'));
    put(clips / "m_s1.mp3", std::string(300, 's'));
    put(clips / "m_tmp" / "part" / "x.bin", std::string(40, 'x'));
    video(rec / "broken.mp4", 10);
    put(rec / "broken.json", "{not json");
    // A number no double holds fails the parse differently; it is as broken.
    video(rec / "huge.mp4", 10);
    put(rec / "huge.json", R"({"gameId":1e999})");
    RecordingStore store(rec.string());

    auto clip = store.list_clips().at(0);
    EXPECT_EQ(clip.thumbPath, (clips / "m.jpg").string());
    ASSERT_EQ(clip.stemFiles.size(), 1u);
    EXPECT_EQ(clip.tmpDir, (clips / "m_tmp").string());
    EXPECT_EQ(clip.sizeBytes, 1000 + static_cast<std::int64_t>(doc.dump().size()) + 20 + 300 + 40);

    LocalRecording broken;
    for (auto& r : store.list())
        if (r.path.find("broken") != std::string::npos) broken = r;
    EXPECT_EQ(broken.sidecarPath, "");
    EXPECT_EQ(broken.sizeBytes, 10);
    EXPECT_NE(log_text().find("[Store] sidecar parse error: "), std::string::npos);
    EXPECT_EQ(store.list().size(), 3u);
    for (auto const& r : store.list()) {
        if (r.path.find("huge") != std::string::npos) {
            EXPECT_EQ(r.sidecarPath, "");
        }
    }
    EXPECT_EQ(store.storage_usage_bytes(), clip.sizeBytes + 20);
}

// A library without stems and scratch: the same folder lists videos,
// sidecars and thumbnails only, and deleting leaves the rest alone; its
// sidecars carry no tracks or keys, and a failed write names its step.
TEST_F(RecordingStoreTest, WithoutStemsAndScratchOnlyTheVideoAndItsSidecarCount) {
    RecordingStore::Options older;
    older.stems_and_scratch = false;
    older.sidecar_tracks_and_keys = false;
    older.sidecar_failure_steps = true;
    fs::path clips = rec / "clips";
    json const doc =
        ours("m.webm", {{"kind", "clip"}, {"gameId", 5}, {"thumbFile", "m.jpg"}, {"stemFiles", {"m_s1.mp3"}}});
    video(clips / "m.webm", 1000, doc);
    put(clips / "m.jpg", std::string(20, 't'));
    put(clips / "m_s1.mp3", std::string(300, 's'));
    put(clips / "m_tmp" / "part" / "x.bin", std::string(40, 'x'));
    put(clips / "_tmp" / "stale.webm", std::string(50, 'x'));
    RecordingStore store(rec.string(), platform::real_clock(), older);

    auto clip = store.list_clips().at(0);
    EXPECT_TRUE(clip.stemFiles.empty());
    EXPECT_EQ(clip.tmpDir, "");
    EXPECT_EQ(clip.sizeBytes, 1000 + static_cast<std::int64_t>(doc.dump().size()) + 20);
    EXPECT_EQ(store.tmp_dir(), "");
    EXPECT_EQ(store.storage_usage_bytes(), clip.sizeBytes);
    EXPECT_TRUE(store.delete_clip(clip.path));
    EXPECT_TRUE(fs::exists(clips / "m_s1.mp3"));
    EXPECT_TRUE(fs::exists(clips / "m_tmp" / "part" / "x.bin"));

    video(rec / "g.mp4", 10);
    std::string const side =
        store.write_sidecar((rec / "g.mp4").string(), 9, "BR1", "A", "B", "p", "Ahri", 1, 2, json::array(),
                            json::array({1}), json::array({json::array({1, 2, 3})}), json::object());
    ASSERT_FALSE(side.empty());
    json const written = json::parse(std::ifstream(side));
    EXPECT_FALSE(written.contains("audioTracks"));
    EXPECT_FALSE(written.contains("inputKeys"));
    EXPECT_FALSE(written.contains("inputKeyDefs"));
    EXPECT_FALSE(fs::exists(side + ".tmp"));

    // A folder where the sidecar should be: the temporary file is written,
    // its rename fails and is named.
    fs::create_directories(rec / "h.json");
    video(rec / "h.mp4", 10);
    EXPECT_EQ(store.write_sidecar((rec / "h.mp4").string(), 9, "BR1", "A", "B", "p", "Ahri", 1, 2, json::array()), "");
    EXPECT_NE(log_text().find("[Store] write_sidecar: rename failed " + (rec / "h.json").string()), std::string::npos)
        << log_text();
    EXPECT_FALSE(fs::exists(rec / "h.json.tmp"));
}

// Whatever already has the name a sidecar was once written through (a
// link to a file elsewhere, a leftover) is neither written through nor in
// the way, in both sidecar modes.
TEST_F(RecordingStoreTest, AnythingAtTheOldTemporaryNameIsNeitherFollowedNorInTheWay) {
    struct Case {
        char const* name;
        bool link;
        bool failure_steps;
    } const cases[] = {
        {"link, step by step", true, true},
        {"leftover, step by step", false, true},
        {"link, atomic", true, false},
        {"leftover, atomic", false, false},
    };
    int n = 0;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingStore::Options options;
        options.sidecar_failure_steps = c.failure_steps;
        RecordingStore store(rec.string(), platform::real_clock(), options);
        fs::path const outside = root / ("outside-" + std::to_string(n) + ".txt");
        fs::path const mp4 = rec / ("v" + std::to_string(n++) + ".mp4");
        std::string const old_tmp = sidecar_path_for(mp4.string()) + ".tmp";
        put(outside, "not the program's");
        video(mp4, 10);
        if (c.link)
            fs::create_symlink(outside, old_tmp);
        else
            put(old_tmp, "left over");

        std::string const side =
            store.write_sidecar(mp4.string(), 9, "BR1", "A", "B", "p", "Ahri", 1, 2, json::array());
        ASSERT_EQ(side, sidecar_path_for(mp4.string())) << log_text();
        EXPECT_FALSE(fs::is_symlink(side));
        EXPECT_EQ(json::parse(std::ifstream(side))["championName"], "Ahri");
        EXPECT_EQ(slurp(outside), "not the program's");
        if (c.link)
            EXPECT_TRUE(fs::is_symlink(old_tmp));
        else
            EXPECT_EQ(slurp(old_tmp), "left over");
    }
}

TEST_F(RecordingStoreTest, CompanionNamesCannotLeaveTheVideoFolder) {
    put(root / "outside.jpg", "keep me");
    put(root / "outside.wav", "keep me");
    video(rec / "clips" / "c.webm", 10,
          ours("c.webm", {{"thumbFile", "../../outside.jpg"}, {"stemFiles", {"../../outside.wav"}}}));
    RecordingStore store(rec.string());
    auto clip = store.list_clips().at(0);
    EXPECT_EQ(clip.thumbPath, "");
    EXPECT_TRUE(clip.stemFiles.empty());
    EXPECT_TRUE(store.delete_clip(clip.path));
    EXPECT_TRUE(fs::exists(root / "outside.jpg"));
    EXPECT_TRUE(fs::exists(root / "outside.wav"));
}

// A sidecar names companions, and they go with its entry: only the names
// this program gives an entry's files ("<stem>.jpg", "<stem>_<slug>.mp3")
// count. The user's files a sidecar names stay through every deletion.
TEST_F(RecordingStoreTest, ASidecarCannotClaimTheUsersFilesAsCompanions) {
    std::string const match = "yonu_20251201_203000.mp4";
    std::string const clip = "clip_7_15000.webm";
    auto lay_out = [&] {
        fs::remove_all(rec);
        put(rec / "thesis.odt", "my thesis");
        put(rec / "holidays.mp4", "my holidays");
        put(rec / "clips" / "notes.jpg", "my notes");
        put(rec / "clips" / "song.mp3", "my song");
        video(rec / match, 100,
              ours(match, {{"gameId", 7}, {"thumbFile", "holidays.mp4"}, {"stemFiles", {"thesis.odt"}}}));
        video(rec / "clips" / clip, 50,
              ours(clip, {{"kind", "clip"},
                          {"gameId", 7},
                          {"thumbFile", "notes.jpg"},
                          {"stemFiles", {"song.mp3", "clip_7_15000_Voz.mp3", "clip_7_15000_ok.mp3"}}}));
        // The clip's own stem, named as the montage cutter names them.
        put(rec / "clips" / "clip_7_15000_ok.mp3", "our stem");
        put(rec / "clips" / "clip_7_15000_Voz.mp3", "a name we never give");
    };
    auto users_files_stay = [&](char const* how) {
        EXPECT_EQ(fs::exists(rec / "thesis.odt"), true) << how;
        EXPECT_EQ(fs::exists(rec / "holidays.mp4"), true) << how;
        EXPECT_EQ(fs::exists(rec / "clips" / "notes.jpg"), true) << how;
        EXPECT_EQ(fs::exists(rec / "clips" / "song.mp3"), true) << how;
        EXPECT_EQ(fs::exists(rec / "clips" / "clip_7_15000_Voz.mp3"), true) << how;
    };

    lay_out();
    RecordingStore store(rec.string());
    LocalRecording listed;
    for (auto const& e : store.list_clips()) listed = e;
    EXPECT_EQ(listed.thumbPath, "");
    EXPECT_EQ(listed.stemFiles, std::vector<std::string>{(rec / "clips" / "clip_7_15000_ok.mp3").string()});
    for (auto const& e : store.list())
        if (e.path == (rec / match).string()) EXPECT_TRUE(e.stemFiles.empty() && e.thumbPath.empty());

    EXPECT_EQ(store.enforce_quota(0, ""), 2);
    users_files_stay("quota");
    EXPECT_FALSE(fs::exists(rec / "clips" / "clip_7_15000_ok.mp3"));

    lay_out();
    EXPECT_TRUE(store.delete_by_game_id(7));
    EXPECT_TRUE(store.delete_clip((rec / "clips" / clip).string()));
    EXPECT_FALSE(fs::exists(rec / match));
    users_files_stay("delete");
}

// Links under the scratch folder are neither entered nor counted: three
// links back up the tree once kept the settings page waiting without end.
TEST_F(RecordingStoreTest, StorageUsageDoesNotFollowLinksUnderTheScratchFolder) {
    fs::path const tmp = rec / "clips" / "_tmp";
    put(tmp / "recut.webm", std::string(10, 'r'));
    put(root / "elsewhere" / "big.bin", std::string(1000, 'b'));
    fs::create_directory_symlink(".", tmp / "self");
    fs::create_directory_symlink("..", tmp / "up");
    fs::create_directory_symlink(tmp, tmp / "again");
    fs::create_directory_symlink(root / "elsewhere", tmp / "out");
    fs::create_symlink(root / "elsewhere" / "big.bin", tmp / "big.bin");
    RecordingStore store(rec.string());
    EXPECT_EQ(store.storage_usage_bytes(), 10);
    EXPECT_EQ(dir_size_bytes(tmp.string()), 10);
}

TEST_F(RecordingStoreTest, WriteSidecarLayoutIsByteExact) {
    RecordingStore store(rec.string());
    json events = json::array({{{"eventName", "ChampionKill"}, {"eventTime", 61.5}, {"videoOffsetMs", 61500}}});
    json tracks = json::array({{{"index", 0}, {"label", "Jogo"}, {"source", "game"}}});
    json keys = json::array({json::array({100, 81, 1})});
    std::string path = store.write_sidecar((rec / "yonu_1.mp4").string(), 123, "BR1", "Jogadör", "BR1", "", "Ahri",
                                           1700000000000, 60000, events, tracks, keys, json::object());
    ASSERT_EQ(path, (rec / "yonu_1.json").string());
    std::string text;
    {
        std::ifstream f(path, std::ios::binary);
        text.assign(std::istreambuf_iterator<char>(f), {});
    }
    std::string expected =
        "{\n"
        "  \"audioTracks\": [\n    {\n      \"index\": 0,\n      \"label\": \"Jogo\",\n      \"source\": \"game\"\n    "
        "}\n  ],\n"
        "  \"championName\": \"Ahri\",\n"
        "  \"durationMs\": 60000,\n"
        "  \"events\": [\n    {\n      \"eventName\": \"ChampionKill\",\n      \"eventTime\": 61.5,\n"
        "      \"videoOffsetMs\": 61500\n    }\n  ],\n"
        "  \"gameId\": 123,\n"
        "  \"gameName\": \"Jogadör\",\n"
        "  \"inputKeyDefs\": {},\n"
        "  \"inputKeys\": [\n    [\n      100,\n      81,\n      1\n    ]\n  ],\n"
        "  \"matchId\": \"BR1_123\",\n"
        "  \"platformId\": \"BR1\",\n"
        "  \"puuid\": \"\",\n"
        "  \"recordedAtMs\": 1700000000000,\n"
        "  \"tagLine\": \"BR1\",\n"
        "  \"version\": 1,\n"
        "  \"videoFile\": \"yonu_1.mp4\"\n"
        "}";
    EXPECT_EQ(text, expected);
    EXPECT_NE(log_text().find("[Store] sidecar written " + path), std::string::npos);

    // Null events, empty keys, game id 0.
    path = store.write_sidecar((rec / "yonu_2.mp4").string(), 0, "BR1", "", "", "", "", 1, 2, nullptr, json::array(),
                               json::array(), json::object());
    json doc = json::parse(std::ifstream(path));
    EXPECT_EQ(doc["events"], json::array());
    EXPECT_EQ(doc["matchId"], "");
    EXPECT_FALSE(doc.contains("inputKeys"));
    EXPECT_FALSE(doc.contains("inputKeyDefs"));
    EXPECT_FALSE(doc.contains("audioTracks"));

    EXPECT_EQ(store.write_sidecar((root / "no" / "such" / "v.mp4").string(), 1, "", "", "", "", "", 0, 0, nullptr,
                                  nullptr, nullptr, nullptr),
              "");
}

TEST_F(RecordingStoreTest, LookupsPreferTheLongestThenTheNewest) {
    video(rec / "long.mp4", 1, {{"gameId", 987}, {"platformId", "NA1"}, {"durationMs", 1800000}, {"recordedAtMs", 10}});
    video(rec / "short.mp4", 1, {{"gameId", 987}, {"platformId", "NA1"}, {"durationMs", 300000}, {"recordedAtMs", 20}});
    video(rec / "eq_old.mp4", 1, {{"gameId", 55}, {"durationMs", 100}, {"recordedAtMs", 1}});
    video(rec / "eq_new.mp4", 1, {{"gameId", 55}, {"durationMs", 100}, {"recordedAtMs", 2}});
    video(rec / "named.mp4", 1, {{"matchId", "xyz"}, {"recordedAtMs", 3}});
    video(rec / "clips" / "clip.webm", 1, {{"gameId", 987}, {"durationMs", 9999999}, {"recordedAtMs", 30}});
    RecordingStore store(rec.string());

    auto name = [](LocalRecording const& r) { return fs::path(r.path).filename().string(); };
    EXPECT_EQ(name(store.find_by_match_id("BR1_987")), "long.mp4");
    EXPECT_EQ(name(store.find_match_by_game_id(987)), "long.mp4");
    EXPECT_EQ(name(store.find_by_match_id("BR1_55")), "eq_new.mp4");
    EXPECT_EQ(name(store.find_by_match_id("xyz")), "named.mp4");
    EXPECT_EQ(store.find_by_match_id("abc").path, "");
    EXPECT_EQ(store.find_by_match_id("BR1_x").path, "");
    EXPECT_EQ(store.find_match_by_game_id(0).path, "");
}

TEST_F(RecordingStoreTest, DeleteByGameIdRemovesTheNewestPartWithItsCompanions) {
    video(rec / "old.mp4", 1, ours("old.mp4", {{"gameId", 7}, {"recordedAtMs", 1}}));
    video(rec / "new.mp4", 1, ours("new.mp4", {{"gameId", 7}, {"recordedAtMs", 2}}));
    put(rec / "new.jpg", "jpg");
    put(rec / "new_tmp" / "f", "x");
    video(rec / "clips" / "c.webm", 1, ours("c.webm", {{"gameId", 7}, {"recordedAtMs", 3}}));
    // The user's video beside a JSON that happens to hold the game id.
    video(rec / "holiday.mp4", 1, {{"gameId", 7}, {"recordedAtMs", 9}});
    RecordingStore store(rec.string());

    EXPECT_FALSE(store.delete_by_game_id(0));
    EXPECT_TRUE(store.delete_by_game_id(7));
    EXPECT_FALSE(fs::exists(rec / "new.mp4"));
    EXPECT_FALSE(fs::exists(rec / "new.json"));
    EXPECT_FALSE(fs::exists(rec / "new.jpg"));
    EXPECT_FALSE(fs::exists(rec / "new_tmp"));
    EXPECT_TRUE(fs::exists(rec / "old.mp4"));
    EXPECT_TRUE(store.delete_by_game_id(7));
    EXPECT_FALSE(store.delete_by_game_id(7));
    EXPECT_TRUE(fs::exists(rec / "clips" / "c.webm"));
    EXPECT_TRUE(fs::exists(rec / "holiday.mp4"));
    EXPECT_TRUE(fs::exists(rec / "holiday.json"));
    EXPECT_NE(log_text().find("[Store] deleted match " + (rec / "new.mp4").string()), std::string::npos);

    // A video that is already gone was not removed by the deletion.
    LocalRecording vanished;
    vanished.path = (rec / "gone.mp4").string();
    EXPECT_FALSE(remove_recording_files(vanished));
}

// ---------------------------------------------------------------------------
// Storage quota

class RecordingQuotaTest : public RecordingStoreTest {
protected:
    // Three recordings and a clip of 100 bytes each (no sidecar, named as the
    // program names them), oldest first.
    void SetUp() override {
        RecordingStoreTest::SetUp();
        for (auto [name, t] : {std::pair{kR1, 1000}, {kR2, 2000}, {kR3, 3000}}) {
            video(rec / name, 100);
            set_mtime_ms(rec / name, t);
        }
        video(rec / "clips" / kC4, 100);
        set_mtime_ms(rec / "clips" / kC4, 4000);
    }
    static constexpr char const* kR1 = "yonu_20251201_203000.mp4";
    static constexpr char const* kR2 = "yonu_20251201_203000_2.mp4";
    static constexpr char const* kR3 = "yonu_20251202_091500.mp4";
    static constexpr char const* kC4 = "clip_4242_15000.webm";
    bool has(std::string const& name) { return fs::exists(rec / name) || fs::exists(rec / "clips" / name); }
};

TEST_F(RecordingQuotaTest, DeletesOldestFirstUntilTheLibraryFits) {
    RecordingStore store(rec.string());
    EXPECT_EQ(store.enforce_quota(-1, ""), 0);
    EXPECT_EQ(store.enforce_quota(400, ""), 0);  // exactly at the limit
    EXPECT_EQ(store.enforce_quota(250, ""), 2);
    EXPECT_FALSE(has(kR1));
    EXPECT_FALSE(has(kR2));
    EXPECT_TRUE(has(kR3));
    EXPECT_NE(log_text().find("[Store] enforce_quota removed " + (rec / kR1).string()), std::string::npos);
    EXPECT_EQ(store.enforce_quota(0, ""), 2);
    EXPECT_TRUE(store.list().empty());
}

TEST(RecordingFileNames, OnlyTheNamesThisProgramGivesAreOurs) {
    struct Case {
        char const* name;
        bool match, clip;
    } const cases[] = {
        {"yonu_20251214_203015.mp4", true, false},
        {"yonu_20251214_203015_2.mp4", true, false},
        {"yonu_20251214_203015_merged.mp4", true, false},
        {"yonu_20251214_203015_12_merged.mp4", true, false},
        {"clip_4242_15000.webm", false, true},
        {"clip_-1_0.webm", false, true},
        {"montage_4242_1765000000000.webm", false, true},
        {"clip_4242_15000.recut.mp4", false, true},
        // The next free name a cut takes when its own was taken.
        {"clip_4242_15000_2.webm", false, true},
        {"montage_1_2_3.webm", false, true},
        // The user's own names, close to ours.
        {"yonu_vacation.mp4", false, false},
        {"yonu_2025121_203015.mp4", false, false},
        {"yonu_20251214_203015.webm", false, false},
        {"yonu_20251214_203015_.mp4", false, false},
        {"yonu_20251214_203015 (1).mp4", false, false},
        {"clip_goal.mp4", false, false},
        {"clip_goal.webm", false, false},
        {"clip_4242_15000.mp4", false, false},
        {"clip_4242.webm", false, false},
        {"montage_family.mp4", false, false},
        {"clip_4242_15000_.webm", false, false},
        {"clip_1_2_3_4.webm", false, false},
        {"clip_4242_15000_x.webm", false, false},
        {"Clip_4242_15000.webm", false, false},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(match_file_name_is_ours(c.name), c.match) << c.name;
        EXPECT_EQ(clip_file_name_is_ours(c.name), c.clip) << c.name;
    }
    EXPECT_TRUE(sidecar_is_ours(R"({"version":1,"videoFile":"Minha jogada.webm"})", "Minha jogada.webm"));
    EXPECT_FALSE(sidecar_is_ours(R"({"version":1,"videoFile":"other.webm"})", "Minha jogada.webm"));
    EXPECT_FALSE(sidecar_is_ours(R"({"videoFile":"trip.mp4"})", "trip.mp4"));
    EXPECT_FALSE(sidecar_is_ours(R"({"place":"beach"})", "trip.mp4"));
    EXPECT_FALSE(sidecar_is_ours(R"([1])", "trip.mp4"));
    EXPECT_FALSE(sidecar_is_ours("{broken", "trip.mp4"));
}

// A recordings folder shared with the user's own videos, some named like
// ours and some beside JSON of their own: only what the program wrote counts
// and goes, wherever it sits among them.
TEST_F(RecordingQuotaTest, TheUsersOwnVideosNeitherCountNorGo) {
    std::vector<fs::path> const users = {rec / "holidays.mp4",
                                         rec / "trip.mp4",
                                         rec / "trip.json",
                                         rec / "yonu_vacation.mp4",
                                         rec / "montage_family.mp4",
                                         rec / "clip_4242_15000.webm",
                                         rec / "clips" / "clip_goal.mp4",
                                         rec / "clips" / "mine.webm",
                                         rec / "clips" / "montage_family.mp4",
                                         rec / "clips" / "with_id.webm",
                                         rec / "clips" / "with_id.json"};
    video(rec / "holidays.mp4", 5000);
    set_mtime_ms(rec / "holidays.mp4", 10);
    video(rec / "trip.mp4", 5000, {{"place", "beach"}});
    set_mtime_ms(rec / "trip.mp4", 11);
    for (auto const& name : {"yonu_vacation.mp4", "montage_family.mp4", "clip_4242_15000.webm"}) video(rec / name, 50);
    for (auto const& name : {"clip_goal.mp4", "mine.webm", "montage_family.mp4"}) video(rec / "clips" / name, 50);
    video(rec / "clips" / "with_id.webm", 50, {{"gameId", 4242}, {"kind", "clip"}, {"recordedAtMs", 5}});

    // Ours besides the fixture's: a clip the player named, with its sidecar,
    // and a montage with its thumbnail.
    fs::path const named = rec / "clips" / "Minha jogada.webm";
    video(named, 100, ours(named, {{"kind", "clip"}, {"recordedAtMs", 5000}}));
    video(rec / "clips" / "montage_4242_1765000000000.webm", 100);
    put(rec / "clips" / "montage_4242_1765000000000.jpg", "jpg");
    set_mtime_ms(rec / "clips" / "montage_4242_1765000000000.webm", 6000);

    RecordingStore store(rec.string());
    for (auto const& e : store.list())
        EXPECT_EQ(store.written_by_us(e), std::find(users.begin(), users.end(), fs::path(e.path)) == users.end())
            << e.path;
    // About 600 bytes of ours: the user's 10 kB do not push the oldest out.
    EXPECT_EQ(store.enforce_quota(700, ""), 0);
    EXPECT_EQ(store.enforce_quota(500, ""), 2);
    EXPECT_FALSE(has(kR1));
    EXPECT_EQ(store.enforce_quota(0, ""), 4);
    EXPECT_FALSE(fs::exists(named));
    EXPECT_FALSE(fs::exists(rec / "clips" / "montage_4242_1765000000000.jpg"));
    for (auto const& p : users) EXPECT_TRUE(fs::exists(p)) << p;

    // Neither deletion by game nor by clip path takes them either.
    EXPECT_FALSE(store.delete_by_game_id(4242));
    EXPECT_FALSE(store.delete_clip((rec / "clips" / "with_id.webm").string()));
    EXPECT_FALSE(store.delete_clip((rec / "clips" / "clip_goal.mp4").string()));
    for (auto const& p : users) EXPECT_TRUE(fs::exists(p)) << p;
}

TEST_F(RecordingQuotaTest, ProtectedPathsSurviveExactlyAsWritten) {
    RecordingStore store(rec.string());
    std::string r1 = (rec / kR1).string();
    std::set<std::string> queued = {r1, (rec / "clips" / kC4).string()};
    EXPECT_EQ(store.enforce_quota(0, queued), 2);
    EXPECT_TRUE(has(kR1));
    EXPECT_TRUE(has(kC4));
    EXPECT_FALSE(has(kR2));

    // Another spelling of the path protects nothing.
    std::string upper = r1;
    upper.replace(upper.size() - 3, 3, "MP4");
    EXPECT_EQ(store.enforce_quota(0, std::set<std::string>{upper, "//" + r1}), 2);
    EXPECT_FALSE(has(kR1));
}

// A scratch folder that is a link to the user's own folder is not the
// program's: nothing there is counted, and neither the quota nor clearing
// the library (the quota at 0) deletes anything there, however old.
TEST_F(RecordingQuotaTest, AScratchFolderThatIsALinkIsNeitherCountedNorCleared) {
    auto clock = std::make_shared<yonu::test::FastClock>();
    std::int64_t const now =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock->system_now().time_since_epoch()).count();
    fs::path const videos = root / "Videos";
    for (char const* name : {"wedding.mp4", "thesis.odt", "sub/taxes-2025.pdf"}) {
        put(videos / name, std::string(5000, 'u'));
        set_mtime_ms(videos / name, now - 30 * 86400000LL);
    }
    fs::create_directory_symlink(videos, rec / "clips" / "_tmp");
    RecordingStore store(rec.string(), clock);

    EXPECT_EQ(store.tmp_dir(), "");
    EXPECT_EQ(dir_size_bytes((rec / "clips" / "_tmp").string()), 0);
    EXPECT_EQ(store.storage_usage_bytes(), 400);
    EXPECT_EQ(store.enforce_quota(400, std::string()), 0);
    EXPECT_TRUE(has(kR1));
    EXPECT_EQ(store.enforce_quota(0, std::string()), 4);
    EXPECT_FALSE(has(kR3));
    for (char const* name : {"wedding.mp4", "thesis.odt", "sub/taxes-2025.pdf"})
        EXPECT_EQ(fs::file_size(videos / name), 5000u) << name;
    EXPECT_EQ(log_text().find("stale tmp"), std::string::npos) << log_text();
    EXPECT_TRUE(fs::is_symlink(rec / "clips" / "_tmp"));
}

// What a refused merge and a killed cut leave goes once nothing can still
// be writing it; the user's files with like names stay.
TEST_F(RecordingStoreTest, LeftoversOfUnfinishedStepsGoAndNothingElse) {
    auto clock = std::make_shared<yonu::test::FastClock>();
    std::int64_t const now =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock->system_now().time_since_epoch()).count();
    fs::path const clips = rec / "clips";
    std::vector<fs::path> const gone = {rec / "_merge_5.log", rec / "_merge_5.txt", clips / "clip_5_100.webm.part",
                                        clips / "Minha jogada.part.jpg"};
    std::vector<fs::path> const kept = {rec / "_merge_x.log",      rec / "notes.log",      rec / "_merge_.log",
                                        rec / "_merge_7.mp4",      clips / "a.part",       clips / "b.webm",
                                        rec / "fresh" / "ignored", clips / "new.webm.part"};
    for (auto const& p : gone) put(p, "x");
    for (auto const& p : kept) put(p, "x");
    for (auto const& p : gone) set_mtime_ms(p, now - 2 * std::int64_t{3600000});
    for (auto const& p : kept) set_mtime_ms(p, now - 2 * std::int64_t{3600000});
    set_mtime_ms(clips / "new.webm.part", now - 60000);  // a cut still writing it
    put(root / "elsewhere.log", "mine");
    set_mtime_ms(root / "elsewhere.log", now - 2 * std::int64_t{3600000});
    fs::create_symlink(root / "elsewhere.log", rec / "_merge_6.log");

    RecordingStore store(rec.string(), clock);
    EXPECT_EQ(store.remove_leftovers(), 4);
    for (auto const& p : gone) EXPECT_FALSE(fs::exists(p)) << p;
    for (auto const& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
    EXPECT_TRUE(fs::is_symlink(rec / "_merge_6.log"));
    EXPECT_TRUE(fs::exists(root / "elsewhere.log"));
}

// The matches and clips recorded in the default folder while the user's
// folder was away stay in the library once it is back: listed, counted,
// found by their match and removed by the quota like the rest. The same
// folder reached through a link is one folder, listed once.
TEST_F(RecordingStoreTest, TheStandInFoldersRecordingsStayInTheLibrary) {
    fs::path const stand_in = root / "default";
    fs::path const mine = rec / "yonu_20260101_100000.mp4";
    fs::path const away = stand_in / "yonu_20260101_110000.mp4";
    fs::path const away_clip = stand_in / "clips" / "clip_77_5000.webm";
    video(mine, 100, ours(mine, {{"gameId", 76}, {"recordedAtMs", 1000}}));
    video(away, 200, ours(away, {{"gameId", 77}, {"durationMs", 9000}, {"recordedAtMs", 2000}}));
    video(away_clip, 30, ours(away_clip, {{"recordedAtMs", 3000}}));

    RecordingStore store(rec.string());
    std::int64_t const alone = store.storage_usage_bytes();
    store.set_stand_in_dir(stand_in.string());
    std::vector<std::string> paths;
    for (auto const& e : store.list()) paths.push_back(e.path);
    EXPECT_EQ(paths, (std::vector<std::string>{away_clip.string(), away.string(), mine.string()}));
    EXPECT_EQ(store.list_clips().size(), 1u);
    EXPECT_GT(store.storage_usage_bytes(), alone + 230);
    EXPECT_EQ(store.find_by_match_id("BR1_77").path, away.string());
    EXPECT_EQ(store.find_match_by_game_id(77).path, away.string());
    EXPECT_EQ(store.enforce_quota(0, std::set<std::string>{mine.string()}), 2);
    EXPECT_FALSE(fs::exists(away));
    EXPECT_FALSE(fs::exists(away_clip));

    fs::create_directory_symlink(rec, root / "to_rec");
    store.set_stand_in_dir((root / "to_rec").string());
    EXPECT_EQ(store.list().size(), 1u);
}

TEST_F(RecordingQuotaTest, StaleScratchFilesGoOnlyAfterADayAndOnlyWhenStillOver) {
    auto clock = std::make_shared<yonu::test::FastClock>();
    RecordingStore store(rec.string(), clock);
    std::int64_t now =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock->system_now().time_since_epoch()).count();
    fs::path tmp = rec / "clips" / "_tmp";
    video(tmp / "day.bin", 10);
    set_mtime_ms(tmp / "day.bin", now - 86400000);
    video(tmp / "older.bin", 10);
    set_mtime_ms(tmp / "older.bin", now - 86400001);
    fs::create_directories(tmp / "sub");
    set_mtime_ms(tmp / "sub", now - 10 * 86400000LL);
    std::string r3 = (rec / kR3).string();

    // Under the limit: the scratch folder is not looked at.
    EXPECT_EQ(store.enforce_quota(1000, r3), 0);
    EXPECT_TRUE(fs::exists(tmp / "older.bin"));

    // Every recording protected: nothing is deleted, but day-old scratch goes.
    std::set<std::string> all;
    for (auto const& r : store.list()) all.insert(r.path);
    EXPECT_EQ(store.enforce_quota(0, all), 0);
    EXPECT_TRUE(fs::exists(tmp / "day.bin"));
    EXPECT_FALSE(fs::exists(tmp / "older.bin"));
    EXPECT_TRUE(fs::exists(tmp / "sub"));
    EXPECT_NE(log_text().find("[Store] enforce_quota removed stale tmp "), std::string::npos);
}

}  // namespace
