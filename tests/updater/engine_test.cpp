#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "harness/trickle_peer.h"
#include "platform/child_process.h"
#include "platform/process.h"
#include "platform/release_channel.h"
#include "update_origin/fake_update_origin.h"
#include "updater/manifest.h"
#include "updater/updater.h"
#include "updater/updater_log.h"
#include "updater/wide_text.h"
#include "util/fake_clock.h"

namespace yonu {
namespace {

namespace fs = std::filesystem;
using peers::FakeUpdateOrigin;
using peers::OriginFault;

struct Report {
    std::int32_t index, count;
    std::uint64_t done, total;
    std::string text;
};

struct UpdaterEngine : ::testing::Test {
    std::shared_ptr<testing::FakeClock> clock = std::make_shared<testing::FakeClock>();
    FakeUpdateOrigin origin;
    fs::path root, install, logFile;
    std::vector<Report> reports;

    // What the fake system says.
    bool elevated = false;
    std::optional<std::uint64_t> freeBytes = 1ull << 40;
    int pidPollsAlive = 0;    // polls during which the waited process still runs
    int namedPollsAlive = 0;  // polls during which a "yonu" process runs
    int inUsePollsLeft = 0;   // polls during which yonu's file is in use
    std::set<std::string> failingMoves;
    std::vector<std::string> movesAttempted;
    std::vector<std::uint32_t> pidsAsked;
    std::string originOverride;  // another origin than the fake one
    std::chrono::milliseconds requestBase{60000};
    std::uint64_t floorRate = std::uint64_t{64} * 1024;
    std::chrono::milliseconds unsizedAllowance{600000};

