// The agent link against the fake service: pairing, the heartbeat's
// withdrawal, clock offset and replay synchronization, the command poll.
#include "desktop/agent/agent_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

#include "harness/peer_server.h"
#include "platform/http.h"
#include "platform/json_text.h"
#include "service/fake_service_agent.h"
#include "util/fake_clock.h"

namespace yonu {
namespace {

using peers::Reply;
using std::chrono::milliseconds;

constexpr std::int64_t kAgora = 1'800'000'000'000;

// The fake clock, also noting each wait's length in a shared event log.
class LoggingClock final : public platform::Clock {
public:
    explicit LoggingClock(std::function<void(std::string)> note) : note_(std::move(note)) {}
    SteadyTime now() override { return inner.now(); }
    SystemTime system_now() override { return inner.system_now(); }
    void sleep_for(milliseconds d) override { inner.sleep_for(d); }
    bool wait_for(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, milliseconds timeout,
                  std::function<bool()> const& pred) override {
        note_("wait " + std::to_string(timeout.count()));
        return inner.wait_for(cv, lock, timeout, pred);
    }
    testing::FakeClock inner;

private:
    std::function<void(std::string)> note_;
};

class AgentServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(svc.start());
        platform::set_default_ca_file(svc.ca_file());
        clock->set_system_time(platform::Clock::SystemTime{} + milliseconds(kAgora));
        agent = std::make_unique<AgentService>(clock);
        agent->set_api_base(svc.api_base());
        agent->set_device_id("0123456789abcdef0123456789abcdef");
        agent->set_nome("Agente 1");
        agent->set_version("1.4.27");
        agent->set_on_estado([this](nlohmann::json const& s) {
            std::lock_guard<std::mutex> lock(mu);
            estados.push_back(s);
        });
    }
    void TearDown() override {
        agent.reset();
        svc.stop();
    }
    std::size_t publicados() {
        std::lock_guard<std::mutex> lock(mu);
        return estados.size();
    }

    peers::FakeAgentService svc;
    std::shared_ptr<testing::FakeClock> clock = std::make_shared<testing::FakeClock>();
    std::unique_ptr<AgentService> agent;
    std::mutex mu;
    std::vector<nlohmann::json> estados;
};

TEST_F(AgentServiceTest, PairingCodeExpiryErrorsAndPairedPoll) {
    // A code without "expiraEm" lasts ten minutes from the reply.
    agent->tick_pareamento();
    auto s = agent->snapshot();
    EXPECT_EQ(s["codigo"], "K7Q2XZ");
    EXPECT_EQ(s["expiraEm"].get<std::int64_t>(), kAgora + 600000);
    EXPECT_FALSE(s["pareado"].get<bool>());
    auto const body = nlohmann::json::parse(svc.requests("POST", "/api/agentes/pareamento").at(0).body);
    EXPECT_EQ(body, (nlohmann::json{
                        {"deviceId", "0123456789abcdef0123456789abcdef"}, {"nome", "Agente 1"}, {"versao", "1.4.27"}}));

    // While valid, the code is polled; "pareado" without a token changes nothing.
    svc.script_poll({Reply::json(R"({"status":"pareado"})"),
                     Reply::json(R"({"status":"pareado","token":"seg-redo","nome":"Mesa 3"})")});
    std::string credencial = "unset";
    agent->set_on_credencial([&](std::string const& c) { credencial = c; });
    agent->tick_pareamento();
    EXPECT_EQ(agent->snapshot()["codigo"], "K7Q2XZ");
    EXPECT_EQ(credencial, "unset");
    agent->tick_pareamento();
    s = agent->snapshot();
    EXPECT_EQ(credencial, "seg-redo");
    EXPECT_TRUE(s["pareado"].get<bool>());
    EXPECT_EQ(s["nome"], "Mesa 3");
    EXPECT_FALSE(s.contains("codigo"));
    EXPECT_EQ(svc.requests("GET", "/api/agentes/pareamento/0123456789abcdef0123456789abcdef").size(), 2u);

    // After expiry a new code is asked for; a 2xx without "codigo" is a refusal.
    AgentService other(clock);
    other.set_api_base(svc.api_base());
    svc.script_pareamento({Reply::json(R"({"codigo":"A1","expiraEm":5})"), Reply::json(R"({"code":"x"})")});
    other.tick_pareamento();
    EXPECT_EQ(other.snapshot()["expiraEm"], 5);
    other.tick_pareamento();  // expired: a new request, refused
    s = other.snapshot();
    EXPECT_EQ(s["erro"], "Servidor recusou o pedido de código (HTTP 200)");
    EXPECT_FALSE(s.contains("codigo"));

    other.set_api_base("https://127.0.0.1:1/api");
    other.tick_pareamento();
    EXPECT_EQ(other.snapshot()["erro"], "Sem conexão com o yonu");
}

