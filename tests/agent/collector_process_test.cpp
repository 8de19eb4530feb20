// The collector child: started from a Windows-style template with the
// broadcast and token filled in per argument, output appended to
// collector.log, the token kept out of the debug log, exits noticed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "desktop/agent/collector_process.h"
#include "desktop/util/debug_log.h"
#include "desktop/util/paths.h"
#include "util/fake_clock.h"

namespace fs = std::filesystem;
using yonu::CollectorProcess;

namespace {

std::string slurp(fs::path const& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_script(fs::path const& p, std::string const& body) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "#!/bin/sh\n" << body;
    fs::permissions(p, fs::perms::owner_all);
}

class CollectorProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/yonu-collector-XXXXXX";
        root_ = ::mkdtemp(tmpl);
        ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
        yonu::set_debug_log_path_for_tests((root_ / "yonu-debug.log").string());
        pkg_ = root_ / "pkg";
        // Prints each argument on its own line and the working folder, then
        // stays running (exec keeps the one process).
        write_script(
            pkg_ / "python" / "python.exe",
            "for a in \"$@\"; do echo \"arg[$a]\"; done\necho \"cwd[$(pwd)]\"\necho oops >&2\nexec sleep 30\n");
        write_script(pkg_ / "app" / "broadcast.py", "");
    }
    void TearDown() override {
        yonu::set_debug_log_path_for_tests("");
        fs::remove_all(root_);
    }
    std::string package_template() const {
        return "\"" + (pkg_ / "python/python.exe").string() + "\" \"" + (pkg_ / "app/broadcast.py").string() +
               "\" --broadcast {broadcast} --token {token}";
    }
    fs::path collector_log() const { return root_ / "data" / "yonu" / "collector.log"; }
    std::string debug_log() const { return slurp(root_ / "yonu-debug.log"); }
    // Bounded wait for the child's output to reach the log.
    std::string wait_log_for(std::string const& needle) {
        for (int i = 0; i < 500; ++i) {
            std::string text = slurp(collector_log());
            if (text.find(needle) != std::string::npos) return text;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return slurp(collector_log());
    }

    fs::path root_, pkg_;
    std::shared_ptr<yonu::testing::FakeClock> clock_ = std::make_shared<yonu::testing::FakeClock>();
};