    void SetUp() override {
        root = fs::temp_directory_path() / ("yonu-updater-engine-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root);
        install = root / "Yonu";
        fs::create_directories(install);
        logFile = root / "yonu_updater.log";
        Logger::Instance().Open(logFile.string());
        origin.set_slow_piece_delay(std::chrono::milliseconds(1));
        ASSERT_TRUE(origin.start());
    }

    void TearDown() override {
        Logger::Instance().Close();
        fs::remove_all(root);
    }

    UpdaterSystem System() {
        UpdaterSystem s = RealUpdaterSystem();
        s.clock = clock;
        s.origin = originOverride.empty() ? origin.origin() : originOverride;
        s.requestBase = requestBase;
        s.floorBytesPerSecond = floorRate;
        s.unsizedAllowance = unsizedAllowance;
        s.caFile = origin.ca_file();
        s.isElevated = [this] { return elevated; };
        s.freeBytes = [this](std::string const&) { return freeBytes; };
        s.processRunning = [this](std::uint32_t pid) {
            pidsAsked.push_back(pid);
            return pidPollsAlive-- > 0;
        };
        s.installedProgramRunning = [this](std::string const& name, std::string const&) {
            return name == "yonu" && namedPollsAlive-- > 0;
        };
        s.fileInUse = [this](std::string const& path) { return path.ends_with("/yonu") && inUsePollsLeft-- > 0; };
        auto realMove = s.moveReplace;
        s.moveReplace = [this, realMove](std::string const& from, std::string const& to, int& err) {
            movesAttempted.push_back(to);
            if (failingMoves.count(fs::path(to).filename().string())) {
                err = 13;
                return false;
            }
            return realMove(from, to, err);
        };
        return s;
    }

    void Write(std::string const& rel, std::string const& content) {
        fs::path const p = install / rel;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << content;
    }
    std::string Read(std::string const& rel) const {
        std::ifstream in(install / rel, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    bool Exists(std::string const& rel) const { return fs::exists(install / rel); }

    // The installed release: its files and its manifest.json.
    ManifestInfo InstallRelease(std::string version, int code,
                                std::vector<std::pair<std::string, std::string>> const& files) {
        ManifestInfo m;
        m.version = std::move(version);
        m.versionCode = code;
        for (auto const& [path, content] : files) {
            Write(path, content);
            m.files.push_back({path, FakeUpdateOrigin::sha256(content), content.size(), true});
        }
        Write("manifest.json", ManifestParser::Generate(m));
        return m;
    }

    std::vector<std::string> NewFiles() const {
        std::vector<std::string> out;
        for (auto const& e : fs::recursive_directory_iterator(install))
            if (e.path().extension() == ".new") out.push_back(fs::relative(e.path(), install).string());
        return out;
    }

    std::string Log() const {
        std::ifstream in(logFile);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    struct Outcome {
        bool ok;
        std::wstring err;
        std::string errUtf8() const { return WideToUtf8(err); }
    };

    Outcome Run(std::vector<std::uint32_t> pids = {4242}) {
        Updater u(System());
        u.installFolder = Utf8ToWide(install.string());
        u.waitPids = pids;
        u.progress = [this](std::int32_t i, std::int32_t c, std::uint64_t d, std::uint64_t t, std::wstring const& s) {
            reports.push_back({i, c, d, t, WideToUtf8(s)});
        };
        std::wstring err;
        bool const ok = u.DoUpdate(err);
        return {ok, err};
    }

    std::size_t TotalFetches() {
        std::size_t n = 0;
        for (auto const& r : origin.server().requests())
            if (r.path != platform::release_folder() + "manifest.json") ++n;
        return n;
    }
};

TEST_F(UpdaterEngine, SwapsExactlyTheChangedFilesAndRewritesTheManifest) {
    InstallRelease(
        "1.0.0", 1,
        {{"yonu", "program v1"}, {"lib/core.so", "core v1"}, {"data/old.txt", "old"}, {"yonu_updater", "updater v1"}});
    origin.set_release("2.0.0", 2, "1.0.0");
    origin.add_file("yonu", "program v1");
    origin.add_file("lib/core.so", "core v2!");
    origin.add_file("sub dir/ação.txt", "novo");
    origin.add_file("YONU_UPDATER", "updater v2");
    origin.add_file("bin\\yonu_updater", "updater v2");

    Outcome const r = Run();
    ASSERT_TRUE(r.ok) << r.errUtf8();

    EXPECT_EQ(Read("yonu"), "program v1");
    EXPECT_EQ(Read("lib/core.so"), "core v2!");
    EXPECT_EQ(Read("sub dir/ação.txt"), "novo");
    EXPECT_EQ(Read("yonu_updater"), "updater v1");
    EXPECT_FALSE(Exists("data/old.txt"));
    EXPECT_TRUE(NewFiles().empty());
    EXPECT_EQ(Read("manifest.json"), ManifestParser::Generate(ManifestParser::Parse(origin.manifest_text())));

    EXPECT_EQ(origin.fetch_count("yonu"), 0u);
    EXPECT_EQ(origin.fetch_count("lib/core.so"), 1u);
    EXPECT_EQ(origin.fetch_count("sub dir/ação.txt"), 1u);
    EXPECT_EQ(origin.fetch_count("YONU_UPDATER"), 0u);
    EXPECT_EQ(origin.fetch_count("bin\\yonu_updater"), 0u);
    auto const seconds = std::chrono::duration_cast<std::chrono::seconds>(clock->system_now().time_since_epoch());
    EXPECT_EQ(origin.queries("lib/core.so"), std::vector<std::string>{"nocache=" + std::to_string(seconds.count())});
    for (auto const& req : origin.server().requests()) EXPECT_EQ(req.header("User-Agent"), "Yonu Updater/1.0");
    EXPECT_EQ(pidsAsked.front(), 4242u);

    ASSERT_GE(reports.size(), 6u);
    EXPECT_EQ(reports.front().text, "Verificando atualização...");
    EXPECT_EQ(reports.front().index, -1);
    std::uint64_t const total = 8 + 4;
    Report const& last = reports.back();
    EXPECT_EQ(std::tie(last.index, last.count, last.done, last.total, last.text),
              std::make_tuple(2, 2, total, total, std::string("Finalizando...")));
    std::vector<std::string> phases;
    for (Report const& p : reports)
        if (p.index < 0) phases.push_back(p.text);
    EXPECT_EQ(phases, (std::vector<std::string>{"Verificando atualização...", "Aguardando o Yonu encerrar...",
                                                "Instalando..."}));
    EXPECT_EQ(reports[1].index, 0);
    EXPECT_EQ(reports[1].text, "lib/core.so");

    std::string const log = Log();
    for (char const* line :
         {"[INFO] === DoUpdate started ===", "[INFO] Elevated: no", "[INFO] Loading local manifest from: ",
          "[INFO] Fetching remote manifest: https://127.0.0.1:", "[INFO] Remote version: 2.0.0 (5 files)",
          "[INFO] Skipping YONU_UPDATER (updater never updates itself).",
          "[INFO] Skipping bin\\yonu_updater (updater never updates itself).", "[INFO] minVersion in manifest: 1.0.0",
          "[INFO] Files to update: 2 (12 bytes)", "[INFO] Files to delete: 1", "[INFO] Downloading lib/core.so",
          "[INFO] Process gate cleared.", "[INFO] === DoUpdate finished OK ==="})
        EXPECT_NE(log.find(line), std::string::npos) << line;
}

TEST_F(UpdaterEngine, PathRuleTable) {
    struct Case {
        std::string path;
        bool safe;
    } const cases[] = {
        {"yonu", true},
        {"a/b\\c.dll", true},
        {"./a", true},
        {"a//b", true},
        {"a/./b", true},
        {"...", true},
        {"a..b/c", true},
        {std::string(512, 'a'), true},
        {"", false},
        {std::string(513, 'a'), false},
        {"/etc/passwd", false},
        {"\\share\\x", false},
        {"C:\\x", false},
        {"c:x", false},
        {"a:b", false},
        {"file.txt:stream", false},
        {"..", false},
        {"../x", false},
        {"a/../b", false},
        {"a\\..\\b", false},
        {"a/..", false},
        {"a\nb", false},
        {std::string("a\0b", 3), false},
        {"a\x1f", false},
        {"a\x7f", false},
    };
    for (auto const& c : cases) EXPECT_EQ(Updater::IsSafeRelativePath(c.path), c.safe) << c.path;
}

TEST_F(UpdaterEngine, AnUnsafePathFailsTheRunBeforeAnyDownload) {
    InstallRelease("1.0.0", 1, {});  // an installed release with no files
    for (std::string const& bad :
         std::vector<std::string>{"../escape.txt", "/tmp/abs.txt", "C:evil.dll", std::string(513, 'x')}) {
        origin.set_release("2.0.0", 2);
        origin.add_file("ok.txt", "fine");
        origin.add_file(bad, "payload");
        Outcome const r = Run();
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.errUtf8(), "Manifest inválido (caminho fora da pasta de instalação).");
        EXPECT_EQ(TotalFetches(), 0u) << bad;
        EXPECT_NE(Log().find("[ERROR] Manifest path rejected: " + bad), std::string::npos);
        origin.remove_file(bad);
    }
    EXPECT_FALSE(fs::exists(root / "escape.txt"));
}

TEST_F(UpdaterEngine, AnotherPlatformsReleaseIsRefusedBeforeAnythingIsFetchedOrDeleted) {
    std::vector<std::pair<std::string, std::string>> const installed = {
        {"yonu", "program v1"}, {"yonu-recorder", "recorder v1"}, {"yonu_updater", "updater v1"}, {"data.txt", "d1"}};
    struct Case {
        std::vector<std::string> remote;
        std::string reason;
    };
    // The Windows build's manifest, and one of ours that would delete the recorder.
    for (auto const& c : std::vector<Case>{{{"yonu.exe", "yonu-recorder.exe", "yonu_updater.exe", "bin/libcef.DLL"},
                                            "names the Windows file yonu.exe"},
                                           {{"yonu", "data.txt"}, "leaves out the installed program yonu-recorder"}}) {
        InstallRelease("1.0.0", 1, installed);
        std::string const manifestBefore = Read("manifest.json");
        FakeUpdateOrigin other;
        ASSERT_TRUE(other.start());
        other.set_release("2.0.0", 2);
        for (std::string const& path : c.remote) other.add_file(path, path + " v2");
        UpdaterSystem s = System();
        s.origin = other.origin();
        s.caFile = other.ca_file();
        Updater u(s);
        u.installFolder = Utf8ToWide(install.string());
        u.waitPids = {4242};
        std::wstring err;
        EXPECT_FALSE(u.DoUpdate(err));
        EXPECT_EQ(WideToUtf8(err), "O manifest remoto não é desta plataforma: nada foi baixado nem apagado.");
        EXPECT_NE(Log().find("[ERROR] Manifest is not this platform's release: it " + c.reason), std::string::npos)
            << Log();
        std::size_t fetches = 0;
        for (auto const& r : other.server().requests())
            if (r.path != platform::release_folder() + "manifest.json") ++fetches;
        EXPECT_EQ(fetches, 0u) << c.reason;
        for (auto const& [path, content] : installed) EXPECT_EQ(Read(path), content) << path;
        EXPECT_EQ(Read("manifest.json"), manifestBefore);
        EXPECT_TRUE(NewFiles().empty());
    }
}

TEST_F(UpdaterEngine, AnUnsafeDeletePathFailsTheRunToo) {
    ManifestInfo local = InstallRelease("1.0.0", 1, {{"a.txt", "a"}});
    local.files.push_back({"../outside.txt", FakeUpdateOrigin::sha256("x"), 1, true});
    Write("manifest.json", ManifestParser::Generate(local));
    std::ofstream(root / "outside.txt") << "keep me";
    origin.set_release("2.0.0", 2);
    origin.add_file("a.txt", "a2");

    Outcome const r = Run();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.errUtf8(), "Manifest inválido (caminho fora da pasta de instalação).");
    EXPECT_NE(Log().find("[ERROR] Manifest delete path rejected: ../outside.txt"), std::string::npos);
    EXPECT_TRUE(fs::exists(root / "outside.txt"));
    EXPECT_EQ(TotalFetches(), 0u);
}

TEST_F(UpdaterEngine, EveryFileNeedsASha256Digest) {
    InstallRelease("1.0.0", 1, {});  // an installed release with no files
    for (std::string const& hash : std::vector<std::string>{"abc", std::string(64, 'g'), std::string(65, 'a')}) {
        origin.set_release("2.0.0", 2);
        origin.add_file("a.txt", "a", peers::OriginFileOptions::listed_hash(hash));
        Outcome const r = Run();
        EXPECT_FALSE(r.ok) << hash;
        EXPECT_EQ(r.errUtf8(), "Manifest inválido (hash SHA-256 ausente ou malformado): a.txt");
        EXPECT_EQ(TotalFetches(), 0u);
    }
    origin.set_manifest_text(R"({"version":"2","versionCode":2,"files":[{"path":"a.txt","size":1}]})");
    EXPECT_EQ(Run().errUtf8(), "Manifest inválido (hash SHA-256 ausente ou malformado): a.txt");
    EXPECT_EQ(TotalFetches(), 0u);
}

TEST_F(UpdaterEngine, AHashMismatchLeavesTheInstallUntouched) {
    InstallRelease("1.0.0", 1, {{"a.txt", "a1"}, {"b.txt", "b1"}});
    std::string const manifestBefore = Read("manifest.json");
    origin.set_release("2.0.0", 2);
    origin.add_file("a.txt", "a2");
    origin.add_file("b.txt", "b2", peers::OriginFileOptions::optional(OriginFault::wrong_hash));

    Outcome const r = Run();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.errUtf8(), "Arquivo corrompido no download: b.txt");
    EXPECT_EQ(Read("a.txt"), "a1");
    EXPECT_EQ(Read("b.txt"), "b1");
    EXPECT_EQ(Read("manifest.json"), manifestBefore);
    EXPECT_TRUE(NewFiles().empty());
    EXPECT_TRUE(movesAttempted.empty());
    EXPECT_NE(Log().find("[ERROR] Hash mismatch on b.txt (expected " + FakeUpdateOrigin::sha256("b2tampered") +
                         ", got " + FakeUpdateOrigin::sha256("b2") + ")"),
              std::string::npos);
}

TEST_F(UpdaterEngine, AFolderWithoutAReleaseIsRefusedBeforeAnythingIsWritten) {
    origin.set_release("2.0.0", 2);
    origin.add_file("a.txt", "a2");
    Outcome const r = Run();  // the install folder is empty
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.errUtf8(), "Pasta de instalação inválida: " + install.string());
    EXPECT_TRUE(fs::is_empty(install));
    EXPECT_TRUE(origin.server().requests().empty());

