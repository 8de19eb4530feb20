// The agent's commands on the UI thread: key names, the stream command's
// members and checks, "fechar".
#include "desktop/agent/agent_commands.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "desktop/agent/agent_keys.h"
#include "desktop/agent/agent_service.h"
#include "desktop/recording/recorder.h"
#include "desktop/shell/app_state.h"
#include "desktop/util/process.h"
#include "desktop/util/strings.h"
#include "platform/child_process.h"
#include "platform/dialogs.h"
#include "platform/files.h"
#include "util/own_namespaces.h"

namespace yonu {
namespace {

TEST(AgentKeys, NamesMapToVirtualKeys) {
    struct Caso {
        char const* texto;
        std::uint16_t modificador;
        std::uint16_t tecla;
        bool estendida;
    };
    for (Caso c : {Caso{"a", 0, 0x41, false}, Caso{"7", 0, 0x37, false}, Caso{"CTRL+F5", 0x11, 0x74, false},
                   Caso{"SHIFT+TAB", 0x10, 0x09, false}, Caso{"ALT+ESC", 0x12, 0x1B, false},
                   Caso{"F12", 0, 0x7B, false}, Caso{"F24", 0, 135, false}, Caso{"F", 0, 0x46, false},
                   Caso{"XYZ+SPACE", 0, 0x20, false}, Caso{"UP", 0, 0x26, true}, Caso{"PAGEDOWN", 0, 0x22, true},
                   Caso{"CTRL+LEFT", 0x11, 0x25, true}, Caso{"BACKTICK", 0, 0xC0, false}}) {
        auto const t = tecla_do_agente(c.texto);
        ASSERT_TRUE(t) << c.texto;
        EXPECT_EQ(t->modificador, c.modificador) << c.texto;
        EXPECT_EQ(t->tecla, c.tecla) << c.texto;
        EXPECT_EQ(t->estendida, c.estendida) << c.texto;
    }
    for (char const* desconhecida : {"ALT+space", "F25", "F0", "F99999999999", "space", "", "CTRL+", "ab", "F5x"})
        EXPECT_FALSE(tecla_do_agente(desconhecida)) << desconhecida;
}

TEST(AgentTransmit, MembersAreNormalised) {
    auto p = transmissao_de(nlohmann::json::parse(
        R"({"ligar":true,"whipUrl":"https://w/x","streamKey":"k","captura":"monitor","adaptador":12})"));
    EXPECT_TRUE(p.ligar);
    EXPECT_EQ(p.captura, "jogo");
    EXPECT_EQ(p.adaptador, 7);
    p = transmissao_de(nlohmann::json::parse(R"({"captura":"tela","adaptador":-3,"ligar":"sim"})"));
    EXPECT_FALSE(p.ligar);
    EXPECT_EQ(p.captura, "tela");
    EXPECT_EQ(p.adaptador, 0);
    EXPECT_EQ(transmissao_de(nlohmann::json::parse(R"({"captura":"janela","adaptador":3})")).adaptador, 3);
}

class AgentDispatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Only a game copy of this test's own may ever be closed.
        set_agent_game_exe_name(L"yonu-agent-game-" + std::to_wstring(getpid()) + L".exe");
        g_app.agent = agent;
        agent->set_on_estado([this](nlohmann::json const& s) { estados.push_back(s); });
    }
    void TearDown() override {
        g_app.agent.reset();
        g_app.recorder.reset();
        set_agent_game_exe_name({});
    }
    std::shared_ptr<AgentService> agent = std::make_shared<AgentService>();
    std::vector<nlohmann::json> estados;
};

TEST_F(AgentDispatchTest, StreamCommandChecksItsTarget) {
    executar_comando_do_agente({{"tipo", "transmitir"}, {"ligar", true}, {"whipUrl", "https://w"}});
    EXPECT_EQ(agent->snapshot()["transmissao"], "erro: sem o processo de vídeo");
    g_app.recorder = std::make_shared<Recorder>();
    executar_comando_do_agente({{"tipo", "transmitir"}, {"ligar", true}, {"streamKey", "k"}});
    EXPECT_EQ(agent->snapshot()["transmissao"], "erro: comando sem destino");
}

TEST_F(AgentDispatchTest, CloseEndsTheStartAndReportsStopped) {
    agent->set_atividade("assistindo", "Assistindo Partida 9");
    agent->set_inicio("pronto", "g1");
    auto const geracao = g_spec_geracao.load();
    executar_comando_do_agente({{"tipo", "fechar"}});
    auto const s = agent->snapshot();
    EXPECT_EQ(s["atividade"], "parado");
    EXPECT_EQ(s["detalhe"], "");
    EXPECT_EQ(s["inicio"], "");
    EXPECT_EQ(agent->grupo_de_inicio(), "");
    EXPECT_EQ(g_spec_geracao.load(), geracao + 1);

    // Without the agent service nothing runs.
    g_app.agent.reset();
    executar_comando_do_agente({{"tipo", "inicio"}});
    EXPECT_EQ(g_spec_geracao.load(), geracao + 1);
}

TEST_F(AgentDispatchTest, CloseEndsTheRunningGame) {
    namespace fs = std::filesystem;
    fs::path const dir = fs::temp_directory_path() / ("yonu-agent-close-" + std::to_string(getpid()));
    fs::create_directories(dir);
    fs::path const exe = dir / wide_to_utf8(agent_game_exe_name());
    fs::copy_file(fs::path(YONU_BIN_DIR) / "game-window" / "League of Legends.exe", exe,
                  fs::copy_options::overwrite_existing);
    platform::ChildProcess game;
    platform::SpawnOptions options;
    options.argv = {exe.string(), "--no-window"};
    options.stdin_mode = platform::StreamMode::Pipe;
    ASSERT_TRUE(game.start(options));
    for (int i = 0; i < 500 && !is_process_running(agent_game_exe_name()); ++i) usleep(10000);
    ASSERT_TRUE(is_process_running(agent_game_exe_name()));
    EXPECT_TRUE(fechar_jogo_do_agente());
    EXPECT_TRUE(game.wait_for(std::chrono::seconds(5)).has_value());
    EXPECT_TRUE(game.killed_by_signal());
    EXPECT_FALSE(fechar_jogo_do_agente());
    fs::remove_all(dir);
}

// The agent's waits last until the test lets them go: the camera sequences
// hold their workers for as long as the test needs them busy.
class HeldClock final : public platform::Clock {
public:
    SteadyTime now() override { return std::chrono::steady_clock::now(); }
    SystemTime system_now() override { return std::chrono::system_clock::now(); }
    void sleep_for(std::chrono::milliseconds) override {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, std::chrono::seconds(60), [this] { return released_; });
    }
    bool wait_for(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, std::chrono::milliseconds,
                  std::function<bool()> const& pred) override {
        return cv.wait_for(lock, std::chrono::milliseconds(1), pred);
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        cv_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool released_ = false;
};

TEST_F(AgentDispatchTest, FloodOfSlowCommandsIsRefusedPastTheWorkerLimit) {
    // The game's replay interface is nowhere: each request fails at once.
    ::setenv("YONU_LIVE_CLIENT_ORIGIN", "https://127.0.0.1:1", 1);
    auto const held = std::make_shared<HeldClock>();
    set_agent_clock(held);
    nlohmann::json const sequencia = {{"tipo", "sequencia"}, {"pontos", nlohmann::json::parse(R"([{"dt":0,"x":1}])")}};
    for (int i = 0; i < 50000; ++i) executar_comando_do_agente(sequencia);
    EXPECT_EQ(agent_workers_running(), kMaxAgentWorkers);

    // The cheap commands still run, and a slow one is told it was refused.
    agent->set_atividade("assistindo", "Assistindo Partida 9");
    executar_comando_do_agente({{"tipo", "fechar"}});
    EXPECT_EQ(agent->snapshot()["atividade"], "parado");
    g_app.recorder = std::make_shared<Recorder>();
    executar_comando_do_agente({{"tipo", "transmitir"}, {"ligar", true}, {"whipUrl", "https://w"}, {"streamKey", "k"}});
    EXPECT_EQ(agent->snapshot()["transmissao"], "erro: agente ocupado, tente de novo");
    // A member the JSON library cannot write back ends that command only.
    executar_comando_do_agente({{"tipo", "render"}, {"render", std::string("\xff\xfe")}});

    held->release();
    for (int i = 0; i < 3000 && agent_workers_running() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(agent_workers_running(), 0);
    set_agent_clock(nullptr);
    ::unsetenv("YONU_LIVE_CLIENT_ORIGIN");
}

// A folder picker that stays open until released, counting how many are open at once.
class HeldPicker final : public platform::Dialogs {
public:
    std::optional<std::string> save_file(platform::SaveFileRequest const&) override { return std::nullopt; }
    std::optional<std::string> pick_folder(std::string const&, std::string const&) override {
        std::unique_lock<std::mutex> lock(mu);
        ++opened;
        most_at_once = std::max(most_at_once, ++open_now);
        cv.notify_all();
        cv.wait(lock, [this] { return released; });
        --open_now;
        return std::nullopt;
    }
    bool message_box(std::string const&, std::string const&, platform::MessageIcon, platform::MessageButtons) override {
        return false;
    }
    void release() {
        std::lock_guard<std::mutex> lock(mu);
        released = true;
        cv.notify_all();
    }
    std::mutex mu;
    std::condition_variable cv;
    int opened = 0, open_now = 0, most_at_once = 0;
    bool released = false;
};

// Thirty "spec" commands with no League folder on this machine: one picker
// at a time (the first, then the newest), never thirty launches side by side.
// In processes of its own, where no other test's fake client or game can
// pass for the League folder.
TEST(AgentSpecFlood, FloodOfSpecCommandsRunsOneAtATime) {
    std::string const out = ::testing::TempDir() + "/agent-spec-flood-" + std::to_string(::getpid()) + ".txt";
    std::remove(out.c_str());
    std::string const inner = "AgentDispatchTest.DISABLED_FloodOfSpecCommandsInItsOwnProcesses";
    int const code = testing::run_in_own_namespaces(testing::this_test_program(inner), out, std::chrono::seconds(120));
    std::string output;
    if (platform::read_whole_file(out, output) != platform::ReadResult::Ok) output.clear();
    EXPECT_EQ(code, 0) << output;
    EXPECT_TRUE(testing::inner_test_passed(output, inner));
    if (!::testing::Test::HasFailure()) std::remove(out.c_str());
}

TEST_F(AgentDispatchTest, DISABLED_FloodOfSpecCommandsInItsOwnProcesses) {
    char tmpl[] = "/tmp/yonu-spec-flood-XXXXXX";
    std::string const home = ::mkdtemp(tmpl);
    char const* const was_home = std::getenv("HOME");
    std::string const old_home = was_home ? was_home : "";
    ::setenv("HOME", home.c_str(), 1);
    auto const picker = std::make_shared<HeldPicker>();
    auto const before = platform::set_dialogs(picker);
    nlohmann::json const spec =
        nlohmann::json::parse(R"({"tipo":"spec","spec":{"host":"h","key":"k","matchGameId":"1","platform":"BR1"}})");
    for (int i = 0; i < 30; ++i) executar_comando_do_agente(spec);
    {
        std::unique_lock<std::mutex> lock(picker->mu);
        ASSERT_TRUE(picker->cv.wait_for(lock, std::chrono::seconds(20), [&] { return picker->opened > 0; }))
            << agent->snapshot().dump();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // room for any picker started beside it
    picker->release();
    for (int i = 0; i < 3000 && agent_workers_running() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(agent_workers_running(), 0);
    {
        std::lock_guard<std::mutex> lock(picker->mu);
        EXPECT_EQ(picker->most_at_once, 1);
        EXPECT_EQ(picker->opened, 2) << "the first request and the newest";
    }
    platform::set_dialogs(before);
    ::setenv("HOME", old_home.c_str(), 1);
    std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace yonu
