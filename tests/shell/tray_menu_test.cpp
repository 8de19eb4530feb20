#include <sys/stat.h>

#include <algorithm>
#include <deque>
#include <fstream>
#include <mutex>
#include <optional>

#include "desktop/core/config_manager.h"
#include "desktop/shell/league_folder.h"
#include "desktop/shell/tray_menu.h"
#include "desktop/util/strings.h"
#include "platform/child_process.h"
#include "platform/dialogs.h"
#include "shell_fixture.h"

namespace yonu {
namespace {

using testing::ShellTest;

// Dialogs answered from a script, every question recorded.
class ScriptedDialogs : public platform::Dialogs {
public:
    std::optional<std::string> save_answer;
    bool yes = false;
    bool can_show = true;
    std::vector<std::string> boxes;  // "caption|text"
    std::mutex mutex;

    bool available() override { return can_show; }
    std::optional<std::string> save_file(platform::SaveFileRequest const& r) override {
        std::lock_guard<std::mutex> lock(mutex);
        ++saves;
        last_save = r;
        return save_answer;
    }
    std::optional<std::string> folder_answer;
    std::optional<std::string> pick_folder(std::string const&, std::string const&) override { return folder_answer; }
    bool message_box(std::string const& text, std::string const& caption, platform::MessageIcon,
                     platform::MessageButtons buttons) override {
        std::lock_guard<std::mutex> lock(mutex);
        boxes.push_back(caption + "|" + text);
        return buttons == platform::MessageButtons::YesNo ? yes : true;
    }
    platform::SaveFileRequest last_save;
    int saves = 0;
};

class TrayMenuTest : public ShellTest {
protected:
    void SetUp() override {
        ShellTest::SetUp();
        dialogs_ = std::make_shared<ScriptedDialogs>();
        previous_dialogs_ = platform::set_dialogs(dialogs_);
        exe_dir_ = path("exe");
        tmp_ = path("tmp");
        std::filesystem::create_directories(exe_dir_);
        std::filesystem::create_directories(tmp_);
        ::setenv("TMPDIR", tmp_.c_str(), 1);
    }
    void TearDown() override {
        platform::set_dialogs(previous_dialogs_);
        ::unsetenv("TMPDIR");
        ShellTest::TearDown();
    }
    void write(std::string const& file, std::string const& content) { std::ofstream(file) << content; }