    Updater root(System());
    root.installFolder = L"/";
    std::wstring err;
    EXPECT_FALSE(root.DoUpdate(err));
    EXPECT_EQ(WideToUtf8(err), "Pasta de instalação inválida: /");
}

TEST_F(UpdaterEngine, AFileListedWithoutASizeIsInstalledByItsDigest) {
    InstallRelease("1.0.0", 1, {{"a.txt", "a1"}});
    origin.set_release("2.0.0", 2);
    origin.add_file("a.txt", "a2 is longer");
    nlohmann::json manifest = nlohmann::json::parse(origin.manifest_text());
    manifest["files"][0].erase("size");
    origin.set_manifest_text(manifest.dump());
    Outcome const r = Run();
    EXPECT_TRUE(r.ok) << r.errUtf8();
    EXPECT_EQ(Read("a.txt"), "a2 is longer");
}

// Files listed without a usable size (none, or one past 32 bits: read as 0)
// still install, but together they take at most the free space the listed
// files leave, less the margin: a body without end cannot fill the disk.
TEST_F(UpdaterEngine, FilesWithoutAUsableSizeStopAtTheFreeSpaceLeft) {
    InstallRelease("1.0.0", 1, {{"a.txt", "a1"}, {"b.txt", "b1"}});
    std::string const manifestBefore = Read("manifest.json");
    origin.set_release("2.0.0", 2);
    origin.add_file("a.txt", std::string(3000, 'a'));
    origin.add_file("b.txt", std::string(3000, 'b'));
    nlohmann::json manifest = nlohmann::json::parse(origin.manifest_text());
    manifest["files"][0].erase("size");
    manifest["files"][1]["size"] = 4294967296ull + 3000;
    origin.set_manifest_text(manifest.dump());

    freeBytes = 209715200ull + 4000;
    Outcome r = Run();
    EXPECT_EQ(r.errUtf8(), "Falha ao baixar: b.txt");
    EXPECT_EQ(Read("a.txt"), "a1");
    EXPECT_EQ(Read("b.txt"), "b1");
    EXPECT_EQ(Read("manifest.json"), manifestBefore);
    EXPECT_TRUE(NewFiles().empty());

    freeBytes = 209715200ull + 6000;
    r = Run();
    EXPECT_TRUE(r.ok) << r.errUtf8();
    EXPECT_EQ(Read("b.txt"), std::string(3000, 'b'));
}

// One run per install folder: while another run holds it, a run waits a
// bounded time, then gives up before it fetches or writes anything.
TEST_F(UpdaterEngine, ARunWaitsForAnotherOnTheSameFolderThenGivesUp) {
    InstallRelease("1.0.0", 1, {{"a.txt", "a1"}});
    origin.set_release("2.0.0", 2);
    origin.add_file("a.txt", "a2");
    int const other = ::open(install.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::flock(other, LOCK_EX), 0);

    Outcome r = Run();
    EXPECT_EQ(r.errUtf8(),
              "Outra atualização desta instalação ainda está em andamento. Aguarde ela terminar e tente de novo.");
    EXPECT_GE(clock->elapsed(), std::chrono::milliseconds(120000));
    EXPECT_TRUE(origin.server().requests().empty());
    EXPECT_EQ(Read("a.txt"), "a1");
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.front().text, "Aguardando outra atualização terminar...");

