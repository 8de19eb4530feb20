// The split-match merge: the plan it hands FFmpeg and the merged sidecar
// (with a recording stand-in for FFmpeg), and one real concat of generated
// parts.
#include <gtest/gtest.h>

#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/recording/recording_store.h"
#include "desktop/util/debug_log.h"
#include "platform/child_process.h"
#include "recording/library_fixture.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace yonu;
using namespace yonu::recording_store_detail;

namespace {

class RecordingMergeTest : public yonu::testing::LibraryFixture {
protected:
    RecordingMergeTest() : LibraryFixture("yonu_merge_") {}
    // A part as the recorder and the library leave it: the video, its
    // thumbnail and a sidecar of ours naming the video.
    void part(std::string const& name, json doc) {
        if (!doc.contains("version")) doc["version"] = 1;
        doc["videoFile"] = name;
        put(rec / name, "video " + name);
        put(rec / (fs::path(name).stem().string() + ".jpg"), "thumb");
        put(sidecar_path_for((rec / name).string()), doc.dump(2));
    }
    // FFmpeg stand-in: remembers the jobs, writes the joined file when told to succeed.
    RecordingStore::MergeTools fake_tools(bool concat_ok) {
        RecordingStore::MergeTools t;
        t.run_ffmpeg = [this, concat_ok](std::string const&, std::vector<std::string> const& args,
                                         std::string const& log, std::uint32_t timeout) {
            ffmpeg_args = args;
            ffmpeg_timeout = timeout;
            std::ifstream lf(args.at(5), std::ios::binary);
            list_text.assign(std::istreambuf_iterator<char>(lf), {});
            put(log, "ffmpeg log");
            if (concat_ok) put(args.back(), "joined");
            return concat_ok;
        };
        t.extract_thumbnail = [this](std::string const&, std::string const&, std::string const& jpg, long long at) {
            thumb_at = at;
            put(jpg, "new thumb");
            return true;
        };
        // A part holds what its sidecar says, in one video and one audio
        // stream; the joined file holds their sum unless told otherwise.
        t.probe = [this](std::string const&, std::string const& video) {
            RecordingStore::MediaFacts f{true, 0, 1, 1};
            if (video.ends_with("_merged.mp4")) {
                if (joined_facts) return *joined_facts;
                f.durationMs = probed_parts_ms;
                return f;
            }
            f.durationMs = json::parse(std::ifstream(sidecar_path_for(video))).value("durationMs", 0);
            probed_parts_ms += f.durationMs;
            return f;
        };
        return t;
    }
    // Every file of the folder with its size and a hash of its bytes.
    std::map<std::string, std::string> folder_bytes() const {
        std::map<std::string, std::string> out;
        for (auto const& e : fs::directory_iterator(rec)) {
            std::ifstream f(e.path(), std::ios::binary);
            std::string const bytes((std::istreambuf_iterator<char>(f)), {});
            out[e.path().filename().string()] =
                std::to_string(bytes.size()) + ":" + std::to_string(std::hash<std::string>{}(bytes));
        }
        return out;
    }

    std::optional<RecordingStore::MediaFacts> joined_facts;
    std::int64_t probed_parts_ms = 0;

