// The remote control's events, commands and state reports against the fake
// League client program (found through /proc) and the fake service.
#include "desktop/reporting/remote_control_service.h"

#include <gtest/gtest.h>

#include <optional>

#include "fake_client_process.h"
#include "remote_test_support.h"

namespace yonu::testing {
namespace {

using json = nlohmann::json;
using peers::FakeService;
using std::chrono::milliseconds;

constexpr char kToken[] = "tok-remote-Qx81";

SseEvent ev(std::string name, std::string data = "") { return SseEvent{std::move(name), std::move(data), ""}; }
SseEvent cmd(std::string const& name, json const& payload = json::object()) {
    return ev("cmd", json{{"cmd", name}, {"payload", payload}}.dump());
}

class RemoteControl : public test::ServiceFixture {
protected:
    void SetUp() override {
        ServiceFixture::SetUp();
        ASSERT_TRUE(fake.start());
        LcuTiming timing;
        timing.detect_retry = milliseconds(20);
        timing.gameflow_period = milliseconds(50);
        timing.action_check_sleep = milliseconds(1);
        lcu = std::make_unique<LcuService>(timing, probe_for_client(fake));
        lcu->start([](GameflowPhase, json const&) {});
        ASSERT_TRUE(
            test::eventually([&] { return lcu->connected.load() && lcu->phase.load() == GameflowPhase::Lobby; }));
    }
    void TearDown() override {
        if (remote) remote->stop();
        if (lcu) lcu->stop();
    }
    // The service, started on a stream that stays quiet (events come from
    // the test itself). The poll's one-second waits are held unless `spin`.
    void make(bool spin = false) {
        clock = std::make_shared<RemoteTestClock>(spin ? RemoteTestClock::Hold() : RemoteTestClock::Hold(hold_poll));
        remote = std::make_unique<RemoteControlService>(clock);
        remote->set_api_base(svc.api_base());
        remote->set_lcu_service(lcu.get());
        remote->set_auth_token(kToken);
        remote->start();
    }
    // Everything queued so far has reached the service (the queue is FIFO).
    void flush() {
        std::string const kind = "test.marker-" + std::to_string(++markers);
        remote->post_state_simple(kind);
        ASSERT_TRUE(test::eventually([&] { return count(kind) == 1; }));
    }
    std::vector<json> posted(std::string const& kind) const {
        std::vector<json> out;
        for (auto const& s : svc.remote_states())
            if (s.is_object() && s.value("kind", "") == kind) out.push_back(s);
        return out;
    }
    std::size_t count(std::string const& kind) const { return posted(kind).size(); }
    std::size_t lcu_requests(std::string const& method, std::string const& path) {
        return fake.requests(method, path).size();
    }

