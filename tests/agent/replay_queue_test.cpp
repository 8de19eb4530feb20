// Recording ranges of the replay: the fake game writes the video into the
// folder named, the fake service takes the upload and the states.
#include "desktop/agent/replay_queue.h"

#include <clocale>

#include "replay_fixture.h"

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

class ReplayQueue : public yonu::testing::ReplayFixture {
protected:
    void SetUp() override {
        ReplayFixture::SetUp();
        game_.replay().load(600.0);
        game_.replay().set_playback(42.0, true);
    }
    void record(std::string const& id, double inicio, double fim, std::string const& foco = "") {
        yonu::enfileirar_replay(agent_, {id, inicio, fim, foco, 55.0}, clock_);
        ASSERT_TRUE(yonu::esperar_fila_de_replays(std::chrono::seconds(60)));
    }
    std::vector<json> estados(std::string const& id) const {
        return bodies("POST", "/api/agentes/replays/" + id + "/estado");
    }
    fs::path folder(std::string const& id) const { return root_ / "data" / "yonu" / "replays" / id; }
};

TEST_F(ReplayQueue, RecordsUploadsAndRemovesTheFolder) {
    game_.replay().set_recording_file("clip.MP4");
    record("r-1", 10.0, 40.0);
    auto puts = svc_.requests("PUT", "/api/agentes/replays/r-1/video");
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_EQ(puts[0].header("Content-Type"), "video/webm") << "only a lower-case .mp4 is mp4";
    EXPECT_EQ(puts[0].body_size, 64u);
    EXPECT_FALSE(fs::exists(folder("r-1")));
    auto e = estados("r-1");
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0]["estado"], "gravando");
    EXPECT_EQ(e[1]["estado"], "subindo");

    json rec = json::parse(game_.replay().posts("/replay/recording").at(0).body);
    EXPECT_EQ(rec["startTime"], 10.0);
    EXPECT_EQ(rec["endTime"], 40.0);
    EXPECT_EQ(rec["codec"], "webm");
    EXPECT_EQ(rec["path"], yonu::testing::z_drive(folder("r-1")) + "\\");
    // The seek one second ahead, the playback given back paused where it was.
    auto playback = game_.replay().posts("/replay/playback");
    EXPECT_EQ(json::parse(playback.front().body), json::parse(R"({"paused":true,"time":9.0})"));
    EXPECT_EQ(json::parse(playback.back().body), json::parse(R"({"paused":true,"time":42.0})"));
    EXPECT_EQ(game_.replay().render()["interfaceAll"], true);

    game_.replay().set_recording_file("clip.mp4");
    record("r-2", 10.0, 40.0);
    EXPECT_EQ(svc_.requests("PUT", "/api/agentes/replays/r-2/video").at(0).header("Content-Type"), "video/mp4");
}

// The game runs under Wine and is told the folder the Windows way (C: inside
// the prefix's drive_c, Z: elsewhere); the agent finds the video it wrote
// through its own path.
TEST_F(ReplayQueue, TheGameGetsTheFolderAsAWindowsPath) {
    using yonu::testing::z_drive;
    struct Case {
        fs::path data;  // the application-data base
        std::string windows;
    };
    Case const cases[] = {
        {wine_.drive_c() / "users" / "joão" / "AppData" / "Roaming",
         "C:\\users\\joão\\AppData\\Roaming\\yonu\\replays\\w-0\\"},
        {root_ / "dados", z_drive(root_ / "dados") + "\\yonu\\replays\\w-1\\"},
        {root_ / "meus dados ação", z_drive(root_ / "meus dados ação") + "\\yonu\\replays\\w-2\\"},
    };
    int n = 0;
    for (auto const& c : cases) {
        ::setenv("XDG_DATA_HOME", c.data.c_str(), 1);
        std::string const id = "w-" + std::to_string(n++);
        record(id, 1.0, 2.0);
        EXPECT_EQ(json::parse(game_.replay().posts("/replay/recording").back().body)["path"], c.windows);
        EXPECT_EQ(svc_.requests("PUT", "/api/agentes/replays/" + id + "/video").size(), 1u) << c.windows;
        EXPECT_FALSE(fs::exists(c.data / "yonu" / "replays" / id)) << c.windows;
    }
}

TEST_F(ReplayQueue, RangePastTheReplayFailsWithTheLengthInAnyLocale) {
    char const* old = std::setlocale(LC_ALL, nullptr);
    std::string saved = old ? old : "C";
    ASSERT_NE(std::setlocale(LC_ALL, "pt_BR.UTF-8"), nullptr);
    record("r-3", 590.0, 700.0);
    std::setlocale(LC_ALL, saved.c_str());
    auto e = estados("r-3");
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0]["estado"], "falhou");
    EXPECT_EQ(e[0]["motivo"], "o fim do trecho ainda não aconteceu no spec (600.000000 s disponíveis)");
    EXPECT_TRUE(game_.replay().posts().empty()) << "the replay is not touched";
}

