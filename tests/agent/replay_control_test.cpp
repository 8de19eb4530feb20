// The replay command workers against the fake game, reporting through an
// agent link paired with the fake service.
#include "desktop/agent/replay_control.h"

#include "replay_fixture.h"

using nlohmann::json;

namespace {

using ReplayControl = yonu::testing::ReplayFixture;

TEST_F(ReplayControl, CameraPathSamplesTakesTheCameraThenClearsAndRestores) {
    game_.replay().set_playback(100.0, true);
    auto start = clock_->elapsed();
    yonu::replay_sequencia(agent_, json::parse(R"([{"dt":0,"x":1},{"dt":1,"x":2},{"dt":1,"x":3}])"), clock_);
    EXPECT_EQ(clock_->elapsed() - start, std::chrono::milliseconds(4000)) << "path length plus 2 s";

    auto seq = game_.replay().posts("/replay/sequence");
    ASSERT_EQ(seq.size(), 2u);
    json tracks = json::parse(seq[0].body);
    ASSERT_EQ(tracks["cameraPosition"].size(), 21u);
    EXPECT_DOUBLE_EQ(tracks["cameraPosition"][0]["time"].get<double>(), 100.5);
    EXPECT_DOUBLE_EQ(tracks["cameraPosition"][20]["time"].get<double>(), 102.5);
    EXPECT_EQ(seq[1].body, "{}");

    auto render = game_.replay().posts("/replay/render");
    ASSERT_EQ(render.size(), 2u);
    EXPECT_EQ(json::parse(render[0].body), json::parse(R"({"cameraAttached":false,"cameraMode":"fps"})"));
    EXPECT_EQ(json::parse(render[1].body),
              json::parse(R"({"cameraMode":"top","cameraAttached":false,"fieldOfView":50.0})"));
    EXPECT_NE(debug_log().find("[Agente] sequência de 3 pontos a partir de 100.000000 -> HTTP 200"), std::string::npos)
        << debug_log();
}

TEST_F(ReplayControl, HostileCameraPathTouchesNothing) {
    json huge = json::array();
    for (int i = 0; i < 5000; ++i) huge.push_back({{"dt", 1}});
    for (json const& pontos : {json::parse(R"([{"dt":-5}])"), json::parse(R"([1,2])"), huge}) {
        auto start = clock_->elapsed();
        yonu::replay_sequencia(agent_, pontos, clock_);
        EXPECT_EQ(clock_->elapsed(), start);
    }
    EXPECT_TRUE(game_.replay().posts().empty());
    EXPECT_NE(debug_log().find("[Agente] sequência descartada: "), std::string::npos);
}

TEST_F(ReplayControl, StartPauseAndPlayKeepTheSynchronizedStartState) {
    agent_->set_inicio("pronto", "grupo-1");
    yonu::replay_play(agent_, 0, clock_);
    EXPECT_EQ(agent_->snapshot()["inicio"], "rodando");
    EXPECT_EQ(agent_->grupo_de_inicio(), "grupo-1");
    EXPECT_FALSE(game_.replay().paused());

    yonu::replay_inicio_ou_pausa(agent_, true);
    EXPECT_EQ(game_.replay().posts("/replay/playback").back().body, R"({"time":0,"paused":true})");
    EXPECT_EQ(agent_->snapshot()["inicio"], "pausado");
    EXPECT_EQ(agent_->grupo_de_inicio(), "");

    // "em" 5 s ahead on the service's clock waits for it; 10 s ahead does not.
    auto now_ms = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(clock_->system_now().time_since_epoch()).count();
    };
    auto before = clock_->elapsed();
    yonu::replay_play(agent_, now_ms() + 5000, clock_);
    EXPECT_EQ(clock_->elapsed() - before, std::chrono::milliseconds(5000));
    before = clock_->elapsed();
    yonu::replay_play(agent_, now_ms() + 10000, clock_);
    EXPECT_EQ(clock_->elapsed(), before);

    agent_->set_inicio("rodando", "g2");
    game_.stop();
    yonu::replay_inicio_ou_pausa(agent_, false);
    EXPECT_NE(debug_log().find("[Agente] pausa -> HTTP 0"), std::string::npos);
    EXPECT_EQ(agent_->snapshot()["inicio"], "rodando");
    EXPECT_EQ(agent_->grupo_de_inicio(), "g2");
}

TEST_F(ReplayControl, CameraReadSendsTheRenderStateOrNull) {
    yonu::replay_ler_camera(agent_);
    game_.stop();
    yonu::replay_ler_camera(agent_);
    auto sent = bodies("POST", "/api/agentes/camera");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0]["render"]["cameraMode"], "top");
    EXPECT_TRUE(sent[1]["render"].is_null());
}

TEST_F(ReplayControl, DiagnosticsCarryTheStateAndMaskedLogTails) {
    // The tail is read from the log beside the executable.
    yonu::set_debug_log_path_for_tests("");
    std::string const marker = "diag-" + std::to_string(::getpid());
    dbg_log((marker + " Authorization: Bearer eyJhbGciOi.abc token=sessao-secreta lcu=riot:pw-lcu-99").c_str());
    yonu::replay_diagnostico(agent_, {"sessao-secreta", "pw-lcu-99", ""});
    yonu::set_debug_log_path_for_tests((root_ / "yonu-debug.log").string());

    auto sent = bodies("POST", "/api/agentes/diagnostico");
    ASSERT_EQ(sent.size(), 1u);
    json const& d = sent[0]["dados"];
    EXPECT_EQ(d["swagger"]["status"], 200);
    EXPECT_EQ(d["swagger"]["schema"]["openapi"], "3.0.0");
    EXPECT_EQ(d["render"]["atual"]["cameraMode"], "top");
    EXPECT_TRUE(d["playback"]["atual"].contains("time"));
    std::string app = d["logs"]["app"];
    EXPECT_NE(app.find(marker + " Authorization: Bearer *** token=*** lcu=riot:***"), std::string::npos) << app;
    EXPECT_EQ(app.find("sessao-secreta"), std::string::npos);
    EXPECT_TRUE(d["logs"]["recorder"].is_string());
}

}  // namespace