    ::close(other);
    r = Run();
    EXPECT_TRUE(r.ok) << r.errUtf8();
    EXPECT_EQ(Read("a.txt"), "a2");
}

// A server that sends a byte now and then never trips a no-progress limit:
// each request has a deadline of its own, scaled to what it carries.
TEST_F(UpdaterEngine, ATricklingOriginEndsTheRunWithinItsDeadline) {
    using namespace std::chrono_literals;
    InstallRelease("1.0.0", 1, {{"a.txt", "a1"}});
    origin.set_release("2.0.0", 2);
    origin.set_trickle_delay(200ms);
    origin.add_file("a.txt", std::string(400, 'a'), peers::OriginFileOptions::faulty(OriginFault::trickle));
    requestBase = 2s;
    floorRate = 1 << 20;

    auto started = std::chrono::steady_clock::now();
    Outcome r = Run();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    EXPECT_EQ(r.errUtf8(), "Falha ao baixar: a.txt");
    EXPECT_EQ(Read("a.txt"), "a1");
    EXPECT_TRUE(NewFiles().empty());

    // The manifest's request too (a peer that never finishes its answer).
    auto trickle = std::make_unique<peers::TricklePeer>(200ms);
    originOverride = trickle->origin();
    started = std::chrono::steady_clock::now();
    auto run = std::async(std::launch::async, [this] { return Run(); });
    bool const ended = run.wait_for(20s) == std::future_status::ready;
    EXPECT_TRUE(ended) << "the manifest's request outlived its deadline";
    if (!ended) trickle.reset();  // ends the answer, so that the run can be joined
    r = run.get();
    EXPECT_EQ(r.errUtf8(), "Falha ao baixar manifest: Failed to receive response");
    EXPECT_EQ(Read("a.txt"), "a1");
}

// A file listed without a size has nothing to scale its deadline by: it
// gets a fixed allowance, however much the disk could hold.
TEST_F(UpdaterEngine, AFileWithoutASizeHasAFixedDeadline) {
    using namespace std::chrono_literals;
    InstallRelease("1.0.0", 1, {{"a.txt", "a1"}});
    std::string const manifestBefore = Read("manifest.json");
    origin.set_release("2.0.0", 2);
    origin.set_trickle_delay(200ms);  // the whole body would take 80 s
    origin.add_file("a.txt", std::string(400, 'a'), peers::OriginFileOptions::faulty(OriginFault::trickle));
    nlohmann::json manifest = nlohmann::json::parse(origin.manifest_text());
    manifest["files"][0].erase("size");
    origin.set_manifest_text(manifest.dump());
    requestBase = 1s;
    unsizedAllowance = 3s;
    freeBytes = std::uint64_t{75} << 30;

    auto const started = std::chrono::steady_clock::now();
    auto run = std::async(std::launch::async, [this] { return Run(); });
    EXPECT_EQ(run.wait_for(30s), std::future_status::ready) << "the download outlived its allowance";
    Outcome const r = run.get();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    EXPECT_EQ(r.errUtf8(), "Falha ao baixar: a.txt");
    EXPECT_EQ(Read("a.txt"), "a1");
    EXPECT_EQ(Read("manifest.json"), manifestBefore);
    EXPECT_TRUE(NewFiles().empty());
}

// Cancelled while a download stalls (the user closed the window), the run
// ends long before its deadline and leaves the install as it was.
TEST_F(UpdaterEngine, ACancelEndsAStalledDownloadAndChangesNothing) {
    using namespace std::chrono_literals;
    InstallRelease("1.0.0", 1, {{"a.txt", "a1"}, {"b.txt", "b1"}});
    std::string const manifestBefore = Read("manifest.json");
    origin.set_release("2.0.0", 2);
    origin.add_file("a.txt", "a2");
    origin.add_file("b.txt", std::string(50000, 'b'), peers::OriginFileOptions::faulty(OriginFault::held));

    Updater u(System());
    u.installFolder = Utf8ToWide(install.string());
    auto const started = std::chrono::steady_clock::now();
    auto run = std::async(std::launch::async, [&u] {
        std::wstring err;
        bool const ok = u.DoUpdate(err);
        return std::make_pair(ok, WideToUtf8(err));
    });
    auto const deadline = std::chrono::steady_clock::now() + 30s;
    while (origin.fetch_count("b.txt") == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    ASSERT_EQ(origin.fetch_count("b.txt"), 1u);
    std::this_thread::sleep_for(300ms);  // half the body is in, then nothing
    u.Cancel();
    bool const ended = run.wait_for(20s) == std::future_status::ready;
    EXPECT_TRUE(ended) << "the stalled download went on after the cancel";
    if (!ended) origin.release_held();
    auto const [ok, err] = run.get();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    EXPECT_FALSE(ok);
    EXPECT_EQ(err, WideToUtf8(Updater::kCancelled));
    EXPECT_EQ(Read("a.txt"), "a1");
    EXPECT_EQ(Read("b.txt"), "b1");
    EXPECT_EQ(Read("manifest.json"), manifestBefore);
    EXPECT_TRUE(NewFiles().empty());
    EXPECT_NE(Log().find("[WARN] Update cancelled by the user"), std::string::npos) << Log();
}

TEST_F(UpdaterEngine, RedirectsAreFollowedOnlyWithinHttps) {
    InstallRelease("1.0.0", 1, {{"a.txt", "a1"}});
    origin.set_release("2.0.0", 2);
    origin.add_file("a.txt", "a2");
    std::string const manifest = origin.manifest_text();
    // The manifest moved to another https place of the same storage.
    peers::Reply moved = peers::Reply::status_only(302);
    moved.headers.emplace_back("Location", origin.origin() + "/moved/manifest.json");
    origin.server().on("GET", platform::release_folder() + "manifest.json", moved);
    origin.server().on("GET", "/moved/manifest.json", peers::Reply::json(manifest));
    Outcome r = Run();
    EXPECT_TRUE(r.ok) << r.errUtf8();
    EXPECT_EQ(Read("a.txt"), "a2");

    // A redirect down to http is refused: nothing is fetched from there.
    InstallRelease("1.0.0", 1, {{"a.txt", "a1"}});
    peers::PeerServer plain;
    ASSERT_TRUE(plain.start());
    plain.on("GET", "/moved/manifest.json", peers::Reply::json(manifest));
    moved.headers = {{"Location", "http://127.0.0.1:" + std::to_string(plain.port()) + "/moved/manifest.json"}};
    origin.server().on("GET", platform::release_folder() + "manifest.json", moved);
    r = Run();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(Read("a.txt"), "a1");
    EXPECT_TRUE(plain.requests().empty());
}

TEST_F(UpdaterEngine, ARequiredFileThatCannotBeFetchedFailsTheRun) {
    for (OriginFault const fault : {OriginFault::missing, OriginFault::oversized, OriginFault::dropped}) {
        InstallRelease("1.0.0", 1, {{"a.txt", "a1"}, {"b.bin", "b1"}});
        origin.set_release("2.0.0", 2);
        origin.add_file("a.txt", "a2");
        origin.add_file("b.bin", std::string(20000, 'b'), peers::OriginFileOptions::faulty(fault));
        Outcome const r = Run();
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.errUtf8(), "Falha ao baixar: b.bin");
        EXPECT_EQ(Read("a.txt"), "a1");
        EXPECT_EQ(Read("b.bin"), "b1");
        EXPECT_TRUE(NewFiles().empty());
        EXPECT_NE(Log().find("[ERROR] Download failed for b.bin"), std::string::npos);
    }
}

TEST_F(UpdaterEngine, AnOptionalFileThatFailedIsTriedAgainNextRun) {
    InstallRelease("1.0.0", 1, {{"a.txt", "a1"}, {"voices.pak", "voices v1"}});
    origin.set_release("2.0.0", 2);
    origin.add_file("a.txt", "a2");
    origin.add_file("voices.pak", "voices v2", peers::OriginFileOptions::optional(OriginFault::missing));
    origin.add_file("extra.pak", "extra", peers::OriginFileOptions::optional(OriginFault::missing));

    Outcome r = Run();
    ASSERT_TRUE(r.ok) << r.errUtf8();
    EXPECT_EQ(Read("a.txt"), "a2");
    EXPECT_EQ(Read("voices.pak"), "voices v1");
    EXPECT_FALSE(Exists("extra.pak"));
    // What the written manifest says is installed is what is on disk.
    ManifestInfo const written = ManifestParser::Parse(Read("manifest.json"));
    EXPECT_EQ(written.version, "2.0.0");
    ASSERT_EQ(written.files.size(), 2u);
    EXPECT_EQ(written.files[0].hash, FakeUpdateOrigin::sha256("a2"));
    EXPECT_EQ(written.files[1].path, "voices.pak");
    EXPECT_EQ(written.files[1].hash, FakeUpdateOrigin::sha256("voices v1"));

    origin.add_file("voices.pak", "voices v2", peers::OriginFileOptions::optional());
    origin.add_file("extra.pak", "extra", peers::OriginFileOptions::optional());
    r = Run();
    ASSERT_TRUE(r.ok) << r.errUtf8();
    EXPECT_EQ(Read("voices.pak"), "voices v2");
    EXPECT_EQ(Read("extra.pak"), "extra");
    EXPECT_EQ(origin.fetch_count("a.txt"), 1u);
    EXPECT_EQ(origin.fetch_count("voices.pak"), 2u);
    EXPECT_EQ(Read("manifest.json"), ManifestParser::Generate(ManifestParser::Parse(origin.manifest_text())));
}

TEST_F(UpdaterEngine, RemoteManifestFailures) {
    InstallRelease("1.0.0", 1, {});  // an installed release with no files
    origin.set_release("2.0.0", 2);
    origin.add_file("a.txt", "a");
    origin.set_manifest_status(404);
    EXPECT_EQ(Run().errUtf8(), "Falha ao baixar manifest: ");
    EXPECT_NE(Log().find("[ERROR] LoadManifests: HTTP failed: \n"), std::string::npos);

    origin.set_manifest_status(200);
    for (std::string const& body : std::vector<std::string>{
             R"({})", R"({"version":"2","versionCode":0,"files":[{"path":"a"}]})",
             R"({"version":"2","versionCode":2,"files":[]})", R"({"versionCode":2,"files":[{}]})", "<html>"}) {
        std::size_t const size = body.size();
        origin.set_manifest_text(body);
        Outcome const r = Run();
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.errUtf8(), "Manifest remoto inválido (corpo: " + std::to_string(size) + " bytes)");
        EXPECT_NE(Log().find("[ERROR] LoadManifests: parse invalid, body size=" + std::to_string(size)),
                  std::string::npos);
    }
    EXPECT_EQ(TotalFetches(), 0u);
}

