#include <sys/stat.h>
#include <utime.h>

#include <fstream>

#include "desktop/shell/command_line.h"
#include "platform/process.h"
#include "shell_fixture.h"

namespace yonu {
namespace {

using testing::ShellTest;

TEST(SplitCommandLine, IsTheInverseOfJoin) {
    std::vector<std::vector<std::string>> const cases = {
        {"/opt/yonu/yonu"},
        {"/opt/my apps/yonu", "--agente", "--nome=Sala"},
        {"yonu", "", "a b", "tab\there"},
        {"yonu", "say \"hi\"", "back\\slash", "trail\\", "q\\\"x", "\\\\\""},
        {"yonu", "--nome=Sala $HOME 'x'"},
    };
    for (auto const& args : cases) {
        auto const line = platform::join_command_line(args);
        EXPECT_EQ(platform::split_command_line(line), args) << line;
    }
}

TEST(SplitCommandLine, FollowsTheSystemSplittersQuotingRules) {
    using V = std::vector<std::string>;
    EXPECT_EQ(platform::split_command_line(R"(a "b c" d)"), (V{"a", "b c", "d"}));
    EXPECT_EQ(platform::split_command_line(R"(a\\\"b)"), (V{R"(a\"b)"}));
    EXPECT_EQ(platform::split_command_line(R"("a""b")"), (V{"a\"b"}));
    EXPECT_EQ(platform::split_command_line("  a\t\tb  "), (V{"a", "b"}));
    EXPECT_EQ(platform::split_command_line(""), V{});
}

TEST(StartFlags, ReadsTheFlagsAsTheirRulesSay) {
    struct Case {
        std::string line;
        bool overlay_test, page_only, agent;
        std::string nome;
    };
    auto pc = [] { return std::string("MAQUINA"); };
    std::vector<Case> const cases = {
        {"yonu", false, false, false, ""},
        {"yonu --agente --nome=Sala", false, false, true, "Sala"},
        {"yonu --agente", false, false, true, "MAQUINA"},
        {"yonu --agente --nome=", false, false, true, "MAQUINA"},
        {"yonu --agentex --nome=Sala", false, false, false, "Sala"},
        {"yonu --agente --nome=A --nome=B", false, false, true, "B"},
        {R"(yonu "/tmp/x--overlay-test/file")", true, false, false, ""},
        {"yonu --overlay-page-only", false, true, false, ""},
        {"--agente", false, false, false, ""},  // the program path is never an argument
    };
    for (auto const& c : cases) {
        StartFlags const f = parse_start_flags(c.line, pc);
        EXPECT_EQ(f.overlay_test, c.overlay_test) << c.line;
        EXPECT_EQ(f.overlay_page_only, c.page_only) << c.line;
        EXPECT_EQ(f.agent_mode, c.agent) << c.line;
        EXPECT_EQ(f.agent_nome, c.nome) << c.line;
    }
    EXPECT_EQ(parse_start_flags("yonu --agente", [] { return std::string(); }).agent_nome, "Agente");
}

class RelaunchArgsTest : public ShellTest {
protected:
    std::string write(std::string const& content, std::chrono::seconds age) {
        std::string const file = path("relaunch-args.txt");
        std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
        auto const when = std::chrono::system_clock::now() - age;
        auto const secs = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
        struct utimbuf times {
            static_cast<time_t>(secs), static_cast<time_t>(secs)
        };
        utime(file.c_str(), &times);
        return file;
    }
};

TEST_F(RelaunchArgsTest, AFreshFileReplacesTheCommandLineAndOthersAreOnlyDeleted) {
    std::string const saved = R"("/opt/yonu/yonu" --agente --nome=Sala)";
    struct Case {
        std::string content;
        std::chrono::seconds age;
        bool used;
    };
    std::vector<Case> const cases = {
        {saved, std::chrono::seconds(10), true},
        {saved, std::chrono::seconds(601), false},
        {saved, std::chrono::seconds(-60), false},  // dated a minute ahead
        {"", std::chrono::seconds(10), false},
    };
    for (auto const& c : cases) {
        std::string const file = write(c.content, c.age);
        std::string const line = restore_relaunch_args("yonu", file, std::chrono::system_clock::now());
        EXPECT_EQ(line, c.used ? saved : "yonu") << c.age.count();
        EXPECT_FALSE(std::filesystem::exists(file)) << c.age.count();
    }
    StartFlags const f = parse_start_flags(
        restore_relaunch_args("yonu", write(saved, std::chrono::seconds(10)), std::chrono::system_clock::now()),
        nullptr);
    EXPECT_TRUE(f.agent_mode);
    EXPECT_EQ(f.agent_nome, "Sala");
}

TEST_F(RelaunchArgsTest, NoFileLeavesTheCommandLine) {
    EXPECT_EQ(restore_relaunch_args("yonu", path("missing.txt"), std::chrono::system_clock::now()), "yonu");
}

}  // namespace
}  // namespace yonu