    std::vector<std::string> ffmpeg_args;
    std::uint32_t ffmpeg_timeout = 0;
    std::string list_text;
    long long thumb_at = -1;
};

TEST(RecordingMergeRules, ThumbnailTimeAndListLinesAndEventKeys) {
    EXPECT_EQ(merge_thumbnail_ms(40000), 8000);
    EXPECT_EQ(merge_thumbnail_ms(300000), 45000);
    EXPECT_EQ(merge_thumbnail_ms(1020000), 90000);
    EXPECT_EQ(concat_list_line("it's.mp4"), "file 'it'\\''s.mp4'\n");
    EXPECT_EQ(merge_event_key({{"eventName", "Kill"}, {"eventTime", 61.5}}), "Kill@61.500000");
    EXPECT_EQ(merge_event_key({{"EventName", "A"}, {"eventName", "B"}, {"EventTime", 2}}), "A@2.000000");
    // Keys of another type count as absent.
    EXPECT_EQ(merge_event_key({{"eventName", 5}, {"eventTime", "x"}}), "@0.000000");
}

TEST_F(RecordingMergeTest, ThreePartsBecomeOneWithOffsets) {
    const std::int64_t min = 60000;
    part("yonu_a.mp4", {{"version", 1},
                        {"gameId", 42},
                        {"platformId", "BR1"},
                        {"championName", "Ahri"},
                        {"recordedAtMs", 1000},
                        {"durationMs", 10 * min},
                        {"thumbFile", "yonu_a.jpg"},
                        {"inputKeyDefs", {{"q", 1}}},
                        {"events", {{{"eventName", "GameStart"}, {"eventTime", 0.0}, {"videoOffsetMs", 0}}}},
                        {"inputKeys", {{100, 81, 1}, {200, 87}, {"x", 1, 2}, {300, 1, 2, 3, 4}}}});
    part("yonu_b.mp4", {{"gameId", 42},
                        {"championName", "Other"},
                        {"recordedAtMs", 2000},
                        {"durationMs", 5 * min},
                        {"events", {{{"eventName", "GameStart"}, {"eventTime", 0.0}, {"videoOffsetMs", 0}}}}});
    part("it's.mp4", {{"gameId", 42},
                      {"recordedAtMs", 3000},
                      {"durationMs", 2 * min},
                      {"events", {{{"eventName", "Kill"}, {"eventTime", 930.0}, {"videoOffsetMs", 5000}}}},
                      {"inputKeys", {{50, 2, 3}}}});
    put(rec / "other.mp4", "x");
    put(rec / "other.json", json{{"gameId", 43}, {"durationMs", 5}}.dump());
    // The user's own video beside a JSON that happens to name the game: not
    // a part of ours, neither joined nor deleted.
    put(rec / "holiday.mp4", "x");
    put(rec / "holiday.json", json{{"gameId", 42}, {"durationMs", 5000}, {"recordedAtMs", 2500}}.dump());

    RecordingStore store(rec.string());
    store.set_merge_tools(fake_tools(true));
    std::string out = store.merge_split_match(42, "/usr/bin/ffmpeg");
    ASSERT_EQ(out, (rec / "yonu_a.mp4").string());

    EXPECT_EQ(list_text, "file 'yonu_a.mp4'\nfile 'yonu_b.mp4'\nfile 'it'\\''s.mp4'\n");
    std::vector<std::string> want_args = {
        "-f", "concat", "-safe",     "0",          "-i", (rec / "_merge_42.txt").string(),
        "-c", "copy",   "-movflags", "+faststart", "-y", (rec / "yonu_a_merged.mp4").string()};
    EXPECT_EQ(ffmpeg_args, want_args);
    EXPECT_EQ(ffmpeg_timeout, 900000u);
    EXPECT_EQ(thumb_at, 90000);

    json doc = json::parse(std::ifstream(rec / "yonu_a.json"));
    EXPECT_EQ(doc["durationMs"], 17 * min);
    EXPECT_EQ(doc["recordedAtMs"], 3000);
    EXPECT_EQ(doc["merged"], true);
    EXPECT_EQ(doc["championName"], "Ahri");
    EXPECT_EQ(doc["inputKeyDefs"], json({{"q", 1}}));
    EXPECT_EQ(doc["videoFile"], "yonu_a.mp4");
    EXPECT_EQ(doc["thumbFile"], "yonu_a.jpg");
    ASSERT_EQ(doc["mergedParts"].size(), 3u);
    EXPECT_EQ(doc["mergedParts"][0]["videoOffsetMs"], 0);
    EXPECT_EQ(doc["mergedParts"][1]["videoOffsetMs"], 10 * min);
    EXPECT_EQ(doc["mergedParts"][2]["videoOffsetMs"], 15 * min);
    EXPECT_EQ(doc["mergedParts"][2]["videoFile"], "it's.mp4");
    ASSERT_EQ(doc["events"].size(), 2u);  // the second GameStart is the same event
    EXPECT_EQ(doc["events"][1]["videoOffsetMs"], 15 * min + 5000);
    EXPECT_EQ(doc["inputKeys"], json({{100, 81, 1}, {300, 1, 2, 3}, {15 * min + 50, 2, 3}}));

    EXPECT_FALSE(fs::exists(rec / "yonu_b.mp4"));
    EXPECT_FALSE(fs::exists(rec / "yonu_b.jpg"));
    EXPECT_FALSE(fs::exists(rec / "it's.mp4"));
    EXPECT_FALSE(fs::exists(rec / "_merge_42.txt"));
    EXPECT_FALSE(fs::exists(rec / "_merge_42.log"));
    EXPECT_FALSE(fs::exists(rec / "yonu_a_merged.mp4"));
    EXPECT_TRUE(fs::exists(rec / "other.mp4"));
    EXPECT_TRUE(fs::exists(rec / "holiday.mp4"));
    EXPECT_TRUE(fs::exists(rec / "holiday.json"));
    EXPECT_NE(log_text().find("[Store] merged game 42 into " + out + " (1020s)"), std::string::npos);
}

TEST_F(RecordingMergeTest, NothingToMergeTouchesNothing) {
    RecordingStore store(rec.string());
    store.set_merge_tools(fake_tools(true));
    part("one.mp4", {{"gameId", 9}, {"durationMs", 1000}, {"recordedAtMs", 1}});
    EXPECT_EQ(store.merge_split_match(9, "ffmpeg"), "");
    part("zero.mp4", {{"gameId", 9}, {"durationMs", 0}, {"recordedAtMs", 2}});
    put(rec / "bad.mp4", "x");
    put(rec / "bad.json", "{broken");
    EXPECT_EQ(store.merge_split_match(9, "ffmpeg"), "");
    EXPECT_EQ(store.merge_split_match(0, "ffmpeg"), "");
    EXPECT_EQ(store.merge_split_match(9, ""), "");
    EXPECT_TRUE(ffmpeg_args.empty());
    EXPECT_EQ(log_text().find("[Store] merg"), std::string::npos);
}

TEST_F(RecordingMergeTest, FailedConcatKeepsThePartsAndItsLog) {
    part("p1.mp4", {{"gameId", 5}, {"durationMs", 1000}, {"recordedAtMs", 7}});
    part("p0.mp4", {{"gameId", 5}, {"durationMs", 1000}, {"recordedAtMs", 7}});
    RecordingStore store(rec.string());
    store.set_merge_tools(fake_tools(false));
    EXPECT_EQ(store.merge_split_match(5, "ffmpeg"), "");
    EXPECT_EQ(list_text, "file 'p0.mp4'\nfile 'p1.mp4'\n");  // equal times: by path
    EXPECT_TRUE(fs::exists(rec / "p0.mp4"));
    EXPECT_TRUE(fs::exists(rec / "p1.json"));
    EXPECT_TRUE(fs::exists(rec / "_merge_5.log"));
    EXPECT_FALSE(fs::exists(rec / "_merge_5.txt"));
    EXPECT_NE(log_text().find("[Store] merge failed for game 5 (see " + (rec / "_merge_5.log").string() + ")"),
              std::string::npos);
}

// FFmpeg ends well on joins that lost part of a part or one of its streams:
// the joined file is probed, and nothing of the parts goes unless it holds
// their summed duration and their streams.
TEST_F(RecordingMergeTest, AJoinThatLostTimeOrAStreamKeepsEveryPartByteForByte) {
    struct Case {
        char const* what;
        RecordingStore::MediaFacts joined;
        char const* logged;
    } const cases[] = {
        {"short", {true, 30000, 1, 1}, "the joined video holds 30000 ms of 92000"},
        {"no sound", {true, 92000, 1, 0}, "the joined video has 1 video and 0 audio streams, the parts 1 and 1"},
        {"unreadable", {false, 0, 0, 0}, "the joined video could not be probed"},
    };
    for (auto const& c : cases) {
        fs::remove_all(rec);
        fs::create_directories(rec);
        part("yonu_a.mp4", {{"gameId", 8}, {"durationMs", 60000}, {"recordedAtMs", 1}});
        part("yonu_b.mp4", {{"gameId", 8}, {"durationMs", 32000}, {"recordedAtMs", 2}});
        auto const before = folder_bytes();
        RecordingStore store(rec.string());
        store.set_merge_tools(fake_tools(true));
        joined_facts = c.joined;
        EXPECT_EQ(store.merge_split_match(8, "ffmpeg"), "") << c.what;
        auto after = folder_bytes();
        after.erase("_merge_8.log");  // FFmpeg's account of the join stays for the reader
        EXPECT_EQ(after, before) << c.what;
        EXPECT_NE(log_text().find("[Store] merge of game 8 refused, parts kept: " + std::string(c.logged)),
                  std::string::npos)
            << c.what << "\n"
            << log_text();
    }
    // Within a second of the sum the join is whole.
    fs::remove_all(rec);
    fs::create_directories(rec);
    part("yonu_a.mp4", {{"gameId", 8}, {"durationMs", 60000}, {"recordedAtMs", 1}});
    part("yonu_b.mp4", {{"gameId", 8}, {"durationMs", 32000}, {"recordedAtMs", 2}});
    RecordingStore store(rec.string());
    store.set_merge_tools(fake_tools(true));
    joined_facts = RecordingStore::MediaFacts{true, 92900, 1, 1};
    EXPECT_EQ(store.merge_split_match(8, "ffmpeg"), (rec / "yonu_a.mp4").string());
    EXPECT_FALSE(fs::exists(rec / "yonu_b.mp4"));
    EXPECT_FALSE(fs::exists(rec / "yonu_a_merged.json"));
    EXPECT_EQ(json::parse(std::ifstream(rec / "yonu_a.json"))["videoFile"], "yonu_a.mp4");
}

TEST(RecordingMergeRules, ProbeAnswersBecomeFacts) {
    auto const f =
        parse_probe_json(R"({"streams":[{"codec_type":"video"},{"codec_type":"audio"},{"codec_type":"audio"}],)"
                         R"("format":{"duration":"92.040000"}})");
    EXPECT_TRUE(f.ok);
    EXPECT_EQ(f.durationMs, 92040);
    EXPECT_EQ(f.videoStreams, 1);
    EXPECT_EQ(f.audioStreams, 2);
    EXPECT_FALSE(parse_probe_json(R"({"streams":[],"format":{}})").ok);
    EXPECT_FALSE(parse_probe_json(R"({"format":{"duration":"N/A"}})").ok);
    EXPECT_FALSE(parse_probe_json("not json").ok);
}

bool run_ffmpeg(std::vector<std::string> argv) {
    platform::ChildProcess p;
    platform::SpawnOptions o;
    o.argv = std::move(argv);
    o.stdin_mode = platform::StreamMode::Null;
    return p.start(o) && p.wait() == 0;
}

// A part as the recording engine writes it: H.264 (and AAC unless told
// otherwise) in fragmented MP4, two seconds of one colour.
bool make_part(std::string const& ffmpeg, fs::path const& path, char const* colour, bool with_sound) {
    std::vector<std::string> argv = {ffmpeg,
                                     "-v",
                                     "error",
                                     "-f",
                                     "lavfi",
                                     "-i",
                                     std::string("color=c=") + colour + ":size=160x120:rate=10:duration=2"};
    if (with_sound) argv.insert(argv.end(), {"-f", "lavfi", "-i", "sine=frequency=440:duration=2", "-c:a", "aac"});
    argv.insert(argv.end(), {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-g", "10", "-movflags",
                             "frag_keyframe+empty_moov+default_base_moof", "-y", path.string()});
    return run_ffmpeg(argv);
}

// Real FFmpeg: two parts as the recording engine writes them (H.264 and AAC
// in fragmented MP4), each a colour of its own, are joined without
// re-encoding into one file that plays both, one after the other.
TEST_F(RecordingMergeTest, RealFfmpegJoinsGeneratedParts) {
    std::string ffmpeg = std::string(YONU_BIN_DIR) + "/ffmpeg";
    if (!fs::exists(ffmpeg)) GTEST_SKIP() << "no ffmpeg beside the programs";
    struct Part {
        char const* name;
        char const* colour;
        int recorded_at;
    };
    for (auto const& p : {Part{"yonu_1.mp4", "red", 1000}, Part{"yonu_2.mp4", "blue", 4000}}) {
        ASSERT_TRUE(make_part(ffmpeg, rec / p.name, p.colour, true));
        put(rec / (fs::path(p.name).stem().string() + ".json"), json{{"version", 1},
                                                                     {"videoFile", p.name},
                                                                     {"gameId", 77},
                                                                     {"durationMs", 2000},
                                                                     {"recordedAtMs", p.recorded_at}}
                                                                    .dump());
    }
    RecordingStore store(rec.string());
    std::string out = store.merge_split_match(77, ffmpeg);
    ASSERT_EQ(out, (rec / "yonu_1.mp4").string());
    EXPECT_FALSE(fs::exists(rec / "yonu_2.mp4"));
    auto entries = store.list();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].durationMs, 4000);

    // Every frame at 10 per second by its timestamp, averaged to one pixel:
    // about 4 s of picture, part 1's colour, then part 2's. Each part's
    // audio ends a little after its picture, so part 1's last frame may
    // show a moment longer.
    std::string const pixels = (root / "pixels.rgb").string();
    ASSERT_TRUE(run_ffmpeg({ffmpeg, "-v", "error", "-i", out, "-an", "-vf", "fps=10,scale=1:1", "-f", "rawvideo",
                            "-pix_fmt", "rgb24", "-y", pixels}));
    std::ifstream in(pixels, std::ios::binary);
    std::string const rgb((std::istreambuf_iterator<char>(in)), {});
    ASSERT_EQ(rgb.size() % 3, 0u);
    std::string colours;
    for (std::size_t i = 0; i < rgb.size() / 3; ++i) {
        auto const r = static_cast<unsigned char>(rgb[3 * i]);
        auto const b = static_cast<unsigned char>(rgb[3 * i + 2]);
        colours += r > 150 && b < 100 ? 'R' : b > 150 && r < 100 ? 'B' : '?';
    }
    EXPECT_TRUE(std::regex_match(colours, std::regex("R{19,25}[?]?B{18,21}"))) << colours;
}

