// The stream watchdog against the fake recorder, its pauses and check
// periods on the test clock.
#include "recording/recorder_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

using nlohmann::json;
using namespace yonu;
using std::chrono::milliseconds;
using yonu::test::RecorderFixture;

namespace {

class RecordingWatchdogTest : public RecorderFixture {
protected:
    struct Word {
        std::string text;
        milliseconds at;
    };
    void SetUp() override {
        RecorderFixture::SetUp();
        recorder->set_stream_callback([this](std::string const& w) {
            std::lock_guard<std::mutex> lock(m);
            words.push_back({w, clock->elapsed()});
        });
    }
    std::vector<std::string> texts() {
        std::lock_guard<std::mutex> lock(m);
        std::vector<std::string> out;
        for (auto const& w : words) out.push_back(w.text);
        return out;
    }
    bool has_prefix(std::vector<std::string> const& want) {
        auto got = texts();
        return got.size() >= want.size() && std::equal(want.begin(), want.end(), got.begin());
    }
    milliseconds time_of(std::string const& text, int nth = 0) {
        std::lock_guard<std::mutex> lock(m);
        for (auto const& w : words)
            if (w.text == text && nth-- == 0) return w.at;
        return milliseconds(-1);
    }
    static json status(std::int64_t bytes, std::int64_t frames, std::int64_t lost, int janela) {
        return json::array({{{"line",
                              {{"type", "stream_status"},
                               {"ativo", true},
                               {"bytes", bytes},
                               {"quadros", frames},
                               {"perdidos", lost},
                               {"hook", 0},
                               {"janela", janela}}}}});
    }

