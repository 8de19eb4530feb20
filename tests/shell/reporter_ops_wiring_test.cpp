#include "desktop/shell/reporter_ops_wiring.h"

#include "desktop/core/config_manager.h"
#include "desktop/league/lcu_service.h"
#include "desktop/reporting/reporter_ops.h"
#include "desktop/shell/auth.h"
#include "shell_fixture.h"

namespace yonu {
namespace {

using testing::ShellTest;

class ReporterOpsWiringTest : public ShellTest {
protected:
    void SetUp() override {
        ShellTest::SetUp();
        ::setenv("XDG_DATA_HOME", path("data").c_str(), 1);
    }
    void TearDown() override {
        if (g_app.lcu) g_app.lcu->stop();
        ShellTest::TearDown();
        ::unsetenv("XDG_DATA_HOME");
    }
};

// Login starts the reporter operations and logout stops them; without a
// Riot ID from the League client they ask the service nothing.
TEST_F(ReporterOpsWiringTest, TheTokenStartsAndStopsThem) {
    LcuProcessProbe probe;
    probe.find_processes = [](std::wstring const&) { return std::vector<ProcessInfo>{}; };
    g_app.lcu = std::make_shared<LcuService>(LcuTiming{}, probe);
    g_app.config = std::make_shared<ConfigManager>();
    create_reporter_ops("https://127.0.0.1:1/api");
    ASSERT_TRUE(g_app.reporter_ops);
    EXPECT_EQ(g_app.reporter_ops->riot_id_path(), "");

    apply_auth_token("tok-1", "config.json");
    EXPECT_TRUE(logged("[ReporterOps] started"));
    apply_auth_token("", "web bridge");
    EXPECT_TRUE(logged("[ReporterOps] stopped"));
    stop_reporter_ops();
    EXPECT_EQ(count_logged("[ReporterOps] stopped"), 1);
}

}  // namespace
}  // namespace yonu
