#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "desktop/core/config_manager.h"
#include "desktop/league/lcu_service.h"
#include "desktop/reporting/remote_control_service.h"
#include "desktop/shell/auth.h"
#include "harness/peer_server.h"
#include "platform/http.h"
#include "service/fake_service.h"
#include "shell_fixture.h"

namespace yonu {
namespace {

using peers::PeerServer;
using peers::Reply;
using testing::ShellTest;

class AuthTest : public ShellTest {
protected:
    void SetUp() override {
        ShellTest::SetUp();
        ::setenv("XDG_DATA_HOME", path("data").c_str(), 1);
    }
    void TearDown() override {
        if (g_app.remote_control) g_app.remote_control->stop();
        g_app.remote_control.reset();
        if (g_app.lcu) g_app.lcu->stop();
        ShellTest::TearDown();
        ::unsetenv("XDG_DATA_HOME");
        ::unsetenv("YONU_API_BASE");
    }
    // A link that never finds a client.
    void make_lcu() {
        LcuProcessProbe probe;
        probe.find_processes = [](std::wstring const&) { return std::vector<ProcessInfo>{}; };
        g_app.lcu = std::make_shared<LcuService>(LcuTiming{}, probe);
    }
    void hand_over_with_a_paired_phone_and_a_share(char const* via);
};

TEST_F(AuthTest, LoginLogoutAndARepeatedTokenAsTheLogSaysThem) {
    make_lcu();
    g_app.config = std::make_shared<ConfigManager>();
    apply_auth_token("tok-1", "config.json");
    EXPECT_TRUE(g_app.logged_in);
    EXPECT_TRUE(g_app.lcu->running.load());
    EXPECT_TRUE(logged("[Yonu] Login — ligando LCU polling."));
    EXPECT_TRUE(logged("[Yonu] auth token atualizado via config.json"));
    EXPECT_EQ(g_app.config->authToken, "tok-1");

    g_app.linked_riot_id = "Eu#BR1";
    clear_log();
    apply_auth_token("tok-1", "web bridge");
    EXPECT_EQ(log_text(), "");
    EXPECT_EQ(g_app.linked_riot_id, "Eu#BR1");
    EXPECT_TRUE(g_app.lcu->running.load());

    apply_auth_token("", "web bridge");
    EXPECT_FALSE(g_app.logged_in);
    EXPECT_FALSE(g_app.lcu->running.load());
    std::string const text = log_text();
    auto const logout = text.find("[Yonu] Logout — desligando LCU polling.");
    auto const cleared = text.find("[Yonu] auth token limpo (logout) via web bridge");
    ASSERT_NE(logout, std::string::npos);
    ASSERT_NE(cleared, std::string::npos);
    EXPECT_LT(logout, cleared);
    EXPECT_EQ(g_app.linked_riot_id, "");
}

TEST_F(AuthTest, LinkRepliesAreReadAsTheyShouldBe) {
    struct Case {
        HttpResponse reply;
        LinkOutcome::Kind kind;
        bool switched;
    };
    auto ok = [](std::string body) {
        HttpResponse r;
        r.status = 200;
        r.ok = true;
        r.body = std::move(body);
        return r;
    };
    HttpResponse unauthorized;
    unauthorized.status = 401;
    std::vector<Case> const cases = {
        {unauthorized, LinkOutcome::Kind::Failed, false},
        {ok("not json"), LinkOutcome::Kind::Unreadable, false},
        {ok(R"({"switched":false,"linked":false,"accessToken":"a","refreshToken":"r"})"), LinkOutcome::Kind::Nothing,
         false},
        {ok(R"({"linked":true,"accessToken":"a"})"), LinkOutcome::Kind::Nothing, false},
        {ok(R"({"linked":true,"accessToken":"a","refreshToken":"r"})"), LinkOutcome::Kind::Apply, false},
        {ok(R"({"switched":true,"linked":true,"accessToken":"a","refreshToken":"r"})"), LinkOutcome::Kind::Apply, true},
        {ok(R"([1,2])"), LinkOutcome::Kind::Nothing, false},
        {ok(R"({"switched":"yes","accessToken":"a","refreshToken":"r"})"), LinkOutcome::Kind::Nothing, false},
    };
    for (auto const& c : cases) {
        auto const out = interpret_link_reply(c.reply);
        EXPECT_EQ(out.kind, c.kind) << c.reply.body;
        EXPECT_EQ(out.switched, c.switched) << c.reply.body;
    }
}

TEST_F(AuthTest, A401IsRetriedAtTheNextNotificationAndASwitchAppliesTheNewToken) {
    PeerServer service;
    service.on_sequence("POST", "/api/auth/link-riot",
                        {Reply::json(R"({"error":"expired"})", 401),
                         Reply::json(R"({"switched":true,"accessToken":"new-a","refreshToken":"new-r"})")});
    ASSERT_TRUE(service.start());
    ::setenv("YONU_API_BASE", service.url("/api").c_str(), 1);
    apply_auth_token("old", "config.json");

    link_riot_id_if_new("Eu Mesmo#BR1");
    EXPECT_EQ(g_app.linked_riot_id, "Eu Mesmo#BR1");
    ASSERT_TRUE(run_until([&] { return g_app.linked_riot_id.empty(); }));
    EXPECT_TRUE(logged("[Yonu] Falha ao vincular Riot ID (HTTP 401): "));

    link_riot_id_if_new("Eu Mesmo#BR1");  // the next gameflow notification
    ASSERT_TRUE(run_until([&] { return g_app.auth_token == "new-a"; }));
    EXPECT_TRUE(logged("[Yonu] auth token atualizado via auto-switch"));
    EXPECT_TRUE(logged("[Yonu] Auto-switch: conta Riot ativa atualizada via LCU."));
    EXPECT_EQ(g_app.linked_riot_id, "Eu Mesmo#BR1");
    auto const requests = service.requests("POST", "/api/auth/link-riot");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer old");
    EXPECT_EQ(requests[1].body, R"({"gameName":"Eu Mesmo","tagLine":"BR1"})");

    link_riot_id_if_new("Eu Mesmo#BR1");  // already linked: nothing sent
    EXPECT_EQ(service.count("POST", "/api/auth/link-riot"), 2u);
}

TEST_F(AuthTest, AnInvalidRiotIdIsLoggedOnceAndNotRetriedUntilTheTokenChanges) {
    apply_auth_token("tok", "config.json");
    link_riot_id_if_new("SemTag");
    link_riot_id_if_new("SemTag");
    EXPECT_EQ(count_logged("[Yonu] Riot ID invalido para link: SemTag"), 1);
    apply_auth_token("tok-2", "web bridge");
    link_riot_id_if_new("SemTag");
    EXPECT_EQ(count_logged("[Yonu] Riot ID invalido para link: SemTag"), 2);
}

// Account A, with a paired phone and a public share, hands over to the token
// B arriving from `via`: the old account's stream is closed, its phone's
// pairing and its public share end before the new token is used; the new
// stream carries B, the old phone's command finds no pairing and the game
// goes to no share.
void AuthTest::hand_over_with_a_paired_phone_and_a_share(char const* via) {
    using peers::FakeService;
    FakeService svc;
    ASSERT_TRUE(svc.start());
    platform::set_default_ca_file(svc.ca_file());
    svc.script_remote_stream(
        {FakeService::remote_stream(
             {FakeService::sse_block("hello", R"({"paired":true,"enabled":true,"shareActive":true})")}, true),
         FakeService::remote_stream({FakeService::sse_block("hello", R"({"paired":false,"enabled":true})")}, true)});
    make_lcu();
    auto const remote = std::make_shared<RemoteControlService>();
    remote->set_api_base(svc.api_base());
    remote->set_lcu_service(g_app.lcu.get());
    g_app.remote_control = remote;

    apply_auth_token("tok-A", "config.json");
    ASSERT_TRUE(run_until([&] { return remote->is_paired() && remote->is_share_active(); }, std::chrono::seconds(15)));

    apply_auth_token("tok-B", via);
    EXPECT_FALSE(remote->is_share_active()) << via;
    EXPECT_FALSE(remote->is_paired()) << via;
    EXPECT_TRUE(remote->is_running()) << via;
    ASSERT_TRUE(run_until([&] { return svc.remote_stream_requests().size() == 2; }, std::chrono::seconds(15)));
    auto const streams = svc.remote_stream_requests();
    EXPECT_EQ(streams[0].header("Authorization"), "Bearer tok-A");
    EXPECT_EQ(streams[1].header("Authorization"), "Bearer tok-B");
    ASSERT_TRUE(run_until([&] { return logged("hello paired=false"); }, std::chrono::seconds(15)));

    // The old phone's command finds no pairing; the game goes to no share.
    remote->handle_sse_event(SseEvent{"cmd", R"({"cmd":"lobby.ready-decline","payload":{}})", ""});
    EXPECT_TRUE(logged("[RemoteCtrl] cmd recusado (celular nao pareado): lobby.ready-decline"));
    remote->on_live_snapshot(nlohmann::json{{"allPlayers", nlohmann::json::array()}});
    remote->post_state_simple("test.marker");
    ASSERT_TRUE(run_until(
        [&] {
            for (auto const& s : svc.remote_states())
                if (s.value("kind", "") == "test.marker") return true;
            return false;
        },
        std::chrono::seconds(15)));
    for (auto const& s : svc.remote_states()) EXPECT_NE(s.value("kind", ""), "game.snapshot") << s.dump();
    EXPECT_TRUE(logged(std::string("[Yonu] auth token atualizado via ") + via));
    platform::set_default_ca_file("");
}

// A link reply belongs to the login that asked for it: one that lands after
// a logout, another account's login or the page's new token logs nobody in,
// writes no token and switches nothing.
TEST_F(AuthTest, ALinkReplyThatLandsAfterTheLoginEndedIsDropped) {
    struct Case {
        char const* what;
        std::vector<std::string> tokens;  // applied while the request waits
    };
    std::vector<Case> const cases = {
        {"logout", {""}},
        {"another account's login", {"", "tok-B"}},
        {"the page's new token", {"tok-A2"}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        std::mutex mu;
        std::condition_variable cv;
        bool asked = false, release = false;
        PeerServer service;
        service.on("POST", "/api/auth/link-riot", [&](peers::RecordedRequest const&) {
            std::unique_lock<std::mutex> lock(mu);
            asked = true;
            cv.notify_all();
            cv.wait_for(lock, std::chrono::seconds(20), [&] { return release; });
            return Reply::json(R"({"switched":true,"accessToken":"new-a","refreshToken":"new-r"})");
        });
        ASSERT_TRUE(service.start());
        ::setenv("YONU_API_BASE", service.url("/api").c_str(), 1);
        make_lcu();
        g_app.config = std::make_shared<ConfigManager>();
        apply_auth_token("tok-A", "config.json");
        link_riot_id_if_new("Eu Mesmo#BR1");
        {
            std::unique_lock<std::mutex> lock(mu);
            ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return asked; }));
        }
        for (auto const& t : c.tokens) apply_auth_token(t, "web bridge");
        {
            std::lock_guard<std::mutex> lock(mu);
            release = true;
        }
        cv.notify_all();
        ASSERT_TRUE(run_until(
            [&] { return logged("[Yonu] Resposta do /link-riot descartada") || g_app.auth_token == "new-a"; }));
        EXPECT_EQ(g_app.auth_token, c.tokens.back());
        EXPECT_EQ(g_app.logged_in.load(), !c.tokens.back().empty());
        EXPECT_EQ(g_app.config->authToken, c.tokens.back());
        EXPECT_EQ(g_app.lcu->running.load(), !c.tokens.back().empty());
        EXPECT_FALSE(logged("via auto-switch"));
        EXPECT_FALSE(logged("[Yonu] Auto-switch"));
        // The link in place is asked afresh at the next notification.
        EXPECT_EQ(g_app.linked_riot_id, "");
        service.stop();
        apply_auth_token("", "web bridge");
        g_app.lcu->stop();
        clear_log();
    }
}

// The Riot ID link moving the program to another account is a logout and a
// login: the remote control of the old account ends, and so does the rest of
// its session.
TEST_F(AuthTest, AnotherAccountsTokenEndsTheOldAccountsRemoteControlFirst) {
    hand_over_with_a_paired_phone_and_a_share("auto-switch");
    EXPECT_TRUE(logged("[Yonu] Logout — desligando LCU polling."));
}

// A new token from the page may be the same account's renewed one: the game
// goes on (the League client link is not stopped), but the remote control
// is not carried over to the new token, in case it is another account's.
TEST_F(AuthTest, ATokenThePageReplacesEndsTheOldTokensRemoteControlOnly) {
    hand_over_with_a_paired_phone_and_a_share("web bridge");
    EXPECT_FALSE(logged("[Yonu] Logout — desligando LCU polling."));
    EXPECT_TRUE(g_app.lcu->running.load());
    EXPECT_TRUE(g_app.logged_in);
}

}  // namespace
}  // namespace yonu