TEST_F(UpdaterEngine, CertificateChecksStayOnForTheOrigin) {
    InstallRelease("1.0.0", 1, {});  // an installed release with no files
    origin.set_release("2.0.0", 2);
    origin.add_file("a.txt", "a");
    UpdaterSystem s = System();
    s.caFile.clear();  // the system's trust store only: the test CA is unknown there
    Updater u(s);
    u.installFolder = Utf8ToWide(install.string());
    std::wstring err;
    EXPECT_FALSE(u.DoUpdate(err));
    EXPECT_EQ(WideToUtf8(err), "Falha ao baixar manifest: Failed to send request");
}

TEST_F(UpdaterEngine, NoOriginListening) {
    InstallRelease("1.0.0", 1, {});  // an installed release with no files
    UpdaterSystem s = System();
    s.origin = "https://127.0.0.1:1";
    Updater u(s);
    u.installFolder = Utf8ToWide(install.string());
    std::wstring err;
    EXPECT_FALSE(u.DoUpdate(err));
    EXPECT_EQ(WideToUtf8(err), "Falha ao baixar manifest: Failed to connect to server");
}

TEST_F(UpdaterEngine, ReleasesComeOnlyOverHttpsOrFromThisMachine) {
    InstallRelease("1.0.0", 1, {{"a.txt", "a1"}});
    std::string const manifest = R"({"version":"2.0.0","versionCode":2,"files":[{"path":"a.txt","hash":")" +
                                 FakeUpdateOrigin::sha256("a2") + R"("}]})";
    peers::PeerServer plain;
    ASSERT_TRUE(plain.start());
    plain.on("GET", platform::release_folder() + "manifest.json", peers::Reply::json(manifest));
    plain.on("GET", platform::release_folder() + "a.txt", peers::Reply::text("a2"));

    // A plain-http storage elsewhere is refused before any request.
    UpdaterSystem s = System();
    s.origin = "http://updates.example.invalid";
    Updater refused(s);
    refused.installFolder = Utf8ToWide(install.string());
    std::wstring err;
    EXPECT_FALSE(refused.DoUpdate(err));
    EXPECT_EQ(WideToUtf8(err), "Falha ao baixar manifest: Refused: not an https address");
    EXPECT_EQ(Read("a.txt"), "a1");

    // Plain http on this machine (a local origin) is allowed.
    s.origin = "http://127.0.0.1:" + std::to_string(plain.port());
    Updater local(s);
    local.installFolder = Utf8ToWide(install.string());
    EXPECT_TRUE(local.DoUpdate(err)) << WideToUtf8(err);
    EXPECT_EQ(Read("a.txt"), "a2");
}