TEST_F(AgentServiceTest, HeartbeatWithdrawalClearsCredentialAndPairsAgainFiveSecondsLater) {
    std::mutex log_mu;
    std::vector<std::string> eventos;
    auto note = [&](std::string e) {
        std::lock_guard<std::mutex> lock(log_mu);
        eventos.push_back(std::move(e));
    };
    auto logging = std::make_shared<LoggingClock>(note);
    AgentService a(logging);
    a.set_api_base(svc.api_base());
    a.set_device_id("ffffffffffffffffffffffffffffffff");
    a.set_credencial("velha");
    std::vector<std::string> credenciais;
    a.set_on_credencial([&](std::string const& c) {
        note("credencial '" + c + "'");
        credenciais.push_back(c);
    });
    svc.set_comandos_status(401);
    svc.script_sinal({Reply::status_only(401)});
    svc.on_sinal([&] { note("sinal"); });
    svc.server().on("POST", "/api/agentes/pareamento", [&](peers::RecordedRequest const&) {
        note("pareamento");
        return Reply::json(R"({"codigo":"NOVO"})");
    });
    a.start();
    for (int i = 0; i < 500 && svc.requests("POST", "/api/agentes/pareamento").empty(); ++i)
        std::this_thread::sleep_for(milliseconds(10));
    a.stop();
    ASSERT_EQ(credenciais, std::vector<std::string>{""});
    EXPECT_TRUE(a.snapshot()["codigo"] == "NOVO");
    // The heartbeat thread's own waits are the only ones of 5000 ms.
    std::vector<std::string> seq;
    {
        std::lock_guard<std::mutex> lock(log_mu);
        for (auto const& e : eventos)
            if (e == "sinal" || e == "wait 5000" || e == "pareamento" || e.rfind("credencial", 0) == 0)
                seq.push_back(e);
    }
    ASSERT_GE(seq.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(seq.begin(), seq.begin() + 4),
              (std::vector<std::string>{"sinal", "credencial ''", "wait 5000", "pareamento"}));
}

TEST_F(AgentServiceTest, OffsetTakesTheMidpointOnlyForQuickExchanges) {
    agent->set_credencial("c");
    struct Caso {
        std::int64_t ida_e_volta;
        std::int64_t esperado;
    };
    // S = kAgora + 1 (odd) so that (S + A) / 2 must truncate.
    clock->advance(milliseconds(1));
    std::int64_t const s = kAgora + 1;
    for (Caso c : {Caso{2999, 5'000'000 - (s + s + 2999) / 2}, Caso{3000, 5'000'000 - (s + s + 2999) / 2}}) {
        svc.on_sinal([&, c] { clock->advance(milliseconds(c.ida_e_volta)); });
        svc.script_sinal({Reply::json(R"({"agora":5000000})")});
        clock->set_system_time(platform::Clock::SystemTime{} + milliseconds(s));
        agent->tick_sinal();
        EXPECT_EQ(agent->offset_servidor_ms(), c.esperado) << c.ida_e_volta;
    }
    EXPECT_TRUE(agent->snapshot()["conectado"].get<bool>());
}

// An instant no clock of the service can show (before 1970, or near the
// end of 64 bits) is no instant: taken as one, it overflowed the offset or
// the sums made from it.
TEST_F(AgentServiceTest, ServiceTimesOutOfRangeAreNoTimes) {
    agent->set_credencial("c");
    for (char const* agora : {"-9223372036854775808", "9223372036854775807", "-1", "9007199254740993", "1e300"}) {
        svc.script_sinal({Reply::json(std::string(R"({"agora":)") + agora + "}")});
        agent->tick_sinal();
        EXPECT_EQ(agent->offset_servidor_ms(), 0) << agora;
        EXPECT_TRUE(agent->snapshot()["conectado"].get<bool>()) << agora;
    }
}