    std::mutex m;
    std::vector<Word> words;
};

TEST_F(RecordingWatchdogTest, WantedDuringARecordingRetriesWithGrowingPauses) {
    engine();
    recorder->recording = true;
    recorder->start_stream("https://whip.example/live", "tok", "jogo", 0);
    ASSERT_TRUE(eventually([&] { return clock->waits().size() >= 5; }));
    auto waits = clock->waits();
    std::vector<std::int64_t> pauses;
    for (std::size_t i = 0; i < 5; ++i) pauses.push_back(waits[i].length.count());
    EXPECT_EQ(pauses, (std::vector<std::int64_t>{2000, 5000, 10000, 15000, 15000}));
    EXPECT_EQ(texts(), (std::vector<std::string>{"ligando", "religando: gravando"}));

    recorder->recording = false;
    ASSERT_TRUE(eventually([&] { return has_prefix({"ligando", "religando: gravando", "no-ar"}); }));
    recorder->stop_stream();
    EXPECT_EQ(texts().back(), "parada");
    EXPECT_FALSE(recorder->stream_wanted);
    std::string cmds = received();
    EXPECT_NE(cmds.find("{\"bearer\":\"tok\",\"bitrate_kbps\":4500,\"captura\":\"jogo\",\"cmd\":\"stream_start\","
                        "\"whip_url\":\"https://whip.example/live\"}"),
              std::string::npos);
    EXPECT_NE(cmds.find("{\"cmd\":\"stream_stop\"}"), std::string::npos);
    EXPECT_TRUE(logged("[Yonu] Stream stopped"));
}

TEST_F(RecordingWatchdogTest, ChecksReportDroppedFramesAndAMissingPicture) {
    json seq = json::array();
    seq.push_back(status(100, 0, 0, 1920));
    seq.push_back(status(200, 94, 6, 1920));    // 6 of 100 dropped
    seq.push_back(status(300, 189, 11, 1920));  // 5 of 100 dropped
    for (int i = 0; i < 10; ++i) seq.push_back(status(400 + 100 * i, 189 + 60 * (i + 1), 11, 0));
    engine({{"replies", {{"stream_status", seq}}}});
    recorder->start_stream("https://whip.example/live", "tok", "jogo", 0);
    ASSERT_TRUE(eventually([&] {
        return has_prefix(
            {"ligando", "no-ar", "rede-ruim", "no-ar", "sem-imagem", "religando: a imagem parou de sair"});
    }));
    recorder->stop_stream();
    EXPECT_EQ(texts().back(), "parada");
    // The last picture was seen at the check that published the second "no-ar".
    auto blind = time_of("sem-imagem") - time_of("no-ar", 1);
    EXPECT_GT(blind, milliseconds(10000));
    EXPECT_LE(blind, milliseconds(14000));
    EXPECT_TRUE(logged("[Yonu] Stream caiu: a imagem parou de sair {"));
    // A stream_status line is not a reason to relaunch the engine.
    std::string launches = read(engine_dir / "launches.log");
    EXPECT_EQ(std::count(launches.begin(), launches.end(), '\n'), 1);
}

TEST_F(RecordingWatchdogTest, NewTargetOnAnotherAdapterRelaunchesTheEngine) {
    engine();
    recorder->start_stream("https://whip.example/a", "tok", "jogo", 0);
    ASSERT_TRUE(eventually([&] { return has_prefix({"ligando", "no-ar"}); }));
    recorder->start_stream("https://whip.example/a", "tok", "jogo", 0);  // same target: nothing
    recorder->start_stream("https://whip.example/b", "tok", "tela", 2);
    ASSERT_TRUE(eventually([&] { return has_prefix({"ligando", "no-ar", "ligando", "no-ar"}); }));
    recorder->stop_stream();
    std::string launches = read(engine_dir / "launches.log");
    auto second = json::parse(launches.substr(launches.find('\n') + 1));
    EXPECT_EQ(second["argv"], json::array({(engine_dir / "yonu-recorder").string(), "--adapter", "2"}));
    EXPECT_TRUE(logged("[Yonu] Stream: reabrindo o yonu-recorder no adaptador 2"));
    EXPECT_NE(received().find("\"captura\":\"tela\""), std::string::npos);
}

TEST_F(RecordingWatchdogTest, EngineThatCannotStartIsRetried) {
    recorder->start_stream("https://whip.example/a", "tok", "jogo", 0);
    ASSERT_TRUE(eventually([&] { return clock->waits().size() >= 2; }));
    recorder->stop_stream();
    EXPECT_EQ(texts(), (std::vector<std::string>{"ligando", "religando: o processo de vídeo não abriu", "parada"}));
}

TEST_F(RecordingWatchdogTest, StopWithoutAStreamStillTellsTheEngine) {
    engine();
    ASSERT_TRUE(recorder->initialize(""));
    recorder->stop_stream();
    EXPECT_EQ(texts(), (std::vector<std::string>{"parada"}));
    EXPECT_NE(received().find("{\"cmd\":\"stream_stop\"}"), std::string::npos);
}

TEST_F(RecordingWatchdogTest, StrayErrorDuringAStatusQueryReachesTheErrorCallback) {
    json with_error =
        json::array({{{"line", {{"type", "error"}, {"message", "stray"}}}},
                     {{"line", {{"type", "stream_status"}, {"ativo", true}, {"bytes", 5}, {"janela", 1}}}}});
    engine({{"replies", {{"stream_status", {with_error, status(10, 0, 0, 1)}}}}});
    std::mutex em;
    std::vector<std::string> errors;
    recorder->set_error_callback([&](std::string const& type, std::string const& msg, bool ended) {
        std::lock_guard<std::mutex> lock(em);
        // Nothing was recording: the error ends no recording.
        errors.push_back(type + ":" + msg + (ended ? ":ended" : ""));
    });
    recorder->start_stream("https://whip.example/a", "tok", "jogo", 0);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lock(em);
        return !errors.empty();
    }));
    recorder->stop_stream();
    EXPECT_EQ(errors.front(), "error:stray");
    EXPECT_TRUE(has_prefix({"ligando", "no-ar"}));
}

}  // namespace