TEST_F(UpdaterEngine, FreeSpaceMustCoverTheDownloadAndTheMargin) {
    InstallRelease("1.0.0", 1, {});  // an installed release with no files
    std::string const manifest = R"({"version":"2.0.0","versionCode":2,"files":[{"path":"big.bin","hash":")" +
                                 std::string(64, 'a') + R"(","size":104857600}]})";
    origin.set_manifest_text(manifest);
    origin.add_file("big.bin", "small");

    freeBytes = 250ull << 20;
    Outcome r = Run();
    EXPECT_EQ(r.errUtf8(), "Espaço em disco insuficiente para baixar a atualização.");
    EXPECT_NE(Log().find("[ERROR] Not enough free disk space"), std::string::npos);
    EXPECT_EQ(origin.fetch_count("big.bin"), 0u);

    freeBytes = 104857600ull + 209715200ull - 1;
    EXPECT_EQ(Run().errUtf8(), "Espaço em disco insuficiente para baixar a atualização.");

    for (auto const enough : {std::optional<std::uint64_t>(350ull << 20), std::optional<std::uint64_t>()}) {
        freeBytes = enough;
        r = Run();
        // Past the check: the (wrong) file is fetched and refused.
        EXPECT_EQ(r.errUtf8(), "Arquivo corrompido no download: big.bin");
    }
    EXPECT_EQ(origin.fetch_count("big.bin"), 2u);
}

TEST_F(UpdaterEngine, WaitsForTheProcessesAndTheirFiles) {
    InstallRelease("1.0.0", 1, {{"a.txt", "a1"}});
    origin.set_release("2.0.0", 2);
    origin.add_file("a.txt", "a2");
    pidPollsAlive = 3;
    namedPollsAlive = 5;
    inUsePollsLeft = 7;
    Outcome const r = Run({0, 77});
    ASSERT_TRUE(r.ok) << r.errUtf8();
    EXPECT_EQ(Read("a.txt"), "a2");
    EXPECT_EQ(clock->elapsed(), std::chrono::milliseconds(7 * 500));
    for (std::uint32_t const pid : pidsAsked) EXPECT_EQ(pid, 77u);  // 0 is never looked at
}

