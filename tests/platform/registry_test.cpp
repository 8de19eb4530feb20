// The registry of a Wine prefix, read from the files Wine writes.
#include "platform/registry.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <filesystem>
#include <fstream>

namespace yonu::platform {
namespace {

// As Wine writes them: key names and values with "\" doubled, characters
// past ASCII as "\x" and hexadecimal, control characters in octal.
constexpr char kSystemReg[] = R"(WINE REGISTRY Version 2
;; All keys relative to \\Machine

#arch=win64

[Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Other] 1700000000
"InstallLocation"="C:\\Wrong"

[Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Riot Game league_of_legends.live] 1700000000
#time=1da0000000000000
"DisplayName"="League of Legends"
"Expanded"=str(2):"%ProgramFiles%\\x"
"Binary"=hex:00,01
"InstallLocation"="C:\\Jogos\\A\x00e7\xe3o \"LoL\"\\Riot\tGames\101"

[Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Riot Game league_of_legends.live\\Sub] 1700000000
"Deeper"="no"
)";

constexpr wchar_t kKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Riot Game league_of_legends.live";

TEST(WineRegistry, StringValuesAreReadWithWinesEscapesUndone) {
    struct Case {
        std::wstring key, value;
        std::optional<std::wstring> expected;
    };
    Case const cases[] = {
        {kKey, L"InstallLocation", L"C:\\Jogos\\A\u00e7\u00e3o \"LoL\"\\Riot\tGamesA"},
        {kKey, L"installlocation", L"C:\\Jogos\\A\u00e7\u00e3o \"LoL\"\\Riot\tGamesA"},  // names ignore case
        {L"SOFTWARE\\microsoft\\Windows\\CurrentVersion\\Uninstall\\riot game league_of_legends.live", L"DisplayName",
         L"League of Legends"},
        {kKey, L"Expanded", std::nullopt},  // not a plain string
        {kKey, L"Binary", std::nullopt},
        {kKey, L"Deeper", std::nullopt},  // a value of a sub-key
        {kKey, L"Missing", std::nullopt},
        {L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall", L"InstallLocation", std::nullopt},
    };
    for (auto const& c : cases) {
        auto const got = registry_string_in(kSystemReg, c.key, c.value);
        EXPECT_EQ(got, c.expected) << std::string(c.value.begin(), c.value.end());
    }
}

TEST(WineRegistry, EachHiveIsItsOwnFileOfThePrefix) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "yonu-reg-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    std::string const prefix = tmpl;
    std::ofstream(prefix + "/system.reg") << kSystemReg;
    std::ofstream(prefix + "/user.reg") << "WINE REGISTRY Version 2\n\n[Software\\\\Yonu] 1\n\"A\"=\"user\"\n";
    EXPECT_EQ(read_registry_string(prefix, RegistryHive::local_machine, kKey, L"DisplayName", 1040),
              L"League of Legends");
    EXPECT_EQ(read_registry_string(prefix, RegistryHive::local_machine, L"Software\\Yonu", L"A", 1040), std::nullopt);
    EXPECT_EQ(read_registry_string(prefix, RegistryHive::current_user, L"Software\\Yonu", L"A", 1040), L"user");
    // The value and its terminator must fit the caller's buffer.
    EXPECT_EQ(read_registry_string(prefix, RegistryHive::current_user, L"Software\\Yonu", L"A", 10), L"user");
    EXPECT_EQ(read_registry_string(prefix, RegistryHive::current_user, L"Software\\Yonu", L"A", 9), std::nullopt);
    // No prefix, a relative one, or one without its files.
    EXPECT_EQ(read_registry_string("", RegistryHive::current_user, L"Software\\Yonu", L"A", 1040), std::nullopt);
    EXPECT_EQ(read_registry_string("rel", RegistryHive::current_user, L"Software\\Yonu", L"A", 1040), std::nullopt);
    EXPECT_EQ(read_registry_string(prefix + "/none", RegistryHive::current_user, L"Software\\Yonu", L"A", 1040),
              std::nullopt);
    std::filesystem::remove_all(prefix);
}

}  // namespace
}  // namespace yonu::platform
