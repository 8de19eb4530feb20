// The capture sources of the session's PulseAudio server: a null source
// loaded for the test is listed by name and description, monitors never.
#include "platform/audio_sources.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace yonu::platform {
namespace {

std::string run(std::string const& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[256];
        while (std::fgets(buf, sizeof buf, p)) out += buf;
        ::pclose(p);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

TEST(AudioSources, NullSourceListedMonitorsNot) {
    if (std::system("pactl info >/dev/null 2>&1") != 0) GTEST_SKIP() << "no PulseAudio server in this session";
    std::string const name = "yonu_mic_" + std::to_string(::getpid());
    std::string const module =
        run("pactl load-module module-null-source source_name=" + name + " description=Mic_de_teste");
    ASSERT_FALSE(module.empty());
    auto const sources = list_capture_sources();
    run("pactl unload-module " + module);
    bool found = false;
    for (auto const& s : sources) {
        EXPECT_EQ(s.id.find(".monitor"), std::string::npos) << s.id;
        if (s.id == name) {
            found = true;
            EXPECT_EQ(s.label, "Mic_de_teste");
        }
    }
    EXPECT_TRUE(found);
}

TEST(AudioSources, NoServerGivesAnEmptyListInTime) {
    char const* before = std::getenv("PULSE_SERVER");
    std::string const saved = before ? before : "";
    ::setenv("PULSE_SERVER", "unix:/nonexistent/yonu-pulse", 1);
    EXPECT_TRUE(list_capture_sources(std::chrono::milliseconds(500)).empty());
    if (saved.empty())
        ::unsetenv("PULSE_SERVER");
    else
        ::setenv("PULSE_SERVER", saved.c_str(), 1);
}

}  // namespace
}  // namespace yonu::platform
