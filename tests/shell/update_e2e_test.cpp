// An update applied from the tray, with the real programs: copies of `yonu`
// and `yonu_updater` in an install folder of their own (blanks, quotes and
// a "$" in its name, which the saved arguments must carry), `yonu` started
// in agent mode against the fake service and the fake update origin, a
// stand-in panel host as the tray. "Reiniciar e atualizar" quits `yonu`;
// the updater swaps the changed file and starts `yonu` again without
// arguments, and it comes back in agent mode from the arguments it saved.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness/trickle_peer.h"
#include "peers/sni_host/fake_sni_host.h"
#include "platform/child_process.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/sha256.h"
#include "service/fake_service.h"
#include "update_origin/fake_update_origin.h"

namespace yonu {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr char kChanged[] = "dados/versao.txt";
constexpr char kOldContent[] = "release 1.4.26\n";
constexpr char kNewContent[] = "release 1.4.27 - nova\n";

// The file's bytes; empty when it cannot be read (yet).
std::string slurp(fs::path const& p) {
    std::string out;
    if (platform::read_whole_file(p.string(), out) != platform::ReadResult::Ok) out.clear();
    return out;
}

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit) {
    auto const end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return pred();
}

json manifest_entry(std::string const& path, std::string const& hash, std::uintmax_t size) {
    return {{"path", path}, {"hash", hash}, {"size", size}, {"required", true}};
}

json manifest(std::string const& version, int code, json files) {
    return {{"version", version}, {"versionCode", code},  {"releaseDate", "2026-12-01"}, {"releaseNotes", "Correções"},
            {"minVersion", ""},   {"forceUpdate", false}, {"files", std::move(files)}};
}

bool alive(pid_t pid) { return pid > 0 && platform::process_alive(static_cast<std::uint32_t>(pid)); }