TEST_F(AgentServiceTest, ReplayDriftOfExactlyOneSecondIsReportedWithoutJump) {
    peers::PeerServer game(peers::PeerServer::Scheme::https, true);
    game.on("GET", "/replay/playback", Reply::json(R"({"time":100.0,"paused":false})"));
    game.on("POST", "/replay/playback", Reply::json("{}"));
    ASSERT_TRUE(game.start());
    ::setenv("YONU_LIVE_CLIENT_ORIGIN", game.url().c_str(), 1);
    agent->set_credencial("c");
    agent->set_jogo_aberto([] { return true; });
    agent->set_atividade("assistindo", "Assistindo Partida 1");

    // "agora" equal to the sending time: offset 0; E = now, so the target is T.
    auto sincronia = [](double tempo) {
        return Reply::json(nlohmann::json{{"agora", kAgora}, {"sincronia", {{"tempo", tempo}, {"em", kAgora}}}}.dump());
    };
    svc.script_sinal({sincronia(101.0), Reply::json("{}"), sincronia(98.5), Reply::json("{}")});
    agent->tick_sinal();
    EXPECT_EQ(game.count("POST", "/replay/playback"), 0u);
    agent->tick_sinal();
    auto estados_enviados = svc.estados();
    ASSERT_EQ(estados_enviados.size(), 2u);
    EXPECT_FALSE(estados_enviados[0].contains("diferenca"));
    EXPECT_EQ(estados_enviados[0]["tempo"], 100.0);
    EXPECT_EQ(estados_enviados[0]["tempoEm"], kAgora);
    EXPECT_EQ(estados_enviados[1]["diferenca"], 1.0);

    agent->tick_sinal();  // 1.5 s behind: a jump to 98.5
    auto const posts = game.requests("POST", "/replay/playback");
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(posts[0].body), (nlohmann::json{{"time", 98.5}}));
    agent->tick_sinal();
    EXPECT_EQ(svc.estados().back()["diferenca"], -1.5);

    // The game gone: the next heartbeat already says "parado" and sends no time.
    agent->set_jogo_aberto([] { return false; });
    agent->tick_sinal();
    EXPECT_EQ(svc.estados().back()["atividade"], "parado");
    EXPECT_EQ(svc.estados().back()["detalhe"], "");
    EXPECT_FALSE(svc.estados().back().contains("tempo"));
    ::unsetenv("YONU_LIVE_CLIENT_ORIGIN");
}

TEST_F(AgentServiceTest, CommandsReachTheReceiverInOrderAndStopEndsTheLongPoll) {
    agent->set_credencial("c");
    std::mutex cmu;
    std::vector<nlohmann::json> recebidos;
    agent->set_on_comando([&](nlohmann::json const& c) {
        std::lock_guard<std::mutex> lock(cmu);
        recebidos.push_back(c);
    });
    svc.push_comandos(nlohmann::json::parse(R"([{"tipo":"tecla","tecla":"a"},{"x":1}])"));
    EXPECT_TRUE(agent->buscar_comandos());
    ASSERT_EQ(recebidos.size(), 2u);
    EXPECT_EQ(recebidos[1], (nlohmann::json{{"x", 1}}));
    auto const req = svc.requests("GET", "/api/agentes/comandos").at(0);
    EXPECT_EQ(req.query, "espera=8");
    EXPECT_EQ(req.header("X-Yonu-Agente"), "c");

    // A held poll ends with stop, well before the hold runs out.
    agent->start();
    ASSERT_TRUE(svc.server().wait_for_requests(3, std::chrono::seconds(5)));
    auto const t0 = std::chrono::steady_clock::now();
    agent->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
}