    FakeClientProcess fake;
    std::unique_ptr<LcuService> lcu;
    std::shared_ptr<RemoteTestClock> clock;
    std::unique_ptr<RemoteControlService> remote;
    int markers = 0;
};

// A command drives the League client only while a phone is paired and the
// switch is on; otherwise it is refused and nothing reaches the client.
TEST_F(RemoteControl, CommandsRunOnlyWhilePairedAndSwitchedOn) {
    make();
    struct Case {
        char const* what;
        std::vector<SseEvent> before;
        bool runs;
    };
    std::vector<Case> const cases = {
        {"before hello", {}, false},
        {"after hello", {ev("hello")}, true},
        {"after unpaired", {ev("unpaired")}, false},
        {"after paired", {ev("paired")}, true},
        {"switched off", {ev("remote.enabled", R"({"on":false})")}, false},
        {"switch without data", {ev("remote.enabled", R"({"on":true})"), ev("remote.enabled")}, false},
        {"switched on again", {ev("remote.enabled", R"({"on":true})")}, true},
        {"hello not paired", {ev("hello", R"({"paired":false})")}, false},
        {"hello with a text flag", {ev("hello", R"({"paired":"yes","enabled":false})")}, false},
        {"hello with defaults", {ev("hello", "[1]")}, true},
    };
    for (auto const& c : cases) {
        for (auto const& e : c.before) remote->handle_sse_event(e);
        fake.clear_requests();
        int const refusals = static_cast<int>(test::lines_with(log, "cmd recusado").size());
        remote->handle_sse_event(cmd("lobby.create"));
        EXPECT_EQ(lcu_requests("POST", "/lol-lobby/v2/lobby"), c.runs ? 1u : 0u) << c.what;
        EXPECT_EQ(static_cast<int>(test::lines_with(log, "cmd recusado").size()), refusals + (c.runs ? 0 : 1))
            << c.what;
    }
    EXPECT_TRUE(log.contains("[RemoteCtrl] cmd recusado (celular nao pareado): lobby.create"));
    EXPECT_TRUE(log.contains("[RemoteCtrl] cmd recusado (controle remoto desligado): lobby.create"));
    EXPECT_TRUE(log.contains("[RemoteCtrl] switch remote desligado"));
}

TEST_F(RemoteControl, CommandsReachTheLeagueClientAsTheirRowsSay) {
    make();
    remote->handle_sse_event(ev("hello"));
    fake.script("POST", "/lol-lobby/v2/lobby", json::array({{{"status", 200}, {"body", json::object()}}}));

    remote->handle_sse_event(cmd("lobby.create"));
    auto const create = fake.requests("POST", "/lol-lobby/v2/lobby");
    ASSERT_EQ(create.size(), 1u);
    EXPECT_EQ(json::parse(create[0]["body"].get<std::string>()), json({{"queueId", 420}}));

    // cs.ban without an action passes action 0, not "find one".
    remote->handle_sse_event(cmd("cs.ban", {{"championId", 55}}));
    auto const ban = fake.requests("PATCH", "/lol-champ-select/v1/session/actions/0");
    ASSERT_FALSE(ban.empty());
    EXPECT_EQ(json::parse(ban[0]["body"].get<std::string>())["championId"], 55);

    // An id and a name: invited by id, the name is not looked up.
    remote->handle_sse_event(cmd("lobby.invite", {{"summonerId", 1}, {"summonerName", "x"}}));
    auto const invite = fake.requests("POST", "/lol-lobby/v2/lobby/invitations");
    ASSERT_EQ(invite.size(), 1u);
    EXPECT_EQ(json::parse(invite[0]["body"].get<std::string>()), json::parse(R"([{"toSummonerId":1}])"));
    EXPECT_EQ(lcu_requests("GET", "/lol-summoner/v1/summoners"), 0u);

    // An invitation id cannot step out of its path segment.
    remote->handle_sse_event(cmd("invites.accept", {{"invitationId", "a/b"}}));
    EXPECT_EQ(lcu_requests("POST", "/lol-lobby/v2/received-invitations/a%2Fb/accept"), 1u);

    // cs.lock with an action whose champion is 0 locks nothing.
    fake.set_session({{"actions", json::array({json::array({{{"id", 7}, {"championId", 0}}})})}});
    remote->handle_sse_event(cmd("cs.lock", {{"actionId", 7}}));
    EXPECT_EQ(lcu_requests("PATCH", "/lol-champ-select/v1/session/actions/7"), 0u);

    remote->handle_sse_event(cmd("cs.teleport"));
    EXPECT_TRUE(log.contains("[RemoteCtrl] cmd desconhecido: cs.teleport"));

    // Bad payloads and bad event data are logged; the stream goes on.
    remote->handle_sse_event(cmd("cs.ban", {{"championId", "Zed"}}));
    EXPECT_TRUE(log.contains("[RemoteCtrl] cmd execute exc: "));
    remote->handle_sse_event(ev("cmd", "not json"));
    remote->handle_sse_event(ev("cmd", R"({"cmd":5})"));
    remote->handle_sse_event(ev("cmd", "[]"));
    EXPECT_EQ(static_cast<int>(test::lines_with(log, "[RemoteCtrl] event parse falhou: ").size()), 3);

    remote->set_lcu_service(nullptr);
    remote->handle_sse_event(cmd("lobby.leave"));
    EXPECT_TRUE(log.contains("[RemoteCtrl] cmd ignorado: LcuService nao seteado"));

    // Neither the bearer nor the League client's password reach the log.
    EXPECT_EQ(log.text().find(kToken), std::string::npos);
    EXPECT_EQ(log.text().find(fake.password()), std::string::npos);
}

// The phone's numbers are used only when the id's type holds them as they
// are: a huge float, a number past 32 bits (which would wrap to another
// queue or champion), text or null refuses the command, and nothing reaches
// the League client.
TEST_F(RemoteControl, CommandNumbersAnIdCannotHoldRefuseTheCommand) {
    make();
    remote->handle_sse_event(ev("hello"));
    fake.script("POST", "/lol-lobby/v2/lobby", json::array({{{"status", 200}, {"body", json::object()}}}));
    struct Case {
        const char* what;
        json value;
        std::optional<int> queue;  // the queue the client is asked for, if any
    };
    const std::vector<Case> cases = {
        {"whole", 440, 440},
        {"whole, written as a float", 450.0, 450},
        {"negative", -1, -1},
        {"1e20", 1e20, std::nullopt},
        {"2^40", std::int64_t{1} << 40, std::nullopt},
        {"2^32 + 420", (std::int64_t{1} << 32) + 420, std::nullopt},
        {"past 64 bits", json::parse("18446744073709551616"), std::nullopt},
        {"a fraction", 420.5, std::nullopt},
        {"text", "420", std::nullopt},
        {"null", nullptr, std::nullopt},
    };
    for (const auto& c : cases) {
        fake.clear_requests();
        const auto errors = test::lines_with(log, "[RemoteCtrl] cmd execute exc: ").size();
        remote->handle_sse_event(cmd("lobby.create", {{"queueId", c.value}}));
        const auto posted = fake.requests("POST", "/lol-lobby/v2/lobby");
        if (c.queue) {
            ASSERT_EQ(posted.size(), 1u) << c.what;
            EXPECT_EQ(json::parse(posted[0]["body"].get<std::string>()), json({{"queueId", *c.queue}})) << c.what;
        } else {
            EXPECT_TRUE(posted.empty()) << c.what;
            EXPECT_EQ(test::lines_with(log, "[RemoteCtrl] cmd execute exc: ").size(), errors + 1) << c.what;
        }
    }

    // The same for champions, spells and summoner ids.
    fake.clear_requests();
    remote->handle_sse_event(cmd("cs.ban", {{"championId", 1e20}, {"actionId", 3}}));
    remote->handle_sse_event(cmd("cs.pick", {{"championId", 157}, {"actionId", (std::int64_t{1} << 32) + 11}}));
    remote->handle_sse_event(cmd("cs.spells", {{"spell1", 4}, {"spell2", -1e20}}));
    remote->handle_sse_event(cmd("lobby.invite", {{"summonerId", 1e20}}));
    remote->handle_sse_event(cmd("lobby.kick", {{"summonerId", "7"}}));
    EXPECT_TRUE(fake.requests("PATCH").empty());
    EXPECT_TRUE(fake.requests("POST").empty());
    EXPECT_TRUE(fake.requests("DELETE").empty());

    // A session whose action id is 2^32 + 7 is not action 7.
    fake.set_session(
        {{"actions", json::array({json::array({{{"id", (std::int64_t{1} << 32) + 7}, {"championId", 55}}})})}});
    remote->handle_sse_event(cmd("cs.lock", {{"actionId", 7}}));
    fake.set_session({{"actions", json::array({json::array({{{"id", 7}, {"championId", 1e20}}})})}});
    remote->handle_sse_event(cmd("cs.lock", {{"actionId", 7}}));
    EXPECT_TRUE(fake.requests("PATCH").empty());
}

// A command name is the stream's text: in the log it stays one line of
// bounded size, whether refused or unknown, and cannot forge another line.
TEST_F(RemoteControl, CommandNamesReachTheLogOnOneBoundedLine) {
    make();
    std::string const forged = "x\n[RemoteCtrl] celular pareou\r\x1b[2J" + std::string(100000, 'A');
    remote->handle_sse_event(cmd(forged));  // not paired yet: refused
    remote->handle_sse_event(ev("hello"));
    remote->handle_sse_event(cmd(forged));  // unknown
    auto const mine = test::lines_with(log, "celular pareou");
    ASSERT_EQ(mine.size(), 2u);
    EXPECT_NE(mine[0].find("[RemoteCtrl] cmd recusado (celular nao pareado): x"), std::string::npos) << mine[0];
    EXPECT_NE(mine[1].find("[RemoteCtrl] cmd desconhecido: x"), std::string::npos) << mine[1];
    for (auto const& l : mine) {
        EXPECT_LT(l.size(), 300u) << l.substr(0, 300);
        EXPECT_NE(l.find(": x\\x0A[RemoteCtrl] celular pareou\\x0D\\x1B[2J"), std::string::npos) << l;
        EXPECT_NE(l.find("... (" + std::to_string(forged.size()) + " bytes)"), std::string::npos) << l;
    }
    EXPECT_EQ(log.text().find('\x1b'), std::string::npos);
}

// A value nested far past the limit, in each event that carries data, is
// refused with a line in the log before any of it is built (a copy of it
// would overflow the stack); the stream's later commands still run.
TEST_F(RemoteControl, DeeplyNestedEventDataIsRefusedAndTheStreamGoesOn) {
    make();
    std::string const deep = std::string(200000, '[') + std::string(200000, ']');
    std::string const deep_payload = R"({"cmd":"lobby.create","payload":)" + deep + "}";
    for (char const* name : {"hello", "remote.enabled", "share.viewers"}) remote->handle_sse_event(ev(name, deep));
    remote->handle_sse_event(ev("hello"));
    remote->handle_sse_event(ev("cmd", deep_payload));
    EXPECT_EQ(test::lines_with(log, "JSON refused: nesting deeper than").size(), 4u) << log.text().substr(0, 2000);
    EXPECT_EQ(lcu_requests("POST", "/lol-lobby/v2/lobby"), 0u);
    remote->handle_sse_event(cmd("lobby.create"));
    ASSERT_TRUE(test::eventually([&] { return lcu_requests("POST", "/lol-lobby/v2/lobby") == 1; }));
}

TEST_F(RemoteControl, IdenticalLobbyIsPostedOnceAndAgainAfterARefresh) {
    fake.script("GET", "/lol-lobby/v2/lobby",
                json::array({{{"status", 200},
                              {"body",
                               {{"members", json::array({{{"summonerId", 5}},
                                                         {{"summonerId", 6}, {"summonerName", "Kept"}},
                                                         {{"summonerId", "7"}},
                                                         {{"summonerId", 1e20}},
                                                         {{"summonerId", 18446744073709551615ULL}}})}}}}}));
    fake.script("GET", "/lol-summoner/v1/summoners/5",
                json::array({{{"status", 200}, {"body", {{"gameName", "Ana"}, {"displayName", "Old"}}}}}));
    make(/*spin=*/true);
    remote->handle_sse_event(ev("hello"));
    ASSERT_TRUE(test::eventually([&] { return lcu_requests("GET", "/lol-lobby/v2/lobby") >= 6; }));
    flush();
    ASSERT_EQ(count("lobby.snapshot"), 1u);
    json const members = posted("lobby.snapshot")[0]["data"]["members"];
    EXPECT_EQ(members[0]["summonerName"], "Ana");
    EXPECT_EQ(members[0]["gameName"], "Ana");
    EXPECT_EQ(members[1]["summonerName"], "Kept");
    EXPECT_FALSE(members[1].contains("gameName"));
    EXPECT_FALSE(members[2].contains("summonerName"));
    // Numbers no summoner id can be are no id at all, not a wrapped one.
    EXPECT_FALSE(members[3].contains("summonerName"));
    EXPECT_FALSE(members[4].contains("summonerName"));
    EXPECT_EQ(lcu_requests("GET", "/lol-summoner/v1/summoners/-1"), 0u);
    EXPECT_EQ(lcu_requests("GET", "/lol-summoner/v1/summoners/5"), 1u) << "names are cached";
    EXPECT_EQ(count("invites.snapshot"), 1u);

    remote->handle_sse_event(cmd("lobby.refresh"));
    std::size_t const seen = lcu_requests("GET", "/lol-lobby/v2/lobby");
    ASSERT_TRUE(test::eventually([&] { return lcu_requests("GET", "/lol-lobby/v2/lobby") >= seen + 4; }));
    flush();
    EXPECT_EQ(count("lobby.snapshot"), 2u);
    EXPECT_EQ(posted("lobby.snapshot")[1]["data"], posted("lobby.snapshot")[0]["data"]);
}

TEST_F(RemoteControl, GameflowIsPostedOnChangeAndAfterTheClientCameBack) {
    make();
    // The control coming on tells the phone the phase the client is in.
    remote->handle_sse_event(ev("hello"));
    remote->on_gameflow_phase(GameflowPhase::Lobby);
    remote->on_gameflow_phase(GameflowPhase::None);
    remote->on_gameflow_phase(GameflowPhase::Lobby);
    remote->on_gameflow_phase(GameflowPhase::Lobby);
    flush();
    auto flows = posted("gameflow");
    ASSERT_EQ(flows.size(), 3u);
    EXPECT_EQ(flows[0], json({{"kind", "gameflow"}, {"phase", "Lobby"}}));
    EXPECT_EQ(flows[1]["phase"], "None");
    EXPECT_EQ(flows[2]["phase"], "Lobby");

    remote->on_lcu_disconnected();
    remote->on_gameflow_phase(GameflowPhase::None);
    remote->on_gameflow_phase(GameflowPhase::Lobby);
    flush();
    EXPECT_EQ(count("gameflow"), 4u);
    ASSERT_EQ(count("lcu-disconnected"), 1u);
    EXPECT_EQ(posted("lcu-disconnected")[0], json({{"data", json::object()}, {"kind", "lcu-disconnected"}}));
}

// With the remote control off (no phone paired, or the switch off) nothing
// of the player's state leaves: no phase, no client going away, no draft.
// A public share running meanwhile still gets its game, all it needs; and
// the control coming on tells the phone the phase the client is in.
TEST_F(RemoteControl, WithTheControlOffNoStateLeavesButAShareStillGetsItsGame) {
    struct Case {
        char const* what;
        std::vector<SseEvent> off;
        bool share;
        SseEvent on;
    };
    std::vector<Case> const cases = {
        {"no phone paired", {}, false, ev("hello")},
        {"paired with the switch off",
         {ev("remote.enabled", R"({"on":false})"), ev("paired")},
         false,
         ev("remote.enabled", R"({"on":true})")},
        {"a share without a phone", {ev("hello", R"({"paired":false,"shareActive":true})")}, true, ev("paired")},
    };
    json const live = {{"allPlayers", json::array()}, {"gameData", {{"gameTime", 12.5}}}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        if (remote) remote->stop();
        make();
        std::size_t const flows = count("gameflow"), games = count("game.snapshot");
        for (auto const& e : c.off) remote->handle_sse_event(e);
        remote->on_gameflow_phase(GameflowPhase::ChampSelect);
        remote->on_champ_select_tick(json{{"actions", json::array()}, {"timer", {{"phase", "BAN_PICK"}}}});
        remote->on_gameflow_phase(GameflowPhase::InProgress);
        remote->on_live_snapshot(live);
        remote->on_lcu_disconnected();
        remote->on_gameflow_phase(GameflowPhase::Lobby);
        flush();
        EXPECT_EQ(count("gameflow"), flows);
        EXPECT_EQ(count("cs.snapshot"), 0u);
        EXPECT_EQ(count("lcu-disconnected"), 0u);
        EXPECT_EQ(count("game.snapshot"), games + (c.share ? 1u : 0u));

        remote->handle_sse_event(c.on);
        flush();
        ASSERT_EQ(count("gameflow"), flows + 1);
        EXPECT_EQ(posted("gameflow").back()["phase"], "Lobby");
    }
}

// The draft goes only to a paired phone with the switch on, once per
// change, and never with the team chat room's credentials.
TEST_F(RemoteControl, ChampSelectSessionGoesOnlyToAPairedPhoneAndWithoutTheChatCredentials) {
    make();
    json session = {
        {"actions", json::array()},
        {"timer", {{"phase", "BAN_PICK"}}},
        {"myTeam", json::array({{{"cellId", 0}, {"puuid", "puuid-ally"}, {"summonerId", 4242}}})},
        {"chatDetails",
         {{"multiUserChatId", "c1-abc"},
          {"multiUserChatPassword", "pw-Sala-77"},
          {"mucJwtDto", {{"channelClaim", "claim"}, {"domain", "champ-select"}, {"jwt", "eyJ.sala.sig"}}},
          {"extra", {{"nestedJwt", "eyJ.nested"}, {"roomPassword", "pw-2"}}}}},
    };
    remote->on_champ_select_tick(session);  // no phone paired yet
    remote->handle_sse_event(ev("paired"));
    remote->on_champ_select_tick(session);
    remote->on_champ_select_tick(session);
    remote->on_champ_select_tick(json::object());
    remote->on_champ_select_tick(nullptr);
    remote->handle_sse_event(ev("remote.enabled", R"({"on":false})"));
    session["timer"]["phase"] = "FINALIZATION";
    remote->on_champ_select_tick(session);  // switched off
    flush();
    auto const snaps = posted("cs.snapshot");
    ASSERT_EQ(snaps.size(), 1u);
    json const& sent = snaps[0]["data"];
    EXPECT_EQ(sent["timer"]["phase"], "BAN_PICK");
    EXPECT_EQ(sent["chatDetails"], json({{"multiUserChatId", "c1-abc"}, {"extra", json::object()}}));
    EXPECT_EQ(sent["myTeam"], session["myTeam"]);
    for (auto const& r : svc.remote_state_requests())
        for (char const* secret : {"pw-Sala-77", "eyJ.sala.sig", "eyJ.nested", "pw-2"})
            EXPECT_EQ(r.body.find(secret), std::string::npos) << secret;
    // "paired" while the client is connected also posts its current phase.
    ASSERT_EQ(count("gameflow"), 1u);
    EXPECT_EQ(posted("gameflow")[0]["phase"], "Lobby");
}

// A stop ends the share with the session: a start (maybe for another
// account) posts no game until the service says a share runs.
TEST_F(RemoteControl, AStopEndsTheShareAndThePairing) {
    make();
    remote->handle_sse_event(ev("hello", R"({"paired":true,"enabled":true,"shareActive":true})"));
    ASSERT_TRUE(remote->is_share_active());
    remote->stop();
    EXPECT_FALSE(remote->is_share_active());
    EXPECT_FALSE(remote->is_paired());
    remote->set_auth_token("tok-other-account");
    remote->start();
    remote->on_live_snapshot(json{{"allPlayers", json::array()}});
    remote->on_champ_select_tick(json{{"actions", json::array()}});
    flush();
    EXPECT_EQ(count("game.snapshot"), 0u);
    EXPECT_EQ(count("cs.snapshot"), 0u);
}

TEST_F(RemoteControl, LiveGameDuringAShareIsPostedAboutEveryTwoSeconds) {
    make();
    json const doc = {
        {"allPlayers", json::array({{{"championName", "Ahri"}, {"team", "ORDER"}, {"secret", 1}},
                                    7,
                                    {{"championName", "Zed"},
                                     {"items", json::array({{{"itemID", 1055}, {"price", 450}, {"x", 1}}, 3})},
                                     {"summonerSpells", {{"summonerSpellOne", {{"displayName", "Flash"}}}}}}})},
        {"activePlayer", {{"currentGold", 500.5}, {"abilities", json::object()}}},
        {"events", {{"Events", json::array({{{"EventName", "GameStart"}}})}}},
        {"gameData", {{"gameTime", 12.5}, {"mapTerrain", "Default"}}},
    };
    for (int i = 0; i < 5; ++i) remote->on_live_snapshot(doc);  // no share: nothing
    remote->handle_sse_event(ev("share.started"));
    for (int i = 0; i < 15; ++i) {  // 0 ms .. 5600 ms, every 400 ms
        remote->on_live_snapshot(doc);
        clock->advance(milliseconds(400));
    }
    flush();
    auto const snaps = posted("game.snapshot");
    ASSERT_EQ(snaps.size(), 3u);  // at 0, 2000 and 4000 ms
    json const expected = {
        {"allPlayers", json::array({{{"championName", "Ahri"},
                                     {"team", "ORDER"},
                                     {"items", json::array()},
                                     {"summonerSpells", json::object()}},
                                    {{"championName", "Zed"},
                                     {"items", json::array({{{"itemID", 1055}, {"price", 450}}})},
                                     {"summonerSpells", {{"summonerSpellOne", {{"displayName", "Flash"}}}}}}})},
        {"activePlayer", {{"currentGold", 500.5}}},
        {"events", {{"Events", json::array({{{"EventName", "GameStart"}}})}}},
        {"gameData", {{"gameTime", 12.5}}},
    };
    EXPECT_EQ(snaps[0]["data"], expected);

    // A new share posts its first document at once.
    remote->handle_sse_event(ev("share.ended"));
    remote->handle_sse_event(ev("share.started"));
    remote->on_live_snapshot(doc);
    flush();
    EXPECT_EQ(count("game.snapshot"), 4u);
}

// A public share is watched by viewers, not by the phone: it posts the game
// with no phone paired, but nothing while the remote control is switched off.
TEST_F(RemoteControl, AShareNeedsNoPhoneButPostsNothingWhileSwitchedOff) {
    make();
    json const doc = {{"allPlayers", json::array({{{"riotId", "Eu#BR1"}, {"championName", "Ahri"}}})}};
    struct Case {
        char const* what;
        std::vector<SseEvent> before;
        bool posted;
    };
    std::vector<Case> const cases = {
        {"share, no phone", {ev("share.started")}, true},
        {"switched off", {ev("remote.enabled", R"({"on":false})")}, false},
        {"switched on again", {ev("remote.enabled", R"({"on":true})")}, true},
        {"hello: share, switched off", {ev("hello", R"({"paired":false,"enabled":false,"shareActive":true})")}, false},
        {"hello: share, no phone", {ev("hello", R"({"paired":false,"shareActive":true})")}, true},
    };
    std::size_t expected = 0;
    for (auto const& c : cases) {
        for (auto const& e : c.before) remote->handle_sse_event(e);
        clock->advance(milliseconds(2000));
        remote->on_live_snapshot(doc);
        flush();
        if (c.posted) ++expected;
        EXPECT_EQ(count("game.snapshot"), expected) << c.what;
    }
    EXPECT_FALSE(remote->is_paired());
}

TEST_F(RemoteControl, ShareViewerCountsReachTheReceiverAndZeroWhenTheShareEnds) {
    make();
    std::vector<json> got;
    remote->set_share_viewers_callback([&](json const& counts) { got.push_back(counts); });
    remote->handle_sse_event(ev("share.viewers", R"({"total":3,"mirror":1,"lanes":["MID"],"byLane":{"MID":2}})"));
    remote->handle_sse_event(ev("share.viewers", "[1,2]"));
    remote->handle_sse_event(ev("share.viewers"));
    remote->handle_sse_event(ev("share.ended"));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0]["total"], 3);
    EXPECT_EQ(got[1].dump(), R"({"byLane":{},"lanes":[],"mirror":0,"total":0})");
    EXPECT_FALSE(remote->is_share_active());
}