class UpdateE2E : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the test display";
        ASSERT_FALSE(bus_.address().empty()) << "dbus-daemon did not start";
        root_ = fs::temp_directory_path() / ("yonu-update-e2e-" + std::to_string(::getpid()));
        fs::remove_all(root_);
        install_ = root_ / "Yonu \"App\" $HOME 's";
        data_home_ = root_ / "data";
        fs::create_directories(install_ / "dados");
        fs::create_directories(data_home_);
        log_ = root_ / "yonu-debug.log";

        // What the program needs beside it: the updater and the browser's
        // page extension.
        std::string const bin = YONU_BIN_DIR;
        fs::copy_file(bin + "/yonu", install_ / "yonu");
        fs::copy_file(bin + "/yonu_updater", install_ / "yonu_updater");
        fs::copy(bin + "/web-extensions", install_ / "web-extensions", fs::copy_options::recursive);
        std::ofstream(install_ / kChanged, std::ios::binary) << kOldContent;

        // Installed 1.4.26; 1.4.27 changes one data file only.
        std::string const yonu_hash = platform::sha256_file_hex((install_ / "yonu").string());
        std::string const updater_hash = platform::sha256_file_hex((install_ / "yonu_updater").string());
        ASSERT_EQ(yonu_hash.size(), 64u);
        json const program = manifest_entry("yonu", yonu_hash, fs::file_size(install_ / "yonu"));
        json const updater = manifest_entry("yonu_updater", updater_hash, fs::file_size(install_ / "yonu_updater"));
        std::ofstream(install_ / "manifest.json")
            << manifest("1.4.26", 10426,
                        {program, updater,
                         manifest_entry(kChanged, platform::sha256_hex(kOldContent), sizeof kOldContent - 1)})
                   .dump(2);
        origin_.add_file(kChanged, kNewContent);
        origin_.set_manifest_text(
            manifest(
                "1.4.27", 10427,
                {program, updater, manifest_entry(kChanged, platform::sha256_hex(kNewContent), sizeof kNewContent - 1)})
                .dump(2));
        ASSERT_TRUE(origin_.start());

        // The web application's pages.
        peers::Reply page = peers::Reply::text("<!doctype html><html><body>Yonu</body></html>");
        page.content_type = "text/html; charset=utf-8";
        for (char const* path : {"/", "/agente", "/toast/*", "/overlay", "/champ-select/*"})
            service_.server().on("GET", path, page);
        ASSERT_TRUE(service_.start());

        host_.emplace(bus_.address());
        ASSERT_TRUE(host_->ready());
    }

    void TearDown() override {
        host_.reset();
        // Whatever still runs from the install folder (the restarted program,
        // an updater that hung) ends here: asked first, then killed.
        if (first_.started() && !first_.exit_code()) {
            first_.kill();
            first_.wait_for(10s);
        }
        for (int sig : {SIGTERM, SIGKILL}) {
            auto const left = running_from_install();
            if (left.empty()) break;
            for (pid_t pid : left) ::kill(pid, sig);
            eventually([&] { return running_from_install().empty(); }, sig == SIGTERM ? 60s : 10s);
        }
        EXPECT_TRUE(running_from_install().empty());
        std::error_code ec;
        if (!root_.empty()) fs::remove_all(root_, ec);
    }

    std::vector<pid_t> running_from_install() const {
        std::vector<pid_t> out;
        auto const list = platform::list_processes();
        if (!list) return out;
        std::string const folder = install_.string();
        for (auto const& p : *list) {
            std::string const image = platform::process_image_path(p.pid);
            if (image.rfind(folder + "/", 0) == 0 && alive(static_cast<pid_t>(p.pid)))
                out.push_back(static_cast<pid_t>(p.pid));
        }
        return out;
    }

    platform::SpawnOptions yonu_in_agent_mode() const {
        platform::SpawnOptions o;
        o.argv = {(install_ / "yonu").string(), "--agente", "--nome=Sala"};
        o.working_dir = root_.string();
        o.stdin_mode = platform::StreamMode::Null;
        o.stdout_mode = platform::StreamMode::Null;
        o.stderr_mode = platform::StreamMode::Null;
        // The updater and the program it starts again inherit all of this.
        o.env = {{"XDG_DATA_HOME", data_home_.string()},
                 {"XDG_STATE_HOME", (root_ / "state").string()},
                 {"YONU_DEBUG_LOG", log_.string()},
                 {"YONU_WEB_ORIGIN", service_.web_origin()},
                 {"YONU_STORAGE_ORIGIN", origin_.origin()},
                 {"YONU_CA_FILE", origin_.ca_file()},
                 {"YONU_LIVE_CLIENT_ORIGIN", "https://127.0.0.1:1"},
                 {"DBUS_SESSION_BUS_ADDRESS", bus_.address()},
                 {"ASAN_OPTIONS", "detect_leaks=0"}};
        return o;
    }

    // Lines of the debug log written by the process with that id.
    bool logged(pid_t pid, std::string const& text) const {
        return slurp(log_).find("[PID " + std::to_string(pid) + "] " + text) != std::string::npos;
    }
    // Every process that logged `text`.
    std::set<pid_t> pids_that_logged(std::string const& text) const {
        std::set<pid_t> out;
        std::istringstream in(slurp(log_));
        for (std::string line; std::getline(in, line);) {
            if (line.find(text) == std::string::npos) continue;
            auto const at = line.find("[PID ");
            if (at != std::string::npos) out.insert(static_cast<pid_t>(std::atol(line.c_str() + at + 5)));
        }
        return out;
    }

    std::size_t agent_page_loads() {
        auto const loads = service_.server().requests("GET", "/agente");
        return static_cast<std::size_t>(
            std::count_if(loads.begin(), loads.end(), [](auto const& r) { return r.query == "source=desktop"; }));
    }

    // The tray's menu as the panel reads it, once the item registered.
    bool menu_offers(int id) {
        host_->send("read");
        auto item = host_->next("item", 10s);
        if (!item) return false;
        for (auto const& e : (*item)["menu"])
            if (e.value("id", 0) == id && e.value("enabled", true)) return true;
        return false;
    }

    testing::PrivateBus bus_;
    peers::FakeService service_;
    peers::FakeUpdateOrigin origin_;
    std::optional<testing::FakeSniHost> host_;
    fs::path root_, install_, data_home_, log_;
    platform::ChildProcess first_;
};