TEST_F(ReplayQueue, FailedUploadKeepsTheFolder) {
    svc_.server().on("PUT", "/api/agentes/replays/*", yonu::peers::Reply::status_only(500));
    record("r-4", 1.0, 2.0);
    EXPECT_TRUE(fs::exists(folder("r-4") / "replay.webm"));
    EXPECT_EQ(estados("r-4").back()["motivo"], "o upload do vídeo falhou");
}

TEST_F(ReplayQueue, RefusedRecordingAndUnfinishedRecordingFail) {
    game_.replay().refuse_recording(400, R"({"message":"no"})");
    record("r-5", 1.0, 2.0);
    EXPECT_EQ(estados("r-5").back()["motivo"], R"(a gravação nativa recusou: HTTP 400 {"message":"no"})");
    EXPECT_EQ(game_.replay().render()["interfaceAll"], false) << "left as the refusal found it";

    game_.replay().refuse_recording(0);
    game_.replay().set_recording_polls(-1);
    record("r-6", 1.0, 2.0);
    EXPECT_EQ(game_.replay().posts("/replay/recording").size(), 2u);
    std::string motivo = estados("r-6").back()["motivo"];
    EXPECT_EQ(motivo.rfind("a gravação não terminou a tempo; último estado: {", 0), 0u) << motivo;
}

// A range the service starts before the replay does (however far) records
// from 0 and waits for the recording as for the part the replay holds.
TEST_F(ReplayQueue, ARangeStartingBeforeTheReplayRecordsFromItsStart) {
    game_.replay().set_recording_polls(3);
    record("r-7", -1e300, 2.0);
    EXPECT_EQ(estados("r-7").back()["estado"], "subindo") << estados("r-7").back();
    json rec = json::parse(game_.replay().posts("/replay/recording").at(0).body);
    EXPECT_EQ(rec["startTime"], 0.0);
    EXPECT_EQ(rec["endTime"], 2.0);
    EXPECT_EQ(json::parse(game_.replay().posts("/replay/playback").front().body)["time"], 0.0);

    record("r-8", -5.0, -1.0);  // nothing of it in the replay
    EXPECT_TRUE(estados("r-8").empty());
}

TEST_F(ReplayQueue, RequestsRunOneAtATime) {
    std::vector<std::size_t> recordings_at_upload;
    std::mutex m;
    svc_.server().on("PUT", "/api/agentes/replays/*", [&](yonu::peers::RecordedRequest const&) {
        std::lock_guard<std::mutex> lock(m);
        recordings_at_upload.push_back(game_.replay().posts("/replay/recording").size());
        return yonu::peers::Reply::json("{}");
    });
    yonu::enfileirar_replay(agent_, {"a", 1.0, 2.0, "", 55.0}, clock_);
    yonu::enfileirar_replay(agent_, {"b", 3.0, 4.0, "", 55.0}, clock_);
    ASSERT_TRUE(yonu::esperar_fila_de_replays(std::chrono::seconds(60)));
    std::lock_guard<std::mutex> lock(m);
    EXPECT_EQ(recordings_at_upload, (std::vector<std::size_t>{1, 2}));
}

TEST_F(ReplayQueue, IdsThatAreNotPlainNamesWriteNothing) {
    for (std::string const& id :
         std::vector<std::string>{"../x", "..", "a/b", "a\\b", "", std::string(129, 'a'), "x y"}) {
        record(id, 1.0, 2.0);
        EXPECT_FALSE(yonu::replay_id_valido(id)) << id;
    }
    EXPECT_TRUE(game_.replay().posts().empty());
    EXPECT_FALSE(fs::exists(root_ / "data" / "yonu" / "replays"));
    EXPECT_FALSE(fs::exists(root_ / "data" / "yonu" / "x"));
    EXPECT_NE(debug_log().find("[Replay] pedido descartado: id de replay inválido"), std::string::npos);
    EXPECT_TRUE(yonu::replay_id_valido(std::string(128, 'Z')));
}

TEST_F(ReplayQueue, FocusFollowsThePlayerByAnyNameOrRecordsWithTheFreeCamera) {
    game_.replay().set_selectable({"Faker", "Chovy"});
    record("f-1", 1.0, 2.0, "AHRI");
    auto renders = game_.replay().posts("/replay/render");
    ASSERT_GE(renders.size(), 2u);
    EXPECT_EQ(json::parse(renders[1].body), json::parse(R"({"cameraAttached":true,"selectionName":"Faker"})"));
    EXPECT_EQ(estados("f-1").size(), 2u) << "gravando, subindo";

    record("f-2", 1.0, 2.0, "ninguem");
    auto e = estados("f-2");
    ASSERT_GE(e.size(), 2u);
    EXPECT_EQ(e[1]["motivo"], "não achei \"ninguem\" na partida; gravando com a câmera livre");
    EXPECT_EQ(e.back()["estado"], "subindo");
}

}  // namespace