// The whole path: the phone's stream says hello and asks for a lobby; the
// League client is asked for the ranked solo lobby and the phone gets it.
TEST_F(RemoteControl, StreamHelloThenLobbyCreateReachesTheClientAndPostsTheLobby) {
    fake.script("POST", "/lol-lobby/v2/lobby", json::array({{{"status", 200}, {"body", json::object()}}}));
    svc.script_remote_stream(
        {FakeService::remote_stream({FakeService::sse_block("hello", R"({"paired":true,"enabled":true})", "1"),
                                     FakeService::sse_block("cmd", R"({"cmd":"lobby.create","payload":{}})", "2")},
                                    true)});
    make();
    ASSERT_TRUE(test::eventually([&] { return lcu_requests("POST", "/lol-lobby/v2/lobby") == 1; }));
    EXPECT_EQ(json::parse(fake.requests("POST", "/lol-lobby/v2/lobby")[0]["body"].get<std::string>())["queueId"], 420);
    ASSERT_TRUE(test::eventually([&] { return count("lobby.snapshot") >= 1; }));
    auto const lobby = posted("lobby.snapshot")[0];
    EXPECT_EQ(lobby["data"]["gameConfig"]["queueId"], 420);
    for (auto const& r : svc.remote_state_requests())
        EXPECT_EQ(r.header("Authorization"), std::string("Bearer ") + kToken);
    EXPECT_TRUE(remote->is_paired());
}

}  // namespace
}  // namespace yonu::testing