TEST_F(UpdateE2E, RestartAndUpdateFromTheTraySwapsTheFileAndComesBackInAgentMode) {
    ASSERT_TRUE(first_.start(yonu_in_agent_mode()));
    pid_t const first_pid = first_.pid();
    ASSERT_TRUE(
        eventually([&] { return logged(first_pid, "[Yonu] All services started. Entering message loop..."); }, 120s))
        << slurp(log_);
    EXPECT_TRUE(logged(first_pid, "[Yonu] modo agente: Sala"));
    ASSERT_TRUE(eventually([&] { return agent_page_loads() >= 1; }, 60s));

    // The checker announces 1.4.27: the tray then offers command 1005.
    ASSERT_TRUE(host_->next("registered", 60s)) << "the tray never registered with the panel";
    ASSERT_TRUE(eventually([&] { return menu_offers(1005); }, 90s)) << slurp(log_);
    std::size_t const loads_before = agent_page_loads();
    ASSERT_TRUE(host_->act("click 1005"));

    // The program quits on its own, having started the updater.
    auto const code = first_.wait_for(120s);
    ASSERT_TRUE(code.has_value()) << "yonu did not quit after command 1005";
    EXPECT_EQ(*code, 0);
    std::string const log = slurp(log_);
    EXPECT_NE(log.find("[UpdateChecker] updater spawned, exiting host process."), std::string::npos) << log;
    EXPECT_TRUE(logged(first_pid, "[Yonu] Encerrado."));

    // The real updater swaps the changed file and starts the program again.
    fs::path const updater_log = root_ / "state" / "yonu" / "yonu_updater.log";
    ASSERT_TRUE(
        eventually([&] { return slurp(updater_log).find("=== Yonu Updater exit rc=") != std::string::npos; }, 120s))
        << slurp(updater_log);
    std::string const ulog = slurp(updater_log);
    for (std::string const& line :
         {"[INFO] Cmdline: --apply --wait-pids=" + std::to_string(first_pid),
          std::string("[INFO] Process gate cleared."), "[INFO] Relaunching " + (install_ / "yonu").string(),
          std::string("[INFO] === Yonu Updater exit rc=0 ===")})
        EXPECT_NE(ulog.find(line), std::string::npos) << line << "\n" << ulog;
    EXPECT_EQ(slurp(install_ / kChanged), kNewContent);
    EXPECT_FALSE(fs::exists(install_ / (std::string(kChanged) + ".new")));
    EXPECT_EQ(json::parse(slurp(install_ / "manifest.json"), nullptr, false).value("version", ""), "1.4.27");

    // The program started again without arguments restores them: agent mode
    // "Sala", its page loaded again, the saved arguments gone.
    std::set<pid_t> restarted;
    ASSERT_TRUE(eventually(
        [&] {
            restarted = pids_that_logged("[Yonu] modo agente: Sala");
            restarted.erase(first_pid);
            return !restarted.empty();
        },
        120s))
        << slurp(log_);
    ASSERT_EQ(restarted.size(), 1u);
    pid_t const second_pid = *restarted.begin();
    EXPECT_TRUE(alive(second_pid));
    EXPECT_TRUE(eventually([&] { return agent_page_loads() > loads_before; }, 60s))
        << "the fake service never saw /agente?source=desktop again";
    EXPECT_FALSE(fs::exists(data_home_ / "yonu" / "relaunch-args.txt"));
    EXPECT_TRUE(
        eventually([&] { return logged(second_pid, "[Yonu] All services started. Entering message loop..."); }, 60s));

    // It quits as usual.
    ::kill(second_pid, SIGTERM);
    EXPECT_TRUE(eventually([&] { return !alive(second_pid); }, 90s));
    EXPECT_TRUE(logged(second_pid, "[Yonu] Encerrado."));
}

// Quitting never waits on a server: with the update origin trickling its
// answer (never silent long enough for a no-progress limit), the program
// given SIGTERM ends within 5 s.
TEST_F(UpdateE2E, ATermSignalEndsTheProgramWhileItsUpdateCheckIsStalled) {
    peers::TricklePeer trickle(300ms);
    platform::SpawnOptions o = yonu_in_agent_mode();
    for (auto& [name, value] : o.env)
        if (name == "YONU_STORAGE_ORIGIN") value = trickle.origin();
    ASSERT_TRUE(first_.start(o));
    pid_t const pid = first_.pid();
    ASSERT_TRUE(eventually([&] { return logged(pid, "[Yonu] All services started. Entering message loop..."); }, 120s))
        << slurp(log_);
    ASSERT_TRUE(eventually([&] { return trickle.writes() >= 3; }, 60s)) << "the check never reached the origin";
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    auto const code = first_.wait_for(5s);
    EXPECT_TRUE(code.has_value()) << "still running 5 s after SIGTERM";
}

}  // namespace
}  // namespace yonu
