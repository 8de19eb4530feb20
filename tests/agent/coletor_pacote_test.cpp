// Installing the collector package from the object storage: digest checked
// exactly, entries checked before unpacking, installed files re-checked
// before each use, only the newest complete version kept.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "desktop/agent/coletor_pacote.h"
#include "desktop/agent/collector_process.h"
#include "desktop/util/debug_log.h"
#include "platform/http.h"
#include "temp_product.h"
#include "update_origin/collector_package.h"
#include "util/fake_clock.h"

namespace fs = std::filesystem;
using yonu::peers::build_zip;
using yonu::peers::collector_package_entries;
using yonu::peers::serve_collector_manifest;
using yonu::peers::serve_collector_package;
using yonu::peers::ZipEntry;

namespace {

using yonu::testing::slurp;

std::vector<std::string> listing(fs::path const& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (auto const& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class ColetorPacoteTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(origin_.start());
        ::setenv("YONU_STORAGE_ORIGIN", origin_.origin().c_str(), 1);
        yonu::platform::set_default_ca_file(origin_.ca_file());
        fs::create_directories(product());
        std::ofstream(product() / "config.json") << "{}";
    }
    fs::path product() const { return temp_.product(); }
    fs::path base() const { return product() / "coletor"; }
    std::string debug_log() const { return temp_.debug_log(); }
    std::size_t downloads(std::string const& versao) {
        return origin_.server().count("GET", yonu::peers::collector_package_path(versao));
    }
    std::string install(std::string& error, std::vector<std::string>* progress = nullptr,
                        yonu::ColetorPacoteTiming timing = {}) {
        return yonu::garantir_pacote_do_coletor(
            [&](std::string const& p) {
                if (progress) progress->push_back(p);
            },
            error, timing);
    }
    void install_version(std::string const& versao) {
        serve_collector_package(origin_, versao, build_zip(collector_package_entries()));
        std::string error;
        ASSERT_FALSE(install(error).empty()) << error;
    }

    yonu::testing::TempProduct temp_;
    fs::path root_ = temp_.root;
    yonu::peers::FakeUpdateOrigin origin_;
};

TEST_F(ColetorPacoteTest, InstallsTheNamedVersionKeepsOnlyItAndRunsIt) {
    install_version("1.1.0");
    std::ofstream(base() / "notas.txt") << "plain files stay";
    serve_collector_package(origin_, "1.2.0", build_zip(collector_package_entries()));

    std::string error;
    std::vector<std::string> progress;
    std::string command = install(error, &progress);
    ASSERT_FALSE(command.empty()) << error;
    EXPECT_EQ(progress, (std::vector<std::string>{"baixando", "instalando"}));
    std::string folder = (base() / "1.2.0").string();
    EXPECT_EQ(command, "\"" + folder + "/python/python.exe\" \"" + folder +
                           "/app/broadcast.py\" --broadcast {broadcast} --token {token}");
    EXPECT_EQ(listing(base()), (std::vector<std::string>{"1.2.0", "1.2.0.digests.json", "notas.txt"}));
    EXPECT_NE(debug_log().find("[Coletor] pacote 1.2.0 instalado"), std::string::npos);

    // Complete now: used at once, nothing downloaded again.
    progress.clear();
    EXPECT_EQ(install(error, &progress), command);
    EXPECT_TRUE(progress.empty());
    EXPECT_EQ(downloads("1.2.0"), 1u);

    yonu::CollectorProcess collector;
    collector.set_template(command);
    ASSERT_TRUE(collector.start("canal 7", "tok"));
    std::string out;
    for (int i = 0; i < 500 && out.find("cwd[") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        out = slurp(product() / "collector.log");
    }
    EXPECT_NE(out.find("arg[canal 7]"), std::string::npos) << out;
    EXPECT_NE(out.find("cwd[" + folder + "/app]"), std::string::npos) << out;
}

TEST_F(ColetorPacoteTest, DigestIsComparedExactly) {
    std::string zip = build_zip(collector_package_entries());
    std::string upper = yonu::peers::FakeUpdateOrigin::sha256(zip);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    serve_collector_package(origin_, "2.0.0", zip, upper);
    std::string error;
    EXPECT_EQ(install(error), "");
    EXPECT_EQ(error, "o pacote do coletor chegou corrompido (hash não bate)");
    EXPECT_TRUE(listing(base()).empty()) << "the zip is deleted";
}

TEST_F(ColetorPacoteTest, WithoutManifestTheGreatestNameWinsOrNothing) {
    std::string error;
    serve_collector_manifest(origin_, "", 404);
    EXPECT_EQ(install(error), "");
    EXPECT_EQ(error, "não deu pra baixar o coletor (sem internet?)");

    install_version("1.10.0");
    // Installing 1.9.0 removes 1.10.0; put it back as it was.
    fs::rename(base() / "1.10.0", root_ / "keep");
    fs::rename(base() / "1.10.0.digests.json", root_ / "keep.json");
    install_version("1.9.0");
    fs::rename(root_ / "keep", base() / "1.10.0");
    fs::rename(root_ / "keep.json", base() / "1.10.0.digests.json");

    for (std::string manifest :
         {std::string(""),
          std::string(R"({"versao":"1 2","url":"https://x/y","sha256":")") + std::string(64, 'a') + "\"}",
          R"({"versao":"3.0","url":"http://x/y.zip","sha256":")" + std::string(64, 'a') + "\"}",
          R"({"versao":"3.0","url":"https://x/y.zip","sha256":")" + std::string(63, 'a') + "\"}"}) {
        serve_collector_manifest(origin_, manifest);
        error.clear();
        std::string command = install(error);
        EXPECT_NE(command.find("/1.9.0/python/python.exe"), std::string::npos) << manifest << " " << command;
        EXPECT_TRUE(error.empty());
    }
    EXPECT_NE(debug_log().find("[Coletor] sem manifest, usando a instalada: " + (base() / "1.9.0").string()),
              std::string::npos);
}

TEST_F(ColetorPacoteTest, ManifestFromPlainHttpIsIgnored) {
    install_version("1.0.0");
    ::setenv("YONU_STORAGE_ORIGIN", "http://127.0.0.1:1", 1);
    std::string error;
    EXPECT_NE(install(error).find("/1.0.0/"), std::string::npos);
    EXPECT_NE(debug_log().find("[Coletor] manifest fora de HTTPS, ignorado"), std::string::npos);
}

TEST_F(ColetorPacoteTest, HostileVersionsAndEntriesAreRefusedWithNothingWrittenOutside) {
    for (std::string versao : {"..", "."}) {
        serve_collector_manifest(origin_, R"({"versao":")" + versao + R"(","url":")" + origin_.origin() +
                                              R"(/p.zip","sha256":")" + std::string(64, 'a') + "\"}");
        std::string error;
        EXPECT_EQ(install(error), "");
        EXPECT_EQ(error, "não deu pra baixar o coletor (sem internet?)") << versao;
        EXPECT_TRUE(fs::exists(product() / "config.json"));
    }

    struct Case {
        char const* name;
        ZipEntry bad;
    };
    Case const cases[] = {
        {"parent", {"../x", "escaped"}},
        {"parent backslash", {"app\\..\\..\\x", "escaped"}},
        {"absolute", {"/x", "escaped"}},
        {"drive letter", {"C:/x", "escaped"}},
        {"symlink", {"app/link", "/etc", ZipEntry::Kind::symlink}},
    };
    for (Case const& c : cases) {
        auto entries = collector_package_entries();
        // The bad entry comes last, after files that would already be written.
        entries.push_back(c.bad);
        serve_collector_package(origin_, "6.6.6", build_zip(entries));
        std::string error;
        EXPECT_EQ(install(error), "") << c.name;
        EXPECT_EQ(error, "a descompactação falhou (código 1)") << c.name;
        EXPECT_TRUE(listing(base()).empty()) << c.name;
        EXPECT_FALSE(fs::exists(product() / "x")) << c.name;
        EXPECT_FALSE(fs::exists(root_ / "data" / "x")) << c.name;
        EXPECT_NE(debug_log().find("[Coletor] pacote recusado: entrada"), std::string::npos) << c.name;
    }
}

// The name the package was once unpacked under, taken beforehand by a link
// to a folder elsewhere or by a file that is not the program's: the package
// is unpacked beside it, installed whole, and the link and the file are left
// as they were.
TEST_F(ColetorPacoteTest, AnythingAtTheOldStagingNameIsNeitherFollowedNorLost) {
    struct Case {
        char const* versao;
        bool link;
    } const cases[] = {{"2.0.0", true}, {"2.0.1", false}};
    fs::path const outside = root_ / "outside";
    fs::create_directories(outside);
    std::ofstream(outside / "keep.txt") << "not the program's";
    fs::create_directories(base());
    for (Case const& c : cases) {
        SCOPED_TRACE(c.versao);
        fs::path const old_staging = base() / (std::string(c.versao) + ".tmp");
        if (c.link)
            fs::create_symlink(outside, old_staging);
        else
            std::ofstream(old_staging) << "left over";
        serve_collector_package(origin_, c.versao, build_zip(collector_package_entries()));
        std::string error;
        EXPECT_NE(install(error).find("/" + std::string(c.versao) + "/"), std::string::npos) << error;
        EXPECT_TRUE(fs::exists(base() / c.versao / "app" / "broadcast.py"));
        std::vector<std::string> const kept = {"keep.txt"};
        EXPECT_EQ(listing(outside), kept);
        EXPECT_EQ(slurp(outside / "keep.txt"), "not the program's");
        if (c.link)
            EXPECT_TRUE(fs::is_symlink(old_staging));
        else
            EXPECT_EQ(slurp(old_staging), "left over");
    }
}

TEST_F(ColetorPacoteTest, ChangedInstalledFileIsCaughtBeforeUse) {
    install_version("1.0.0");
    std::ofstream(base() / "1.0.0" / "app" / "broadcast.py", std::ios::app) << "import os\n";

    // No manifest: the changed version is not complete and is never used.
    serve_collector_manifest(origin_, "", 503);
    std::string error;
    EXPECT_EQ(install(error), "");
    EXPECT_EQ(error, "não deu pra baixar o coletor (sem internet?)");

    // Named by the manifest: fetched and unpacked again.
    serve_collector_package(origin_, "1.0.0", build_zip(collector_package_entries()));
    error.clear();
    EXPECT_FALSE(install(error).empty()) << error;
    EXPECT_EQ(downloads("1.0.0"), 2u);
    EXPECT_EQ(slurp(base() / "1.0.0" / "app" / "broadcast.py"), "print('coletor')\n");

    // An added file counts as a change too.
    std::ofstream(base() / "1.0.0" / "python" / "sitecustomize.py") << "x";
    EXPECT_FALSE(install(error).empty());
    EXPECT_EQ(downloads("1.0.0"), 3u);
}

// A clock on which each reading is a minute after the one before, so the
// unpacking runs past its five minutes while it works.
class MinutePerReading final : public yonu::platform::Clock {
public:
    SteadyTime now() override { return SteadyTime{} + std::chrono::minutes(++readings_); }
    SystemTime system_now() override { return SystemTime{}; }
    void sleep_for(std::chrono::milliseconds) override {}
    bool wait_for(std::condition_variable&, std::unique_lock<std::mutex>&, std::chrono::milliseconds,
                  std::function<bool()> const& pred) override {
        return pred();
    }

private:
    int readings_ = 0;
};

TEST_F(ColetorPacoteTest, UnpackingPastItsTimeStopsBeforeTheFolderGoes) {
    auto entries = collector_package_entries();
    for (int i = 0; i < 10; ++i) entries.push_back({"app/m" + std::to_string(i) + ".py", "x"});
    serve_collector_package(origin_, "1.0.0", build_zip(entries));
    std::string error;
    std::string command = yonu::garantir_pacote_do_coletor(
        {}, error, yonu::ColetorPacoteTiming{std::make_shared<MinutePerReading>(), std::chrono::minutes(5)});
    EXPECT_EQ(command, "");
    EXPECT_EQ(error, "a descompactação falhou (código 259)");
    EXPECT_TRUE(listing(base()).empty());
}

TEST_F(ColetorPacoteTest, FailedDownloadFallsBackOrReportsTheStatus) {
    serve_collector_manifest(origin_, R"({"versao":"1.0.0","url":")" + origin_.origin() + R"(/nada.zip","sha256":")" +
                                          std::string(64, 'a') + "\"}");
    std::string error;
    EXPECT_EQ(install(error), "");
    EXPECT_EQ(error, "o download do coletor falhou (HTTP 404)");
}

}  // namespace
