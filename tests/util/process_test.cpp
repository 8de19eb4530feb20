#include "desktop/util/process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "desktop/util/strings.h"
#include "platform/child_process.h"
#include "util/child_modes.h"

namespace yonu {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A copy of this test program running under the League client's name, with
// the client's flags on its command line.
class FakeClientProcess : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "yonu-proc-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        exe_ = dir_ + "/LeagueClientUx.exe";
        fs::copy_file(testing::self_exe(), exe_);
        fs::permissions(exe_, fs::perms::owner_all);
        platform::SpawnOptions o;
        o.argv = {exe_, "--app-port=1234", "--remoting-auth-token=x", "--install-directory=C:/Riot Games/League"};
        o.env.emplace_back("YONU_TEST_CHILD", "sleep");
        o.stdin_mode = platform::StreamMode::Pipe;
        ASSERT_TRUE(child_.start(o));
        ASSERT_TRUE(testing::wait_until_started(child_.pid()));
    }
    void TearDown() override {
        child_.kill();
        child_.wait();
        fs::remove_all(dir_);
    }
    std::uint32_t pid() const { return static_cast<std::uint32_t>(child_.pid()); }
    // Other programs (fake clients of other tests) may run under the same name.
    bool listed(std::wstring const& name) const {
        for (auto const& p : find_processes_by_name(name))
            if (p.pid == pid()) return true;
        return false;
    }

    std::string dir_, exe_;
    platform::ChildProcess child_;
};

TEST_F(FakeClientProcess, IsFoundByNameAndItsFlagsRead) {
    for (auto const& name : {L"LeagueClientUx.exe", L"leagueclientux.EXE"}) {
        auto found = find_processes_by_name(name);
        ASSERT_FALSE(found.empty());
        EXPECT_TRUE(listed(name));
        for (auto const& p : found) EXPECT_EQ(p.exe_name, L"LeagueClientUx.exe");  // the system's spelling
        EXPECT_TRUE(is_process_running(name));
    }
    EXPECT_FALSE(is_process_running(utf8_to_wide(exe_)));  // a name with a folder never matches
    EXPECT_FALSE(listed(L"LeagueClientUx"));
    EXPECT_FALSE(is_process_running(L"yonu-no-such-program.exe"));
    EXPECT_TRUE(find_processes_by_name(L"yonu-no-such-program.exe").empty());
    EXPECT_EQ(get_process_image_path(pid()), utf8_to_wide(exe_));

    CommandLineError error = CommandLineError::ReadFailed;
    std::wstring cmd = get_process_command_line_ex(pid(), &error);
    EXPECT_EQ(error, CommandLineError::None);
    EXPECT_EQ(extract_command_arg(cmd, L"--app-port="), L"1234");
    EXPECT_EQ(extract_command_arg(cmd, L"--remoting-auth-token="), L"x");
    EXPECT_EQ(extract_command_arg(cmd, L"--install-directory="), L"C:/Riot");
    EXPECT_EQ(get_process_command_line(pid()), cmd);
}

TEST_F(FakeClientProcess, EndedProcessesGiveReasons) {
    child_.close_stdin();  // the child ends; until collected it is a zombie
    std::this_thread::sleep_for(10ms);
    for (int i = 0; i < 500; ++i) {
        CommandLineError e = CommandLineError::None;
        if (get_process_command_line_ex(pid(), &e).empty() && e == CommandLineError::Empty) break;
        std::this_thread::sleep_for(10ms);
    }
    CommandLineError error = CommandLineError::None;
    EXPECT_EQ(get_process_command_line_ex(pid(), &error), L"");
    EXPECT_EQ(error, CommandLineError::Empty);
    child_.wait();
    EXPECT_EQ(get_process_command_line_ex(pid(), &error), L"");
    EXPECT_EQ(error, CommandLineError::OpenFailed);
    EXPECT_EQ(get_process_command_line_ex(pid(), nullptr), L"");
    EXPECT_EQ(get_process_image_path(pid()), L"");
    EXPECT_FALSE(listed(L"LeagueClientUx.exe"));
}

TEST(TerminateProcessesByName, EndsEveryProcessOfThatNameAndNoOther) {
    std::string tmpl = (fs::temp_directory_path() / "yonu-term-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    // A name no other test runs under, so parallel tests are never hit.
    std::string const name = "yonu-term-" + std::to_string(::getpid()) + ".exe";
    fs::copy_file(testing::self_exe(), tmpl + "/" + name);
    fs::copy_file(testing::self_exe(), tmpl + "/yonu-bystander");
    std::vector<std::unique_ptr<platform::ChildProcess>> children;
    for (auto const& exe : {name, name, std::string("yonu-bystander")}) {
        platform::SpawnOptions o;
        o.argv = {tmpl + "/" + exe};
        o.env.emplace_back("YONU_TEST_CHILD", "sleep");
        o.stdin_mode = platform::StreamMode::Pipe;
        children.push_back(std::make_unique<platform::ChildProcess>());
        ASSERT_TRUE(children.back()->start(o));
        ASSERT_TRUE(testing::wait_until_started(children.back()->pid()));
    }
    auto ended = terminate_processes_by_name(utf8_to_wide(name));
    std::vector<std::uint32_t> const expected = {static_cast<std::uint32_t>(children[0]->pid()),
                                                 static_cast<std::uint32_t>(children[1]->pid())};
    std::sort(ended.begin(), ended.end());
    EXPECT_EQ(ended, expected);
    for (int i = 0; i < 2; ++i) EXPECT_TRUE(children[i]->wait_for(10s).has_value());
    EXPECT_TRUE(children[2]->running());
    EXPECT_FALSE(terminate_process(static_cast<std::uint32_t>(children[2]->pid()), utf8_to_wide(name)));
    children[2]->kill();
    children[2]->wait();
    fs::remove_all(tmpl);
}

TEST(ExtractCommandArg, Cases) {
    struct Case {
        std::wstring line, key, value;
    };
    std::vector<Case> cases = {
        {L"x --app-port=1234 --y", L"--app-port=", L"1234"},
        {L"x --app-port=1234", L"--app-port=", L"1234"},
        {L"x\t--app-port=99\t--y", L"--app-port=", L"99"},
        {L"x \"--remoting-auth-token=abc\" y", L"--remoting-auth-token=", L"abc"},
        {L"x --token=\"quoted\"", L"--token=", L""},
        {L"x --other=1", L"--app-port=", L""},
        {L"x --APP-PORT=1", L"--app-port=", L""},
        {L"first second", L"", L"first"},
    };
    for (auto const& c : cases) EXPECT_EQ(extract_command_arg(c.line, c.key), c.value) << wide_to_utf8(c.line);
}

TEST(FindWindowByTitle, FirstVisibleMatchWithText) {
    auto model = std::make_shared<platform::DisplayModel>();
    auto previous = platform::set_current_display(model);
    model->add_monitor({0, 0, 1920, 1080}, {0, 0, 1920, 1040});
    auto bottom = model->add_window(platform::Rect{0, 0, 10, 10}, "League of Legends (TM) Client");
    platform::DisplayModel::Window hidden;
    hidden.rect = {0, 0, 10, 10};
    hidden.visible = false;
    hidden.title = "League of Legends (TM) Client";
    model->add_window(hidden);
    model->add_window(platform::Rect{0, 0, 10, 10}, "");
    EXPECT_EQ(find_window_by_title(L"League of Legends"), bottom);
    EXPECT_EQ(find_window_by_title(L"league of legends"), 0u);
    EXPECT_EQ(find_window_by_title(L""), bottom);
    platform::set_current_display(previous);
}

}  // namespace
}  // namespace yonu