// A command nested far past the limit is refused (reported) before it is
// built; it reaches no receiver, and the next fetch's commands do.
TEST_F(AgentServiceTest, DeeplyNestedCommandsAreRefusedAndTheNextFetchGoesOn) {
    agent->set_credencial("c");
    std::vector<nlohmann::json> recebidos;
    agent->set_on_comando([&](nlohmann::json const& c) { recebidos.push_back(c); });
    std::vector<std::string> refused;
    platform::set_json_refusal_reporter([&](std::string const& line) { refused.push_back(line); });
    svc.set_comandos_body(R"({"comandos":[{"tipo":"tecla","tecla":)" + std::string(200000, '[') +
                          std::string(200000, ']') + "}]}");
    EXPECT_TRUE(agent->buscar_comandos());
    platform::set_json_refusal_reporter(nullptr);
    EXPECT_TRUE(recebidos.empty());
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0], "JSON refused: nesting deeper than 32 levels");
    svc.set_comandos_body(std::nullopt);
    svc.push_comandos(nlohmann::json::parse(R"([{"tipo":"tecla","tecla":"a"}])"));
    EXPECT_TRUE(agent->buscar_comandos());
    EXPECT_EQ(recebidos.size(), 1u);
}

// The fake clock for the command poll alone: the heartbeat's long waits
// (3 s and more) block until stop, so that only the poll's waits move time.
class PollOnlyClock final : public platform::Clock {
public:
    SteadyTime now() override { return inner.now(); }
    SystemTime system_now() override { return inner.system_now(); }
    void sleep_for(milliseconds d) override { inner.sleep_for(d); }
    bool wait_for(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, milliseconds timeout,
                  std::function<bool()> const& pred) override {
        if (timeout >= milliseconds(3000)) {
            cv.wait(lock, pred);
            return true;
        }
        {
            std::lock_guard<std::mutex> g(mu);
            waits.push_back(timeout.count());
        }
        return inner.wait_for(cv, lock, timeout, pred);
    }
    std::vector<long long> poll_waits() {
        std::lock_guard<std::mutex> g(mu);
        return waits;
    }
    testing::FakeClock inner;

private:
    std::mutex mu;
    std::vector<long long> waits;
};

// A paired agent polling `svc` for commands on `clock` until `wanted`
// fetches were made (or `tries` looks 10 ms apart), then stopped: the
// fetches made.
std::size_t poll_commands(peers::FakeAgentService& svc, std::shared_ptr<PollOnlyClock> const& clock, std::size_t wanted,
                          int tries, std::function<void(nlohmann::json const&)> on_comando = nullptr) {
    AgentService agent(clock);
    agent.set_api_base(svc.api_base());
    agent.set_device_id("0123456789abcdef0123456789abcdef");
    agent.set_credencial("c");
    if (on_comando) agent.set_on_comando(std::move(on_comando));
    agent.start();
    auto const fetches = [&] { return svc.requests("GET", "/api/agentes/comandos").size(); };
    for (int i = 0; i < tries && fetches() < wanted; ++i) std::this_thread::sleep_for(milliseconds(10));
    agent.stop();
    return fetches();
}

// A service that answers every fetch at once without a command (a
// maintenance page's 200, an empty list) is asked again only after the
// floor; a fetch that brings commands is followed by the next at once.
TEST(AgentCommandPoll, FetchesWithoutCommandsWaitAFloorBetweenThem) {
    peers::FakeAgentService svc;
    ASSERT_TRUE(svc.start());
    platform::set_default_ca_file(svc.ca_file());
    auto clock = std::make_shared<PollOnlyClock>();
    svc.set_hold(milliseconds(0));
    svc.push_comandos(nlohmann::json::parse(R"([{"tipo":"tecla","tecla":"a"}])"));
    std::size_t const n = poll_commands(svc, clock, 6, 2000);
    ASSERT_GE(n, 6u);
    auto const waits = clock->poll_waits();
    // Every fetch but the one that brought a command (and the one stop cut
    // short) was followed by the whole floor, the clock standing still
    // while the fetch ran.
    EXPECT_GE(std::count(waits.begin(), waits.end(), 1000LL) + 2, static_cast<long>(n)) << n << " fetches";
    EXPECT_EQ(std::count_if(waits.begin(), waits.end(), [](long long w) { return w != 1000; }), 0);
    svc.stop();
}