TEST_F(CollectorProcessTest, StartsInScriptFolderWithOutputInItsLogAndNoTokenLogged) {
    CollectorProcess collector(clock_);
    collector.set_template(package_template());
    ASSERT_TRUE(collector.start("canal-1", "s3cr3t-token"));
    std::string out = wait_log_for("oops");
    EXPECT_NE(out.find("arg[canal-1]"), std::string::npos) << out;
    EXPECT_NE(out.find("arg[s3cr3t-token]"), std::string::npos) << out;
    EXPECT_NE(out.find("cwd[" + (pkg_ / "app").string() + "]"), std::string::npos) << out;
    EXPECT_NE(out.find("oops"), std::string::npos) << "stderr goes to the same file";

    struct stat st {};
    ASSERT_EQ(::stat(collector_log().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    collector.stop();
    EXPECT_TRUE(collector.broadcast().empty());
    std::string log = debug_log();
    EXPECT_NE(log.find("[Coletor] iniciado pro canal canal-1"), std::string::npos) << log;
    EXPECT_NE(log.find("[Coletor] parado"), std::string::npos) << log;
    EXPECT_EQ(log.find("s3cr3t-token"), std::string::npos) << log;
}

TEST_F(CollectorProcessTest, SameBroadcastIsNotRestartedAnotherOneIs) {
    CollectorProcess collector(clock_);
    collector.set_template(package_template());
    ASSERT_TRUE(collector.start("b1", "t1"));
    pid_t first = collector.pid();
    EXPECT_TRUE(collector.start("b1", "another-token"));
    EXPECT_EQ(collector.pid(), first);

    ASSERT_TRUE(collector.start("b2", "t1"));
    EXPECT_NE(collector.pid(), first);
    EXPECT_EQ(collector.broadcast(), "b2");
    EXPECT_NE(::kill(first, 0), 0) << "the old collector was ended";
}

TEST_F(CollectorProcessTest, RefusesEmptyInputsWithoutStartingOrLogging) {
    CollectorProcess collector(clock_);
    EXPECT_FALSE(collector.start("b", "t")) << "no template";
    collector.set_template(package_template());
    EXPECT_FALSE(collector.start("", "t"));
    EXPECT_FALSE(collector.start("b", ""));
    EXPECT_FALSE(collector.running());
    EXPECT_EQ(debug_log().find("[Coletor]"), std::string::npos);
}

TEST_F(CollectorProcessTest, ValuesStayInsideTheirArgument) {
    // A configured template: a program from PATH-less path, a script after a
    // blank, the broadcast glued to an option; the token is not used.
    write_script(root_ / "tools" / "run", "for a in \"$@\"; do echo \"arg[$a]\"; done\necho \"cwd[$(pwd)]\"\n");
    CollectorProcess collector(clock_);
    collector.set_template((root_ / "tools/run").string() + " " + (root_ / "tools/col.py").string() +
                           " --id={broadcast}");
    ASSERT_TRUE(collector.start("x\" --evil \"y .py/z", "t0k3n-zq"));
    std::string out = wait_log_for("cwd[");
    EXPECT_NE(out.find("arg[--id=x\" --evil \"y .py/z]"), std::string::npos) << out;
    EXPECT_EQ(out.find("arg[--evil]"), std::string::npos) << out;
    EXPECT_NE(out.find("cwd[" + (root_ / "tools").string() + "]"), std::string::npos) << out;
    EXPECT_EQ(out.find("t0k3n-zq"), std::string::npos);
}

TEST_F(CollectorProcessTest, ExitOnItsOwnIsNoticedAndLogged) {
    // 259 is the Windows "still active" code; here only waitpid decides.
    write_script(root_ / "quits", "exit 3\n");
    CollectorProcess collector(clock_);
    collector.set_template((root_ / "quits").string() + " {broadcast} {token}");
    ASSERT_TRUE(collector.start("b", "t"));
    bool alive = true;
    for (int i = 0; i < 500 && alive; ++i) {
        alive = collector.running();
        if (alive) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(alive);
    EXPECT_TRUE(collector.broadcast().empty());
    EXPECT_NE(debug_log().find("[Coletor] saiu sozinho (exit 3)"), std::string::npos) << debug_log();
    EXPECT_EQ(debug_log().find("[Coletor] parado"), std::string::npos);
}

TEST_F(CollectorProcessTest, MissingProgramFailsAndIsLogged) {
    CollectorProcess collector(clock_);
    collector.set_template("\"" + (root_ / "nope.exe").string() + "\" {token}");
    EXPECT_FALSE(collector.start("b", "secret"));
    std::string log = debug_log();
    EXPECT_NE(log.find("[Coletor] CreateProcess falhou err=2"), std::string::npos) << log;
    EXPECT_EQ(log.find("secret"), std::string::npos);
}

TEST(CollectorCommand, FillsPlaceholdersAfterSplitting) {
    auto c = yonu::collector_command(
        R"("C:\c\python\python.exe" "C:\c\app\broadcast.py" --broadcast {broadcast} --token {token})", "a b",
        "{broadcast}");
    ASSERT_EQ(c.argv.size(), 6u);
    EXPECT_EQ(c.argv[0], R"(C:\c\python\python.exe)");
    EXPECT_EQ(c.argv[3], "a b");
    EXPECT_EQ(c.argv[5], "{broadcast}") << "an inserted value is not expanded again";
    EXPECT_EQ(c.working_dir, R"(C:\c\app)");
    EXPECT_EQ(yonu::collector_command("col --id {broadcast}", "b", "t").working_dir, "");
}

}  // namespace