// Real FFmpeg: a part the fallback recorded without sound beside one with
// sound, and a part cut short mid-fragment whose sidecar still claims its
// whole length. FFmpeg would end well on either join; every part stays.
TEST_F(RecordingMergeTest, RealFfmpegKeepsPartsOfAJoinThatWouldLoseSoundOrTime) {
    std::string ffmpeg = std::string(YONU_BIN_DIR) + "/ffmpeg";
    if (!fs::exists(ffmpeg)) GTEST_SKIP() << "no ffmpeg beside the programs";
    auto sidecar = [&](char const* name, int recorded_at) {
        put(rec / (fs::path(name).stem().string() + ".json"), json{{"version", 1},
                                                                   {"videoFile", name},
                                                                   {"gameId", 78},
                                                                   {"durationMs", 2000},
                                                                   {"recordedAtMs", recorded_at}}
                                                                  .dump());
    };
    ASSERT_TRUE(make_part(ffmpeg, rec / "yonu_1.mp4", "red", true));
    ASSERT_TRUE(make_part(ffmpeg, rec / "yonu_2.mp4", "blue", false));
    sidecar("yonu_1.mp4", 1000);
    sidecar("yonu_2.mp4", 4000);
    auto const mixed = folder_bytes();
    RecordingStore store(rec.string());
    EXPECT_EQ(store.merge_split_match(78, ffmpeg), "");
    EXPECT_EQ(folder_bytes(), mixed);
    EXPECT_NE(log_text().find("[Store] merge of game 78 skipped: parts have different streams"), std::string::npos)
        << log_text();

    // The second part with sound, but cut short inside its first fragment:
    // FFmpeg reports the join as a success holding about half the time.
    ASSERT_TRUE(make_part(ffmpeg, rec / "yonu_2.mp4", "blue", true));
    fs::resize_file(rec / "yonu_2.mp4", 1500);
    auto before = folder_bytes();
    EXPECT_EQ(store.merge_split_match(78, ffmpeg), "");
    auto after = folder_bytes();
    after.erase("_merge_78.log");
    EXPECT_EQ(after, before);
    EXPECT_NE(log_text().find("[Store] merge of game 78 refused, parts kept: the joined video holds "),
              std::string::npos)
        << log_text();
}

}  // namespace