// The real gate knows the install's programs by their files: a copy of the
// same program elsewhere, or a process calling itself "yonu", is not the
// install's; the install's own is, through a link to the folder too, and
// still once its file was replaced under it.
TEST_F(UpdaterEngine, TheRealGateKnowsTheInstallsProgramsByTheirFiles) {
    using namespace std::chrono_literals;
    auto const running = RealUpdaterSystem().installedProgramRunning;
    fs::path const elsewhere = root / "another install";
    fs::create_directories(elsewhere);
    for (fs::path const& p : {install / "yonu", elsewhere / "yonu"}) fs::copy_file("/bin/sleep", p);
    fs::create_directory_symlink(install, root / "link");

    std::vector<std::unique_ptr<platform::ChildProcess>> started;
    struct Ender {
        std::vector<std::unique_ptr<platform::ChildProcess>>& list;
        ~Ender() {
            for (auto& c : list) {
                c->kill();
                c->wait();
            }
        }
    } const ender{started};
    auto start = [&](std::vector<std::string> argv) {
        platform::SpawnOptions o;
        o.argv = std::move(argv);
        o.search_path = true;
        started.push_back(std::make_unique<platform::ChildProcess>());
        return started.back()->start(o);
    };
    auto ask = [&](std::string const& exe, fs::path const& folder) { return running(exe, folder.string()); };
    // A started process runs its program once its exe link names it.
    auto runs = [](platform::ChildProcess& c, fs::path const& program) {
        for (int i = 0; i < 500; ++i) {
            if (platform::process_image_path(c.pid()) == program.string()) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    };

    ASSERT_TRUE(start({"bash", "-c", "exec -a yonu sleep 600"}));
    ASSERT_TRUE(start({(elsewhere / "yonu").string(), "600"}));
    ASSERT_TRUE(runs(*started[0], fs::canonical("/bin/sleep")));
    ASSERT_TRUE(runs(*started[1], elsewhere / "yonu"));
    EXPECT_FALSE(ask("yonu", install)) << "a name, or another install's copy, is not this install's program";
    EXPECT_TRUE(ask("yonu", elsewhere));

    ASSERT_TRUE(start({(install / "yonu").string(), "600"}));
    ASSERT_TRUE(runs(*started[2], install / "yonu"));
    EXPECT_TRUE(ask("yonu", install));
    EXPECT_TRUE(ask("yonu", root / "link"));
    EXPECT_TRUE(ask("yonu", install.string() + "/"));
    EXPECT_FALSE(ask("yonu-recorder", install));

    // Replaced under the running program (an earlier run's swap): still it.
    fs::copy_file("/bin/sleep", install / "yonu.next");
    fs::rename(install / "yonu.next", install / "yonu");
    EXPECT_TRUE(ask("yonu", install));

    started[2]->kill();
    started[2]->wait();
    EXPECT_FALSE(ask("yonu", install));
}

TEST_F(UpdaterEngine, AProcessThatNeverEndsAbortsBeforeTouchingFiles) {
    InstallRelease("1.0.0", 1, {{"a.txt", "a1"}});
    std::string const manifestBefore = Read("manifest.json");
    origin.set_release("2.0.0", 2);
    origin.add_file("a.txt", "a2");
    pidPollsAlive = 1 << 30;

    Outcome const r = Run();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.errUtf8(), "O Yonu (ou o jogo) ainda está aberto. Feche e tente de novo.");
    EXPECT_GT(clock->elapsed(), std::chrono::milliseconds(60000));
    EXPECT_LE(clock->elapsed(), std::chrono::milliseconds(60500));
    EXPECT_EQ(Read("a.txt"), "a1");
    EXPECT_EQ(Read("manifest.json"), manifestBefore);
    EXPECT_TRUE(NewFiles().empty());
    EXPECT_TRUE(movesAttempted.empty());
    std::string const log = Log();
    EXPECT_NE(log.find("[WARN] Process gate timeout — will fall back to delayed-replace."), std::string::npos);
    EXPECT_NE(log.find("[ERROR] Process gate timed out without elevation — aborting before touching files."),
              std::string::npos);
}

TEST_F(UpdaterEngine, ElevatedRunGoesOnAfterTheGateTimesOut) {
    InstallRelease("1.0.0", 1, {{"a.txt", "a1"}});
    origin.set_release("2.0.0", 2);
    origin.add_file("a.txt", "a2");
    pidPollsAlive = 1 << 30;
    elevated = true;
    Outcome const r = Run();
    ASSERT_TRUE(r.ok) << r.errUtf8();
    EXPECT_EQ(Read("a.txt"), "a2");
    EXPECT_NE(Log().find("[WARN] Gate timed out but elevated — locked files will swap at next reboot."),
              std::string::npos);
    EXPECT_NE(Log().find("[INFO] Elevated: yes"), std::string::npos);
}

TEST_F(UpdaterEngine, AFailedReplacementKeepsItsNewFileAndTheOldManifest) {
    InstallRelease(
        "1.0.0", 1,
        {{"a.txt", "a1"}, {"b.txt", "b1"}, {"c.txt", "c1"}, {"d.txt", "d1"}, {"e.txt", "e1"}, {"gone.txt", "g"}});
    std::string const manifestBefore = Read("manifest.json");
    origin.set_release("2.0.0", 2);
    for (char const* f : {"a.txt", "b.txt", "c.txt", "d.txt", "e.txt"}) origin.add_file(f, std::string(f) + "2");
    failingMoves = {"b.txt", "c.txt", "d.txt", "e.txt"};

    Outcome const r = Run();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.errUtf8(),
              "Não foi possível substituir: b.txt, c.txt, d.txt. Feche o Yonu e rode a atualização de novo.");
    EXPECT_EQ(Read("a.txt"), "a.txt2");
    EXPECT_EQ(Read("b.txt"), "b1");
    std::vector<std::string> const left = NewFiles();
    ASSERT_EQ(std::count_if(left.begin(), left.end(), [](std::string const& f) { return f.starts_with("b.txt."); }), 1)
        << ::testing::PrintToString(left);
    for (std::string const& f : left)
        if (f.starts_with("b.txt.")) EXPECT_EQ(Read(f), "b.txt2");
    EXPECT_FALSE(Exists("gone.txt"));
    EXPECT_EQ(Read("manifest.json"), manifestBefore);
    EXPECT_EQ(clock->elapsed(), std::chrono::milliseconds(4 * 5 * 500));
    EXPECT_NE(Log().find("[WARN] MoveFileEx failed for " + (install / "b.txt").string() + " (err=13)"),
              std::string::npos);
    EXPECT_NE(Log().find("[ERROR] Replace failed for " + (install / "b.txt").string()), std::string::npos);
}

TEST_F(UpdaterEngine, ElevatedReplacementFailureAsksForTheNextRestart) {
    InstallRelease("1.0.0", 1, {{"a.txt", "a1"}});
    origin.set_release("2.0.0", 2);
    origin.add_file("a.txt", "a2");
    failingMoves = {"a.txt"};
    elevated = true;
    Outcome const r = Run();
    // Nothing here carries out moves at the next boot, so the file stays out.
    EXPECT_FALSE(r.ok);
    EXPECT_NE(Log().find("[WARN] Scheduling replace at next reboot (elevated)."), std::string::npos);
}