// Lists the agent runs nothing of count as no command: each such fetch is
// followed by the whole floor, so a service answering junk at once is asked
// once a second, not in a loop.
TEST(AgentCommandPoll, ListsOfNothingRunnableWaitTheFloor) {
    for (char const* body : {R"({"comandos":[0]})", R"({"comandos":[{}]})", R"({"comandos":[{"tipo":7}]})",
                             R"({"comandos":[{"tipo":"desconhecido"},null,"tecla",[{"tipo":"tecla"}]]})"}) {
        SCOPED_TRACE(body);
        peers::FakeAgentService svc;
        ASSERT_TRUE(svc.start());
        platform::set_default_ca_file(svc.ca_file());
        svc.set_comandos_body(std::string(body));
        auto clock = std::make_shared<PollOnlyClock>();
        std::size_t const n = poll_commands(svc, clock, 4, 2000);
        ASSERT_GE(n, 4u);
        auto const waits = clock->poll_waits();
        // Every fetch but the one stop cut short was followed by the floor.
        EXPECT_GE(std::count(waits.begin(), waits.end(), 1000LL) + 1, static_cast<long>(n)) << n << " fetches";
        svc.stop();
    }
}

// 60 MiB of commands that are empty objects: refused from the scan of its
// text, before any value is built, and waited out like no command.
TEST(AgentCommandPoll, ASixtyMebibyteWideListIsRefusedBeforeAnyValueIsBuilt) {
    std::string wide = R"({"comandos":[)";
    while (wide.size() < (std::size_t{60} << 20)) wide += "{},";
    wide += "{}]}";
    std::mutex mu;
    std::vector<std::string> refusals;
    platform::set_json_refusal_reporter([&](std::string const& why) {
        std::lock_guard<std::mutex> lock(mu);
        refusals.push_back(why);
    });
    peers::FakeAgentService svc;
    ASSERT_TRUE(svc.start());
    platform::set_default_ca_file(svc.ca_file());
    svc.set_comandos_body(wide);
    auto clock = std::make_shared<PollOnlyClock>();
    std::vector<nlohmann::json> run;
    std::size_t const n = poll_commands(svc, clock, 2, 6000, [&](nlohmann::json const& c) { run.push_back(c); });
    platform::set_json_refusal_reporter(nullptr);
    svc.stop();
    ASSERT_GE(n, 2u);
    EXPECT_TRUE(run.empty());
    std::lock_guard<std::mutex> lock(mu);
    ASSERT_FALSE(refusals.empty());
    EXPECT_EQ(refusals[0].rfind("JSON refused: text of ", 0), 0u) << refusals[0];
    auto const waits = clock->poll_waits();
    EXPECT_GE(std::count(waits.begin(), waits.end(), 1000LL), 1);
}

TEST_F(AgentServiceTest, ReportsCarryTheCredentialAndEncodeIdsInPaths) {
    agent->estado_do_replay("r1", "gravando", "");
    EXPECT_TRUE(svc.requests("POST", "/api/agentes/replays/r1/estado").empty());  // no credential: nothing

    agent->set_credencial("cred");
    agent->estado_do_replay("../x y", "falhou", "sem jogo");
    agent->enviar_diagnostico({{"a", 1}});
    agent->enviar_camera({{"fov", 55}});
    auto const all = svc.server().requests();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].path, "/api/agentes/replays/..%2Fx%20y/estado");
    EXPECT_EQ(nlohmann::json::parse(all[0].body), (nlohmann::json{{"estado", "falhou"}, {"motivo", "sem jogo"}}));
    EXPECT_EQ(nlohmann::json::parse(all[1].body), (nlohmann::json{{"dados", {{"a", 1}}}}));
    EXPECT_EQ(nlohmann::json::parse(all[2].body), (nlohmann::json{{"render", {{"fov", 55}}}}));
    for (auto const& r : all) EXPECT_EQ(r.header("X-Yonu-Agente"), "cred");

    agent->set_credencial("");
    agent->set_device_id("../../etc");
    agent->tick_pareamento();
    agent->tick_pareamento();
    EXPECT_EQ(svc.server().requests().back().path, "/api/agentes/pareamento/..%2F..%2Fetc");
}

TEST(AgentDeviceId, ThirtyTwoLowerHexDigitsNeverRepeated) {
    std::string const a = novo_device_id(), b = novo_device_id();
    ASSERT_EQ(a.size(), 32u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(a, b);
}

}  // namespace
}  // namespace yonu
