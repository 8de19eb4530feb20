#include <gtest/gtest.h>

#include "updater/command_line.h"
#include "updater/wide_text.h"

namespace yonu {
namespace {

TEST(UpdaterCommandLine, FindsKeysAnywhereWithTheirQuotingRules) {
    struct Case {
        std::wstring cmdline;
        bool silent;
        std::wstring install;
        std::vector<std::uint32_t> pids;
    } const cases[] = {
        {L"--apply --wait-pids=4242", false, L"", {4242}},
        {L"", false, L"", {}},
        {L"--wait-pids=1,,2, 3", false, L"", {1, 2}},
        {L"--wait-pids=\"1, 2 3,,4\"", false, L"", {1, 2, 3, 4}},
        {L"--wait-pids=12abc,x,-1", false, L"", {12, 0, 0xFFFFFFFFu}},
        {L"--wait-pids=\"7", false, L"", {7}},
        {L"--install-path=\"/opt/Yonu Games/app\" --silent", true, L"/opt/Yonu Games/app", {}},
        {L"--install-path=/opt/Yonu Games/app", false, L"/opt/Yonu", {}},
        {L"--install-path=/tmp/a--silent/b", true, L"/tmp/a--silent/b", {}},
        {L"x--install-path=/a --install-path=/b", false, L"/a", {}},
        {L"--install-path= --wait-pids=5", false, L"", {5}},
    };
    for (auto const& c : cases) {
        Args const a = ParseArgs(c.cmdline);
        EXPECT_EQ(a.silent, c.silent) << std::string(c.cmdline.begin(), c.cmdline.end());
        EXPECT_EQ(a.installPath, c.install) << std::string(c.cmdline.begin(), c.cmdline.end());
        EXPECT_EQ(a.waitPids, c.pids) << std::string(c.cmdline.begin(), c.cmdline.end());
    }
}

TEST(UpdaterCommandLine, GetArgValueReadsToTheQuoteOrTheBlank) {
    EXPECT_EQ(GetArgValue(L"--k=\"a b\" c", L"--k="), L"a b");
    EXPECT_EQ(GetArgValue(L"--k=a\tb", L"--k="), L"a");
    EXPECT_EQ(GetArgValue(L"--k=\"open", L"--k="), L"open");
    EXPECT_EQ(GetArgValue(L"--other", L"--k="), L"");
    EXPECT_EQ(GetArgValue(L"--k=", L"--k="), L"");
}

TEST(UpdaterCommandLine, AnArgumentVectorReadsBackAsGiven) {
    std::vector<std::string> const argv = {"--apply", "--install-path=/opt/Yonu Games", "--wait-pids=1,2", "free text"};
    std::string const joined = JoinArguments(argv);
    EXPECT_EQ(joined, "--apply --install-path=\"/opt/Yonu Games\" --wait-pids=1,2 \"free text\"");
    Args const a = ParseArgs(std::wstring(joined.begin(), joined.end()));
    EXPECT_EQ(a.installPath, L"/opt/Yonu Games");
    EXPECT_EQ(a.waitPids, (std::vector<std::uint32_t>{1, 2}));
    // A value the caller quoted already is left alone.
    EXPECT_EQ(JoinArguments({"--wait-pids=\"1 2\""}), "--wait-pids=\"1 2\"");
}

TEST(UpdaterCommandLine, TheArgumentVectorIsReadAsGiven) {
    Args const a = ParseArgVector({"--install-path=/home/u/My \"Games\"", "--silent", "--wait-pids=3, 4",
                                   "--install-path=/second", "--wait-pids=9"});
    EXPECT_EQ(a.installPath, L"/home/u/My \"Games\"");
    EXPECT_TRUE(a.silent);
    EXPECT_EQ(a.waitPids, (std::vector<std::uint32_t>{3, 4}));
    Args const none = ParseArgVector({"--silently", "install-path=/x"});
    EXPECT_FALSE(none.silent);
    EXPECT_EQ(none.installPath, L"");
    EXPECT_TRUE(none.waitPids.empty());
}

TEST(UpdaterCommandLine, DirectoryOfAPath) {
    EXPECT_EQ(GetDirectoryFromPath(L"/opt/yonu/yonu_updater"), L"/opt/yonu");
    EXPECT_EQ(GetDirectoryFromPath(L"C:\\Yonu\\yonu_updater.exe"), L"C:\\Yonu");
    EXPECT_EQ(GetDirectoryFromPath(L"yonu_updater"), L"yonu_updater");
    EXPECT_FALSE(DefaultInstallPath().empty());
}

}  // namespace
}  // namespace yonu

namespace yonu {
namespace {

TEST(UpdaterWideText, ConvertsLikeThePlatform) {
    EXPECT_EQ(Utf8ToWide(""), L"");
    EXPECT_EQ(WideToUtf8(L""), "");
    EXPECT_EQ(Utf8ToWide("\xC3\x28"), std::wstring(L"\xFFFD("));
    EXPECT_EQ(WideToUtf8(std::wstring(1, wchar_t(0xD800))), "\xEF\xBF\xBD");
    // Characters beyond the first plane travel as a surrogate pair.
    std::wstring const pair = Utf8ToWide("\xF0\x9F\x98\x80");
    EXPECT_EQ(pair, (std::wstring{wchar_t(0xD83D), wchar_t(0xDE00)}));
    EXPECT_EQ(WideToUtf8(pair), "\xF0\x9F\x98\x80");
    EXPECT_EQ(WideToUtf8(Utf8ToWide("Atualização")), "Atualização");
    EXPECT_EQ(Utf8ToWide(std::string("ab\0cd", 5)), L"ab");
}

}  // namespace
}  // namespace yonu