TEST_F(UpdaterEngine, OnlyTheUpdaterChangedMeansNothingToDo) {
    InstallRelease("1.0.0", 1, {{"yonu", "p"}, {"yonu_updater", "u1"}});
    origin.set_release("1.0.1", 2);
    origin.add_file("yonu", "p");
    origin.add_file("yonu_updater", "u2");
    origin.add_file("manifest.json", "not even json");
    Outcome const r = Run();
    ASSERT_TRUE(r.ok) << r.errUtf8();
    EXPECT_EQ(TotalFetches(), 0u);
    EXPECT_EQ(Read("yonu_updater"), "u1");
    EXPECT_NE(Log().find("[INFO] Nothing to do — already up to date."), std::string::npos);
    EXPECT_EQ(Read("manifest.json"), ManifestParser::Generate(ManifestParser::Parse(origin.manifest_text())));
    EXPECT_EQ(reports.size(), 1u);
}

TEST_F(UpdaterEngine, AnInvalidLocalManifestMakesEveryFileNew) {
    ManifestInfo local = InstallRelease("1.0.0", 1, {{"a.txt", "a"}, {"b.txt", "b"}});
    local.versionCode = 0;
    Write("manifest.json", ManifestParser::Generate(local));
    origin.set_release("2.0.0", 2);
    origin.add_file("a.txt", "a");
    origin.add_file("b.txt", "b");
    ASSERT_TRUE(Run().ok);
    EXPECT_EQ(TotalFetches(), 2u);
    EXPECT_NE(Log().find("[WARN] Local manifest missing/invalid — treating as empty."), std::string::npos);
}

TEST_F(UpdaterEngine, HashTextsCompareByBytesButDigestsIgnoreCase) {
    InstallRelease("1.0.0", 1, {{"a.txt", "a"}});
    std::string upper = FakeUpdateOrigin::sha256("a");
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    origin.set_release("2.0.0", 2);
    origin.add_file("a.txt", "a", peers::OriginFileOptions::listed_hash(upper));
    Outcome const r = Run();
    ASSERT_TRUE(r.ok) << r.errUtf8();
    EXPECT_EQ(origin.fetch_count("a.txt"), 1u);
    EXPECT_EQ(ManifestParser::Parse(Read("manifest.json")).files[0].hash, upper);
}

TEST_F(UpdaterEngine, ASlowFileReportsProgressAsItArrives) {
    InstallRelease("1.0.0", 1, {});  // an installed release with no files
    std::string const content(std::size_t{64} * 1024, 'z');
    origin.set_release("2.0.0", 2);
    origin.add_file("slow.bin", content, peers::OriginFileOptions::faulty(OriginFault::slow));
    ASSERT_TRUE(Run().ok);
    std::vector<std::uint64_t> done;
    for (Report const& p : reports)
        if (p.index == 0) done.push_back(p.done);
    ASSERT_GE(done.size(), 8u);
    EXPECT_TRUE(std::is_sorted(done.begin(), done.end()));
    EXPECT_EQ(done.back(), content.size());
    for (std::size_t i = 1; i < done.size(); ++i) EXPECT_LE(done[i] - done[i - 1], 8192u);
}

TEST_F(UpdaterEngine, DownloadedProgramsStayExecutable) {
    InstallRelease("1.0.0", 1, {{"yonu-recorder", "old"}});
    fs::permissions(install / "yonu-recorder", fs::perms(0755));
    origin.set_release("2.0.0", 2);
    origin.add_file("yonu-recorder", "new");
    origin.add_file("bin/tool",
                    "\x7f"
                    "ELF....");
    origin.add_file("data.txt", "plain");
    ASSERT_TRUE(Run().ok);
    EXPECT_EQ(fs::status(install / "yonu-recorder").permissions() & fs::perms(0777), fs::perms(0755));
    EXPECT_EQ(fs::status(install / "bin/tool").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
    EXPECT_EQ(fs::status(install / "data.txt").permissions() & fs::perms::owner_exec, fs::perms::none);
}

TEST_F(UpdaterEngine, TheThreadReportsTheOutcomeOnceAndLogsIt) {
    InstallRelease("1.0.0", 1, {});  // an installed release with no files
    origin.set_release("2.0.0", 2);
    origin.set_manifest_status(500);
    std::promise<std::pair<bool, std::wstring>> outcome;
    auto u = std::make_unique<Updater>(System());
    u->installFolder = Utf8ToWide(install.string());
    u->completion = [&](bool ok, std::wstring const& err) { outcome.set_value({ok, err}); };
    u->StartUpdate();
    auto const [ok, err] = outcome.get_future().get();
    u.reset();  // allowed as soon as the report arrived
    EXPECT_FALSE(ok);
    EXPECT_EQ(WideToUtf8(err), "Falha ao baixar manifest: ");
    std::string const log = Log();
    EXPECT_NE(log.find("[INFO] UpdateThread: enter"), std::string::npos);
    EXPECT_NE(log.find("[INFO] UpdateThread: exit success=0 err='Falha ao baixar manifest: '"), std::string::npos);
}

TEST_F(UpdaterEngine, FileUrlEncodesEachSegment) {
    EXPECT_EQ(Updater::FileUrl("https://cdn", "locales/pt-BR.pak", 17),
              "https://cdn/yonu/updates/linux-x86_64/locales/pt-BR.pak?nocache=17");
    EXPECT_EQ(Updater::FileUrl("https://cdn", "a b/ç#?%.txt", 1),
              "https://cdn/yonu/updates/linux-x86_64/a%20b/%C3%A7%23%3F%25.txt?nocache=1");
    EXPECT_EQ(Updater::FileUrl("https://cdn", "a\\b", 1), "https://cdn/yonu/updates/linux-x86_64/a%5Cb?nocache=1");
}

}  // namespace
}  // namespace yonu