    std::shared_ptr<ScriptedDialogs> dialogs_;
    std::shared_ptr<platform::Dialogs> previous_dialogs_;
    std::string exe_dir_, tmp_;
};

TEST_F(TrayMenuTest, StatusWithoutAClientSaysSo) {
    StatusValues const v = gather_status();
    std::string const url = status_toast_url("1.4.27", v);
    EXPECT_NE(url.find("/toast/status?source=desktop&version=1.4.27&lcuConnected=0&summoner=&phase=None&recording=0"
                       "&uploadCount=0&coachOn=0"),
              std::string::npos)
        << url;
    StatusValues named;
    named.lcu_connected = true;
    named.summoner = "Eu Mesmo#BR1";
    named.phase = "InProgress";
    EXPECT_NE(status_toast_url("1", named).find("&summoner=Eu%20Mesmo%23BR1&phase=InProgress"), std::string::npos);
}

TEST_F(TrayMenuTest, LogFilesAreTheLogsBesideTheProgramAndTheUpdatersOnce) {
    write(exe_dir_ + "/yonu-debug.log", "a");
    write(exe_dir_ + "/it's.log", "b");
    write(exe_dir_ + "/notes.txt", "c");
    std::filesystem::create_directories(exe_dir_ + "/folder.log");
    EXPECT_EQ(collect_log_files(exe_dir_, tmp_),
              (std::vector<std::string>{exe_dir_ + "/it's.log", exe_dir_ + "/yonu-debug.log"}));
    write(tmp_ + "/yonu_updater.log", "d");
    EXPECT_EQ(collect_log_files(exe_dir_, tmp_).back(), tmp_ + "/yonu_updater.log");
    EXPECT_EQ(collect_log_files(exe_dir_, exe_dir_).size(), 2u);  // no "yonu_updater.log" there
    std::tm t{};
    t.tm_year = 126, t.tm_mon = 11, t.tm_mday = 4, t.tm_hour = 9, t.tm_min = 5, t.tm_sec = 7;
    EXPECT_EQ(default_logs_zip_name(t), "yonu-logs-20261204-090507.zip");
}

TEST_F(TrayMenuTest, TheZipHoldsEveryLogAndReplacesAnOldFileOfThatName) {
    write(exe_dir_ + "/yonu-debug.log", "first");
    write(exe_dir_ + "/it's.log", "second");
    std::string const target = path("saída's logs.zip");
    write(target, "stale, not a zip");
    dialogs_->save_answer = target;
    dialogs_->yes = false;
    run_get_logs(std::chrono::seconds(30), "zip", exe_dir_, tmp_);
    ASSERT_EQ(dialogs_->boxes.size(), 1u);
    EXPECT_EQ(dialogs_->boxes[0], "Logs salvos|Logs salvos em:\n" + target + "\n\nAbrir a pasta?");
    EXPECT_EQ(dialogs_->last_save.default_name.rfind("yonu-logs-", 0), 0u);
    EXPECT_EQ(dialogs_->last_save.title, "Salvar logs do yonu");
    platform::ChildProcess unzip;
    platform::SpawnOptions o;
    o.argv = {"unzip", "-l", target};
    o.search_path = true;
    o.stdout_mode = platform::StreamMode::Pipe;
    ASSERT_TRUE(unzip.start(o));
    std::string out;
    while (unzip.read_stdout(out, std::chrono::seconds(5)) == platform::PipeRead::Data) {}
    EXPECT_EQ(unzip.wait(), 0) << out;
    EXPECT_NE(out.find("yonu-debug.log"), std::string::npos) << out;
    EXPECT_NE(out.find("it's.log"), std::string::npos) << out;
    // Nothing left beside it.
    int files = 0;
    for (auto const& e : std::filesystem::directory_iterator(dir_))
        if (e.path().extension() == ".zip") ++files;
    EXPECT_EQ(files, 1);
}

// "yonu_updater.log" may lie both in the logs folder and where an earlier
// version wrote it; zip refuses two entries of one name, so the second one's
// entry is renamed, and both contents arrive.
TEST_F(TrayMenuTest, TwoLogsOfOneNameBothReachTheZip) {
    write(exe_dir_ + "/yonu_updater.log", "beside the program");
    write(exe_dir_ + "/yonu-debug.log", "debug");
    write(tmp_ + "/yonu_updater.log", "in the temporary folder");
    EXPECT_EQ(log_zip_entry_names({"/a/x.log", "/b/X.LOG", "/c/temp-x.log", "/d/y.log"}),
              (std::vector<std::string>{"x.log", "temp-X.LOG", "temp-temp-x.log", "y.log"}));

    std::string const target = path("logs.zip");
    dialogs_->save_answer = target;
    run_get_logs(std::chrono::seconds(30), "zip", exe_dir_, tmp_);
    ASSERT_EQ(dialogs_->boxes.size(), 1u);
    EXPECT_EQ(dialogs_->boxes[0].rfind("Logs salvos|", 0), 0u) << dialogs_->boxes[0];
    auto entry = [&](std::string const& name) {
        platform::ChildProcess unzip;
        platform::SpawnOptions o;
        o.argv = {"unzip", "-p", target, name};
        o.search_path = true;
        o.stdout_mode = platform::StreamMode::Pipe;
        if (!unzip.start(o)) return std::string("(unzip did not start)");
        std::string out;
        while (unzip.read_stdout(out, std::chrono::seconds(5)) == platform::PipeRead::Data) {}
        unzip.wait();
        return out;
    };
    EXPECT_EQ(entry("yonu_updater.log"), "beside the program");
    EXPECT_EQ(entry("temp-yonu_updater.log"), "in the temporary folder");
    EXPECT_EQ(entry("yonu-debug.log"), "debug");
    // The links made for zip are gone; the logs themselves stay.
    std::vector<std::string> left;
    for (auto const& e : std::filesystem::directory_iterator(tmp_)) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, (std::vector<std::string>{"yonu_updater.log"}));
}

TEST_F(TrayMenuTest, NoLogsOnlyTellsSoAndCancelTellsNothing) {
    dialogs_->save_answer = path("logs.zip");
    run_get_logs(std::chrono::seconds(30), "zip", exe_dir_, tmp_);
    ASSERT_EQ(dialogs_->boxes.size(), 1u);
    EXPECT_EQ(dialogs_->boxes[0], "Obter logs|Nenhum arquivo de log foi encontrado ainda.");
    EXPECT_FALSE(std::filesystem::exists(path("logs.zip")));

    write(exe_dir_ + "/yonu-debug.log", "x");
    dialogs_->boxes.clear();
    dialogs_->save_answer = std::nullopt;
    run_get_logs(std::chrono::seconds(30), "zip", exe_dir_, tmp_);
    EXPECT_TRUE(dialogs_->boxes.empty());
    EXPECT_EQ(log_text(), "");

    // No dialog can be shown at all: that is said in the log, not taken for a cancel.
    dialogs_->can_show = false;
    dialogs_->saves = 0;
    run_get_logs(std::chrono::seconds(30), "zip", exe_dir_, tmp_);
    EXPECT_EQ(dialogs_->saves, 0);
    EXPECT_TRUE(dialogs_->boxes.empty());
    EXPECT_TRUE(logged("[Yonu] get_logs: falha ao criar Save dialog"));
}

TEST_F(TrayMenuTest, AHangingZipIsEndedAndReportedAsAFailure) {
    std::string const fake_zip = path("zip");
    write(fake_zip, "#!/bin/sh\nexec sleep 30\n");
    ::chmod(fake_zip.c_str(), 0755);
    write(exe_dir_ + "/yonu-debug.log", "x");
    dialogs_->save_answer = path("logs.zip");
    auto const started = std::chrono::steady_clock::now();
    run_get_logs(std::chrono::milliseconds(300), fake_zip, exe_dir_, tmp_);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_TRUE(logged("[Yonu] get_logs: timeout de 30s, PowerShell encerrado"));
    EXPECT_TRUE(logged("[Yonu] get_logs: no Linux o programa encerrado foi o zip"));
    EXPECT_TRUE(logged("[Yonu] get_logs: PowerShell exit=1, 1 arquivos"));
    EXPECT_TRUE(logged("[Yonu] get_logs: no Linux o exit e o do programa zip"));
    ASSERT_EQ(dialogs_->boxes.size(), 1u);
    EXPECT_EQ(dialogs_->boxes[0], "Obter logs|Falha ao gerar o ZIP. Veja o yonu-debug.log.");
    EXPECT_FALSE(std::filesystem::exists(path("logs.zip")));
}

// pkexec hands the elevated program an empty environment: the user's Wine
// prefix (named outright when only HOME implies it), sound server and
// session bus go along, so its Windows programs run in the user's prefix;
// the home, the data folder and the program's own overrides do not.
TEST_F(TrayMenuTest, TheElevatedProgramKeepsTheUsersWinePrefixSoundAndBusOnly) {
    struct Var {
        char const* name;
        char const* value;
    };
    std::vector<Var> const vars = {{"HOME", "/home/jogador"},
                                   {"WINEPREFIX", nullptr},
                                   {"XDG_DATA_HOME", "/home/jogador/plugins-here"},
                                   {"YONU_STORAGE_ORIGIN", "https://attacker.example"},
                                   {"YONU_CA_FILE", "/home/jogador/ca.pem"},
                                   {"YONU_DEBUG_LOG", "/etc/shadow"},
                                   {"YONU_API_BASE", "https://attacker.example/api"},
                                   {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1000/bus"},
                                   {"PULSE_SERVER", "unix:/run/user/1000/pulse/native"},
                                   {"XDG_RUNTIME_DIR", "/run/user/1000"}};
    std::vector<std::pair<char const*, std::optional<std::string>>> saved;
    for (auto const& v : vars) {
        char const* old = std::getenv(v.name);
        saved.emplace_back(v.name, old ? std::optional<std::string>(old) : std::nullopt);
        if (v.value)
            ::setenv(v.name, v.value, 1);
        else
            ::unsetenv(v.name);
    }
    auto const has = [](std::vector<std::string> const& argv, std::string const& item) {
        return std::find(argv.begin(), argv.end(), item) != argv.end();
    };
    auto argv = pkexec_argv("/opt/yonu/yonu");
    EXPECT_EQ(argv.front(), "pkexec");
    EXPECT_EQ(argv.back(), "/opt/yonu/yonu");
    // What chooses code, files or update origins for the elevated instance
    // stays behind: its home and data folder come from the password entry.
    for (std::string const& item : argv)
        for (char const* name :
             {"HOME=", "XDG_DATA_HOME=", "YONU_STORAGE_ORIGIN=", "YONU_CA_FILE=", "YONU_DEBUG_LOG=", "YONU_API_BASE="})
            EXPECT_NE(item.rfind(name, 0), 0u) << item;
    for (std::string const& item :
         {"WINEPREFIX=/home/jogador/.wine", "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus",
          "PULSE_SERVER=unix:/run/user/1000/pulse/native", "XDG_RUNTIME_DIR=/run/user/1000"})
        EXPECT_TRUE(has(argv, item)) << item;

    ::setenv("WINEPREFIX", "/home/jogador/Games/league", 1);
    argv = pkexec_argv("/opt/yonu/yonu");
    EXPECT_TRUE(has(argv, "WINEPREFIX=/home/jogador/Games/league"));
    EXPECT_FALSE(has(argv, "WINEPREFIX=/home/jogador/.wine"));

    for (auto const& [name, value] : saved) {
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
}

TEST_F(TrayMenuTest, TheFolderPickerAndTheRememberedLeagueFolder) {
    std::wstring out = L"unchanged";
    EXPECT_FALSE(escolher_pasta(L"Onde", L"", out));
    EXPECT_EQ(out, L"unchanged");
    dialogs_->folder_answer = "/jogos/League of Legends";
    EXPECT_TRUE(escolher_pasta(L"Onde", L"", out));
    EXPECT_EQ(out, L"/jogos/League of Legends");

    ::setenv("XDG_DATA_HOME", path("data").c_str(), 1);
    g_app.config = std::make_shared<ConfigManager>();
    lembrar_pasta_do_lol(L"/jogos/LoL");
    EXPECT_EQ(g_app.config->lolInstallDir, "/jogos/LoL");
    lembrar_pasta_do_lol(L"");  // an empty folder never clears it
    EXPECT_EQ(g_app.config->lolInstallDir, "/jogos/LoL");
    ::unsetenv("XDG_DATA_HOME");
}

TEST_F(TrayMenuTest, AskingForTheLeagueFolderLeadsToTheInstallFolder) {
    std::string const install = path("Riot Games/League of Legends");
    std::filesystem::create_directories(install + "/Game");
    std::ofstream(install + "/Game/League of Legends.exe") << "MZ";
    std::filesystem::create_directories(path("vazia"));

    std::wstring out = L"unchanged";
    EXPECT_EQ(perguntar_pasta_do_lol(out), "Escolha a pasta do League of Legends pra assistir.");
    EXPECT_EQ(out, L"unchanged");

    dialogs_->folder_answer = path("vazia");
    EXPECT_EQ(perguntar_pasta_do_lol(out),
              "Essa pasta não tem o League of Legends. Escolha a que tem a pasta Game dentro.");
    EXPECT_EQ(out, L"");

    // The game's own folder picked instead of the install folder above it.
    dialogs_->folder_answer = install + "/Game";
    EXPECT_EQ(perguntar_pasta_do_lol(out), "");
    EXPECT_EQ(wide_to_utf8(out), install);
    EXPECT_NE(log_text().find("[Yonu] pasta do LoL escolhida: " + install), std::string::npos);
}

}  // namespace
}  // namespace yonu
