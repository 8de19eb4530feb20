// The replay interface request against the fake game, the camera path's
// tracks, the diagnostics' log tails and their masking.
#include <gtest/gtest.h>
#include <unistd.h>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>

#include "desktop/agent/replay_api.h"
#include "desktop/util/paths.h"
#include "game/fake_game.h"
#include "util/foreign_listeners.h"

using nlohmann::json;

namespace {

// A loopback port free now, that no connection has used (0 if none could be had).
std::uint16_t unused_loopback_port() {
    int const fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    std::uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
}

TEST(ReplayApi, TalksToTheGameOverItsOwnCertificate) {
    yonu::peers::FakeGame game(json::object());
    ASSERT_TRUE(game.start());
    ::setenv("YONU_LIVE_CLIENT_ORIGIN", game.origin().c_str(), 1);
    game.replay().load(120.0, 1);

    auto first = yonu::replay_api("GET", "/replay/playback", "");
    ASSERT_TRUE(first.ok) << first.error;
    EXPECT_FALSE(json::parse(first.body).contains("length")) << "not loaded yet";
    EXPECT_EQ(json::parse(yonu::replay_api("GET", "/replay/playback", "").body)["length"], 120.0);

    auto seek = yonu::replay_api("POST", "/replay/playback", R"({"time":30,"paused":true})");
    EXPECT_TRUE(seek.ok);
    auto after = json::parse(yonu::replay_api("GET", "/replay/playback", "").body);
    EXPECT_TRUE(after["seeking"].get<bool>());
    EXPECT_EQ(after["time"], 30.0);
    EXPECT_FALSE(json::parse(yonu::replay_api("GET", "/replay/playback", "").body)["seeking"].get<bool>());

    // Any other method is a GET, its body ignored.
    EXPECT_TRUE(yonu::replay_api("post", "/replay/render", "{").ok);
    ASSERT_EQ(game.replay().posts().size(), 1u);
    EXPECT_EQ(game.replay().posts()[0].body, R"({"time":30,"paused":true})");

    game.stop();
    auto none = yonu::replay_api("GET", "/replay/playback", "");
    EXPECT_EQ(none.status, 0);
    EXPECT_FALSE(none.ok);
}

// Another account may hold the game's port while a replay is worked: at the
// game's own address nothing is sent to it (no request, no reply taken); at
// other addresses of the same port it stands in no way of the user's game.
TEST(ReplayApi, SendsNothingToAListenerOfAnotherAccount) {
    yonu::peers::FakeGame game(json::object());
    ASSERT_TRUE(game.start());
    std::string const origin = game.origin();
    auto const port = static_cast<std::uint16_t>(std::stoi(origin.substr(origin.rfind(':') + 1)));
    ::setenv("YONU_LIVE_CLIENT_ORIGIN", origin.c_str(), 1);
    game.replay().load(120.0, 1);
    {
        yonu::testing::ForeignListeners elsewhere;
        std::string why;
        ASSERT_TRUE(elsewhere.start(port, {{"127.0.0.2"}, {"::1", true}}, why)) << why;
        auto const playback = yonu::replay_api("GET", "/replay/playback", "");
        EXPECT_TRUE(playback.ok) << playback.error;
        EXPECT_FALSE(elsewhere.reached());
    }
    game.stop();

    // The game gone, the other account takes the game's address. The port the
    // fake game left may still hold its connections' closing states, which
    // keep another account from binding it for a minute: the origin moves to
    // a port no one has used.
    std::uint16_t const taken = unused_loopback_port();
    ASSERT_NE(taken, 0);
    ::setenv("YONU_LIVE_CLIENT_ORIGIN", ("https://127.0.0.1:" + std::to_string(taken)).c_str(), 1);
    yonu::testing::ForeignListeners there;
    std::string why;
    ASSERT_TRUE(there.start(taken, {{"127.0.0.1"}}, why)) << why;
    for (char const* method : {"GET", "POST"}) {
        auto const r = yonu::replay_api(method, "/replay/render", R"({"fieldOfView":40})");
        EXPECT_EQ(r.status, 0) << method;
        EXPECT_FALSE(r.ok) << method;
    }
    EXPECT_FALSE(there.reached()) << "a request went to another account's listener";
}

TEST(CameraPath, ThreePointsGiveTwentyOneSamplesFromHalfASecondOn) {
    std::vector<yonu::PontoDeCamera> pontos;
    std::string erro;
    ASSERT_TRUE(yonu::pontos_de_camera(json::parse(R"([{"dt":0,"x":0},{"dt":1,"x":10,"fov":60},{"dt":1,"x":20}])"),
                                       pontos, erro))
        << erro;
    double e = 0;
    json tracks = yonu::trilhas_de_camera(pontos, 100.0, e);
    EXPECT_EQ(e, 2.0);
    ASSERT_EQ(tracks["cameraPosition"].size(), 21u);
    EXPECT_DOUBLE_EQ(tracks["cameraPosition"][0]["time"].get<double>(), 100.5);
    EXPECT_DOUBLE_EQ(tracks["cameraPosition"][20]["time"].get<double>(), 102.5);
    EXPECT_EQ(tracks["cameraPosition"][0]["blend"], "linear");
    EXPECT_DOUBLE_EQ(tracks["cameraPosition"][10]["value"]["x"].get<double>(), 10.0);
    EXPECT_DOUBLE_EQ(tracks["cameraPosition"][20]["value"]["x"].get<double>(), 20.0);
    EXPECT_EQ(tracks["cameraRotation"][5]["value"]["z"], 0);
    EXPECT_DOUBLE_EQ(tracks["fieldOfView"][0]["value"].get<double>(), 45.0);
    EXPECT_DOUBLE_EQ(tracks["fieldOfView"][10]["value"].get<double>(), 60.0);

    // dt 0, 0, 1: the first sample takes the second point.
    ASSERT_TRUE(yonu::pontos_de_camera(json::parse(R"([{"x":1},{"x":2},{"dt":1,"x":3}])"), pontos, erro));
    tracks = yonu::trilhas_de_camera(pontos, 0.0, e);
    EXPECT_DOUBLE_EQ(tracks["cameraPosition"][0]["value"]["x"].get<double>(), 2.0);

    ASSERT_TRUE(yonu::pontos_de_camera(json::array(), pontos, erro));
    tracks = yonu::trilhas_de_camera(pontos, 5.0, e);
    EXPECT_EQ(e, 0.0);
    EXPECT_TRUE(tracks["fieldOfView"].empty());
}

TEST(CameraPath, BadOrUnboundedPathsAreRefused) {
    json big = json::array();
    for (int i = 0; i < 1001; ++i) big.push_back({{"dt", 0}});
    json long_path = json::array({{{"dt", 400}}, {{"dt", 201}}});
    for (json const& pontos :
         {json::parse(R"([{"dt":-1}])"), json::array({{{"dt", std::numeric_limits<double>::infinity()}}}),
          json::array({{{"dt", std::nan("")}}}), json::parse(R"([{"x":1},3])"), json::parse(R"([{"x":"1"}])"),
          json::parse(R"([{"dt":null}])"), big, long_path}) {
        std::vector<yonu::PontoDeCamera> pontos_lidos;
        std::string erro;
        EXPECT_FALSE(yonu::pontos_de_camera(pontos, pontos_lidos, erro)) << pontos.dump().substr(0, 80);
        EXPECT_FALSE(erro.empty());
    }
}

TEST(LogTail, StartsAfterALineFeedAndIsValidUtf8) {
    // The logs lie in the user's state folder.
    std::string const state =
        (std::filesystem::temp_directory_path() / ("yonu-log-tail-" + std::to_string(::getpid()))).string();
    std::filesystem::create_directories(state + "/yonu");
    ::setenv("XDG_STATE_HOME", state.c_str(), 1);
    std::string name = "yonu-debug.log";
    std::string path = state + "/yonu/" + name;
    std::string content;
    for (int i = 0; content.size() < std::size_t{100} * 1024; ++i) content += "linha " + std::to_string(i) + " ok\n";
    content += "fim \xFF ok \xC3\xA7 \xE2\x82 x\n";
    std::ofstream(path, std::ios::binary) << content;

    std::string tail = yonu::fim_do_log(std::wstring(name.begin(), name.end()));
    std::remove(path.c_str());
    ASSERT_LE(tail.size(), 49152u);
    std::string window = content.substr(content.size() - 49152);
    EXPECT_EQ(tail.substr(0, 6), "linha ");
    EXPECT_EQ(window.find(tail.substr(0, tail.find('\n'))), window.find('\n') + 1) << "first whole line";
    EXPECT_NE(tail.find("fim ? ok \xC3\xA7 ?? x\n"), std::string::npos);
    EXPECT_EQ(yonu::fim_do_log(L"nao-existe.log"), "");
    ::unsetenv("XDG_STATE_HOME");
    std::filesystem::remove_all(state);
}

TEST(LogTail, SecretsAreMasked) {
    std::string text = "token=abc123 Authorization: Bearer eyJ.x-y\r\nlcu riot:pw77 chave sk_live_1 abc123";
    std::string masked = yonu::mascarar_segredos(text, {"abc123", "pw77", "sk_live_1", ""});
    EXPECT_EQ(masked, "token=*** Authorization: Bearer ***\r\nlcu riot:*** chave *** ***");
}

}  // namespace
