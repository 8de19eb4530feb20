#include <sys/stat.h>

#include <fstream>
#include <future>
#include <limits>
#include <thread>

#include "desktop/recording/recorder.h"
#include "desktop/shell/tray_menu.h"
#include "desktop/shell/update_checker.h"
#include "desktop/shell/update_gate.h"
#include "harness/trickle_peer.h"
#include "platform/http.h"
#include "platform/sha256.h"
#include "shell_fixture.h"
#include "update_origin/fake_update_origin.h"
#include "util/scoped_env.h"

namespace yonu {
namespace {

using peers::FakeUpdateOrigin;
using peers::OriginFileOptions;
using testing::ShellTest;

// A temporary install folder, the fake update origin and a checker that
// records what it announces.
class UpdateCheckerTest : public ShellTest {
protected:
    void SetUp() override {
        ShellTest::SetUp();
        install_ = path("install");
        std::filesystem::create_directories(install_);
        UpdateChecker::set_install_dir_for_tests(install_);
        ASSERT_TRUE(origin_.start());
        ::setenv("YONU_STORAGE_ORIGIN", origin_.origin().c_str(), 1);
        platform::set_default_ca_file(origin_.ca_file());
        checker_.on_update_available = [this](UpdateAvailableInfo const& i) { available_.push_back(i); };
        checker_.on_up_to_date = [this] { ++up_to_date_; };
    }
    void TearDown() override {
        UpdateChecker::set_install_dir_for_tests("");
        ::unsetenv("YONU_STORAGE_ORIGIN");
        ShellTest::TearDown();
    }
    void install(std::string const& name, std::string const& content) {
        std::ofstream(install_ + "/" + name, std::ios::binary) << content;
    }
    void installed_manifest(std::string const& text) { install("manifest.json", text); }
    std::string read(std::string const& name) {
        std::ifstream in(install_ + "/" + name, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    std::string install_;
    FakeUpdateOrigin origin_;
    UpdateChecker checker_;
    std::vector<UpdateAvailableInfo> available_;
    int up_to_date_ = 0;
};

TEST_F(UpdateCheckerTest, AnUpdaterThatDoesNotMatchItsDigestIsDeletedAndNeverRun) {
    install("yonu_updater", "old updater");
    origin_.set_release("1.4.28", 10428);
    origin_.add_file("yonu_updater", "new updater", OriginFileOptions::listed_hash(std::string(64, 'a')));
    std::string error;
    ASSERT_TRUE(checker_.do_check(error, false)) << error;
    EXPECT_EQ(read("yonu_updater"), "old updater");
    EXPECT_FALSE(std::filesystem::exists(install_ + "/yonu_updater.new"));
    EXPECT_TRUE(logged("[UpdateChecker] updater hash mismatch after download (got "));
    EXPECT_TRUE(logged("[UpdateChecker] updater swap failed."));
}

TEST_F(UpdateCheckerTest, AMatchingUpdaterReplacesTheOldOneExecutableAndIsRecorded) {
    install("yonu_updater", "old updater");
    installed_manifest(nlohmann::json{{"version", "1.4.27"},
                                      {"files", {{{"path", "yonu"}, {"hash", platform::sha256_hex("program")}}}}}
                           .dump());
    origin_.set_release("1.4.28", 10428);
    origin_.add_file("yonu", "program");
    origin_.add_file("yonu_updater", "new updater");
    std::string error;
    ASSERT_TRUE(checker_.do_check(error, false)) << error;
    EXPECT_EQ(read("yonu_updater"), "new updater");
    struct stat st {};
    ASSERT_EQ(::stat((install_ + "/yonu_updater").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    auto const manifest = nlohmann::json::parse(read("manifest.json"));
    EXPECT_EQ(manifest["files"][1]["hash"], platform::sha256_hex("new updater"));
    EXPECT_EQ(manifest["files"][1]["required"], true);
    // Only the updater changed: nothing to announce.
    EXPECT_FALSE(checker_.has_pending_update());
    EXPECT_TRUE(available_.empty());
    // The nocache value differs from the manifest's own request.
    for (auto const& q : origin_.queries("yonu_updater")) EXPECT_EQ(q.rfind("nocache=", 0), 0u) << q;
}

TEST_F(UpdateCheckerTest, ChangedFilesAreAnnouncedOncePerVersionUnlessAskedByHand) {
    installed_manifest(R"({"version":"1.4.27","files":[{"path":"yonu","hash":"old"}]})");
    origin_.set_release("1.4.28", 10428, "", "notas");
    origin_.add_file("yonu", "new program");
    origin_.add_file("extra.pak", "1234");
    std::string error;
    ASSERT_TRUE(checker_.do_check(error, false)) << error;
    ASSERT_EQ(available_.size(), 1u);
    EXPECT_EQ(available_[0].currentVersion, "1.4.27");
    EXPECT_EQ(available_[0].version, "1.4.28");
    EXPECT_EQ(available_[0].filesChanged, 2);
    EXPECT_EQ(available_[0].downloadSize, 11u + 4u);
    EXPECT_TRUE(checker_.has_pending_update());
    ASSERT_TRUE(checker_.do_check(error, false));
    EXPECT_EQ(available_.size(), 1u);
    EXPECT_TRUE(logged("[UpdateChecker] already announced version 1.4.28, skipping fire."));
    ASSERT_TRUE(checker_.do_check(error, true));
    EXPECT_EQ(available_.size(), 2u);
}

TEST_F(UpdateCheckerTest, AnUpToDateInstallIsReportedOnlyForAManualCheck) {
    origin_.set_release("1.4.27", 10427);
    origin_.add_file("yonu", "program");
    installed_manifest(nlohmann::json{{"version", "1.4.27"},
                                      {"files", {{{"path", "yonu"}, {"hash", platform::sha256_hex("program")}}}}}
                           .dump());
    std::string error;
    ASSERT_TRUE(checker_.do_check(error, false));
    EXPECT_EQ(up_to_date_, 0);
    ASSERT_TRUE(checker_.do_check(error, true));
    EXPECT_EQ(up_to_date_, 1);
    EXPECT_TRUE(logged("[UpdateChecker] no other diffs — already up to date."));
    EXPECT_EQ(UpdateChecker::installed_version(), "1.4.27");
}

TEST_F(UpdateCheckerTest, BrokenManifestsFailTheCheckWithTheirReason) {
    struct Case {
        std::string text;
        std::string error;
    };
    for (auto const& c : std::vector<Case>{{"{nope", "manifest parse: "},
                                           {R"({"version":"1"})", "manifest: missing files[]"},
                                           {R"([1])", "manifest: missing files[]"},
                                           {R"({"files":[3]})", "manifest: files[] element is not an object"}}) {
        origin_.set_manifest_text(c.text);
        std::string error;
        EXPECT_FALSE(checker_.do_check(error, false)) << c.text;
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    }
    origin_.set_manifest_status(500);
    std::string error;
    EXPECT_FALSE(checker_.do_check(error, false));
    EXPECT_EQ(error, "manifest fetch failed: HTTP 500");
}

// An origin that cannot be reached fails the check with the transport's own
// words, which the user reads, not a code of another system's interface.
TEST_F(UpdateCheckerTest, AnUnreachableOriginFailsTheCheckWithAReadableCause) {
    ::setenv("YONU_STORAGE_ORIGIN", "https://127.0.0.1:1", 1);
    std::string error;
    EXPECT_FALSE(checker_.do_check(error, false));
    EXPECT_EQ(error, "manifest fetch failed: Couldn't connect to server");
}

// Quitting never waits on a server: a check whose origin trickles its answer
// (never silent long enough for a no-progress limit) ends when the checker
// is stopped.
TEST_F(UpdateCheckerTest, StopEndsACheckTheOriginStallsAtOnce) {
    using namespace std::chrono_literals;
    auto trickle = std::make_unique<peers::TricklePeer>(300ms);
    ::setenv("YONU_STORAGE_ORIGIN", trickle->origin().c_str(), 1);
    checker_.start();
    ASSERT_TRUE(run_until([&] { return trickle->writes() >= 2; }, 10s)) << "the check never reached the origin";

    auto const started = std::chrono::steady_clock::now();
    auto stopping = std::async(std::launch::async, [this] { checker_.stop(); });
    bool const prompt = stopping.wait_for(5s) == std::future_status::ready;
    EXPECT_TRUE(prompt) << "stop() waited on the server";
    if (!prompt) trickle.reset();  // ends the answer, so that the test can go on
    stopping.get();
    if (prompt) EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST_F(UpdateCheckerTest, TheWindowsBuildsManifestIsRefusedBeforeAnythingIsDownloaded) {
    install("yonu_updater", "old updater");
    installed_manifest(
        R"({"version":"1.4.27","files":[{"path":"yonu","hash":"a"},{"path":"yonu-recorder","hash":"b"}]})");
    origin_.set_release("1.4.28", 10428);
    for (char const* exe : {"yonu.exe", "yonu-recorder.exe", "yonu_updater.exe", "libcef.dll"})
        origin_.add_file(exe, "windows build");
    std::string error;
    EXPECT_FALSE(checker_.do_check(error, true));
    EXPECT_EQ(error, "manifest is not this platform's release: it names the Windows file yonu.exe");
    EXPECT_EQ(read("yonu_updater"), "old updater");
    EXPECT_FALSE(std::filesystem::exists(install_ + "/yonu_updater.new"));
    EXPECT_TRUE(origin_.queries("yonu_updater.exe").empty());
    EXPECT_TRUE(available_.empty());
    EXPECT_FALSE(checker_.has_pending_update());
}

TEST(UpdaterCommand, WaitsForThisProcessAndTheOptionalSecond) {
    EXPECT_EQ(detail::updater_argv("/opt/yonu/yonu_updater", 4242, 0),
              (std::vector<std::string>{"/opt/yonu/yonu_updater", "--apply", "--wait-pids=4242"}));
    EXPECT_EQ(detail::updater_argv("u", 1, 7).back(), "--wait-pids=1,7");
    EXPECT_TRUE(detail::basename_equals_ci("bin\\YONU_UPDATER", "yonu_updater"));
    EXPECT_FALSE(detail::basename_equals_ci("yonu_updater.bak", "yonu_updater"));
}

// The walk of a release against the installation: the updater's entry is
// kept apart and never counted, and sizes that would overflow the download
// size stop it at the largest count instead of wrapping to a small one.
TEST(ManifestWalk, TheUpdaterIsLeftOutAndTheDownloadSizeNeverWraps) {
    std::uint64_t const most = std::numeric_limits<std::uint64_t>::max();
    nlohmann::json const release = {{"version", "1.4.27"},
                                    {"files",
                                     {{{"path", "yonu"}, {"hash", "aa"}, {"size", 10}},
                                      {{"path", "bin/YONU_UPDATER"}, {"hash", "uu"}, {"size", 7}},
                                      {{"path", "dados/grande.bin"}, {"hash", "bb"}, {"size", most}}}}};
    struct Case {
        char const* name;
        nlohmann::json installed;
        std::int32_t changed;
        std::uint64_t bytes;
    } const cases[] = {
        {"one file differs", {{"version", "1.4.26"}, {"files", {{{"path", "yonu"}, {"hash", "aa"}}}}}, 1, most},
        {"nothing installed", nlohmann::json::object(), 2, most},
        {"all installed", release, 0, 0},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ManifestWalk const walk = walk_manifests(release, c.installed);
        ASSERT_EQ(walk.error, "");
        EXPECT_EQ(walk.info.filesChanged, c.changed);
        EXPECT_EQ(walk.info.downloadSize, c.bytes);
        ASSERT_TRUE(walk.updater.has_value());
        EXPECT_EQ(walk.updater->path, "bin/YONU_UPDATER");
        EXPECT_EQ(walk.updater->size, 7u);
    }
}

class UpdateGateTest : public ShellTest {
protected:
    void SetUp() override {
        ShellTest::SetUp();
        g_app.update_checker = std::make_shared<UpdateChecker>();
        UpdateChecker::set_install_dir_for_tests(path("install"));
    }
    void TearDown() override {
        UpdateChecker::set_install_dir_for_tests("");
        ShellTest::TearDown();
    }
};

TEST_F(UpdateGateTest, NotesAreCutAfter600BytesThenEncoded) {
    EXPECT_EQ(cut_release_notes(std::string(600, 'x')), std::string(600, 'x'));
    EXPECT_EQ(cut_release_notes(std::string(601, 'x')), std::string(597, 'x') + "...");
    UpdateAvailableInfo info;
    info.version = "1.4.28";
    info.currentVersion = "1.4.27";
    info.downloadSize = 123;
    info.filesChanged = 2;
    info.releaseNotes = "Correções & mais";
    std::string const url = update_available_url(info);
    EXPECT_NE(url.find("/toast/update-available?source=desktop&version=1.4.28&currentVersion=1.4.27&forceUpdate=0"
                       "&size=123&filesChanged=2&notes=Corre%C3%A7%C3%B5es%20%26%20mais"),
              std::string::npos)
        << url;
}

TEST_F(UpdateGateTest, ANoticeDuringAMatchIsHeldAndShownOnceAtIdleWithTheNewest) {
    g_app.in_game_pipeline = true;
    UpdateAvailableInfo a;
    a.version = "1.4.28";
    UpdateAvailableInfo b;
    b.version = "1.4.29";
    on_update_announced(a);
    on_update_announced(b);
    EXPECT_EQ(count_logged("[Yonu] update: toast segurado até o fim da partida"), 2);
    EXPECT_EQ(g_update_pronta, "1.4.29");
    on_update_gate_idle();  // still in the match
    EXPECT_FALSE(logged("mostrando toast segurado"));
    g_app.in_game_pipeline = false;
    g_finalize_inflight = 1;
    on_update_gate_idle();  // the recording is still being saved
    EXPECT_FALSE(logged("mostrando toast segurado"));
    g_finalize_inflight = 0;
    on_update_gate_idle();
    on_update_gate_idle();
    EXPECT_EQ(count_logged("[Yonu] update: partida acabou — mostrando toast segurado"), 1);
}

// "Restart as administrator" quits this instance for the elevated one: asked
// during a match or while its recording is saved, it waits for idle, as an
// update does, and then asks for the password once.
TEST_F(UpdateGateTest, AnAdministratorRestartDuringAMatchWaitsForIdle) {
    std::string const bin = path("bin");
    std::filesystem::create_directories(bin);
    std::string const ran = path("pkexec-ran");
    {
        std::ofstream script(bin + "/pkexec");
        script << "#!/bin/sh\necho run >> '" << ran << "'\nexit 126\n";
    }
    std::filesystem::permissions(bin + "/pkexec", std::filesystem::perms::owner_all);
    char const* old_path = std::getenv("PATH");
    testing::ScopedEnv const path_env("PATH", bin + ":" + (old_path ? old_path : "/usr/bin:/bin"));

    g_app.in_game_pipeline = true;
    restart_as_admin();
    EXPECT_TRUE(logged("[Yonu] restart_as_admin: adiado (partida ou gravação finalizando)"));
    g_app.in_game_pipeline = false;
    g_finalize_inflight = 1;
    restart_as_admin();
    on_update_gate_idle();  // the recording is still being saved
    EXPECT_EQ(count_logged("[Yonu] restart_as_admin: adiado (partida ou gravação finalizando)"), 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(std::filesystem::exists(ran)) << "the password was asked during the match";

    g_finalize_inflight = 0;
    on_update_gate_idle();
    on_update_gate_idle();
    EXPECT_EQ(count_logged("[Yonu] restart_as_admin: gravação finalizada — reiniciando como administrador"), 1);
    auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!logged("[Yonu] restart_as_admin: usuário recusou o UAC ou falhou") &&
           std::chrono::steady_clock::now() < until) {
        drain_now();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::ifstream in(ran);
    std::string const runs((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(runs, "run\n");
    EXPECT_TRUE(logged("[Yonu] restart_as_admin: usuário recusou o UAC ou falhou"));
    EXPECT_FALSE(g_app.quit_requested);
}

TEST_F(UpdateGateTest, AnApplyDuringAMatchWaitsForIdleAndSavesTheArgumentsPrivately) {
    std::string const data = path("data");
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    set_own_command_line(R"("/opt/yonu/yonu" --agente --nome=Sala)");
    g_app.in_game_pipeline = true;
    apply_update_now();
    apply_update_now();
    EXPECT_EQ(count_logged("[Yonu] update: adiado (partida ou gravação finalizando)"), 2);
    g_app.in_game_pipeline = false;
    on_update_gate_idle();
    EXPECT_TRUE(logged("[Yonu] update: gravação finalizada — aplicando atualização pendente"));
    // No updater in the install folder: the program stays, the arguments wait.
    EXPECT_TRUE(logged("[UpdateChecker] updater not found at "));
    EXPECT_FALSE(g_app.quit_requested);
    std::string const saved = data + "/yonu/relaunch-args.txt";
    struct stat st {};
    ASSERT_EQ(::stat(saved.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::ifstream in(saved);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, R"("/opt/yonu/yonu" --agente --nome=Sala)");
    ::unsetenv("XDG_DATA_HOME");
    set_own_command_line("");
}

// Applying an update stops the engine first, which takes seconds when the
// engine does not answer its "quit" (here: five seconds, then it is killed).
// The stop runs beside the UI thread: the request returns at once, a second
// click is answered rather than stopping it again, the UI loop keeps running
// its work, and the update goes on once the engine is down.
TEST_F(UpdateGateTest, TheEngineIsStoppedBesideTheUiThread) {
    namespace fs = std::filesystem;
    fs::path const engine_dir = path("bin");
    fs::create_directories(engine_dir);
    fs::create_symlink(std::string(YONU_BIN_DIR) + "/fake-recorder", engine_dir / "yonu-recorder");
    std::ofstream(engine_dir / "scenario.json") << R"({"replies": {"quit": [[{"hang": true}]]}})";
    auto recorder = std::make_shared<Recorder>();
    recorder->set_exe_dir(engine_dir.string());
    recorder->set_ffmpeg_exe("");
    ASSERT_TRUE(recorder->initialize(""));
    g_app.recorder = recorder;
    std::string const data = path("data");
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    set_own_command_line(R"("/opt/yonu/yonu" --agente)");

    auto const asked = std::chrono::steady_clock::now();
    apply_update_now();
    apply_update_now();
    // Under a second where the engine's stop takes five, for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(1));
    EXPECT_EQ(count_logged("[Yonu] update: já em andamento"), 1);
    bool answered = false;
    post_to_ui_thread([&] { answered = true; });
    EXPECT_TRUE(run_until([&] { return answered; }, std::chrono::milliseconds(1000)));
    EXPECT_FALSE(logged("[Yonu] Recorder shut down."));

    ASSERT_TRUE(
        run_until([&] { return logged("[UpdateChecker] updater not found at "); }, std::chrono::milliseconds(30000)))
        << log_text();
    EXPECT_EQ(count_logged("[Yonu] Recorder shut down."), 1);
    EXPECT_FALSE(recorder->initialized.load());
    EXPECT_TRUE(fs::exists(data + "/yonu/relaunch-args.txt"));
    EXPECT_FALSE(g_app.quit_requested);
    // The updater missing, the program stays: a later request tries again.
    clear_log();
    apply_update_now();
    EXPECT_TRUE(run_until([&] { return logged("[UpdateChecker] updater not found at "); }));
    ::unsetenv("XDG_DATA_HOME");
    set_own_command_line("");
}

TEST_F(UpdateGateTest, WithoutArgumentsNothingIsSaved) {
    std::string const data = path("data");
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    set_own_command_line("/opt/yonu/yonu");
    apply_update_now();
    EXPECT_FALSE(std::filesystem::exists(data + "/yonu/relaunch-args.txt"));
    ::unsetenv("XDG_DATA_HOME");
    set_own_command_line("");
}

}  // namespace
}  // namespace yonu
