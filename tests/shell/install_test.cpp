// scripts/install as an ordinary account into a home of its own, from the
// test build's programs: the menu entry validates and names the window's
// class, the icon resolves in the user's hicolor theme, the program starts
// from the entry's command line with its icon on its window, the updater
// applies a release in the install folder, and the uninstall leaves only the
// user's own data.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/child_process.h"
#include "update_origin/fake_update_origin.h"
#include "util/tool_output.h"

namespace yonu {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string slurp(fs::path const& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

struct Ran {
    int code = -1;
    std::string out;  // standard output and error together
};

// The words of a desktop entry's Exec value: quoted arguments unescaped as
// menus read them (the string's own escapes first).
std::vector<std::string> exec_words(std::string value) {
    std::string unescaped;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\\' && i + 1 < value.size() && value[i + 1] == '\\') {
            unescaped += '\\';
            ++i;
        } else {
            unescaped += value[i];
        }
    }
    std::vector<std::string> words;
    std::string word;
    bool quoted = false;
    bool in_word = false;
    for (std::size_t i = 0; i < unescaped.size(); ++i) {
        char const c = unescaped[i];
        if (quoted) {
            if (c == '\\' && i + 1 < unescaped.size()) {
                word += unescaped[++i];
            } else if (c == '"') {
                quoted = false;
            } else {
                word += c;
            }
        } else if (c == '"') {
            quoted = in_word = true;
        } else if (c == ' ') {
            if (in_word) words.push_back(word);
            word.clear();
            in_word = false;
        } else if (c == '%' && i + 1 < unescaped.size() && unescaped[i + 1] == '%') {
            word += '%';
            ++i;
            in_word = true;
        } else {
            word += c;
            in_word = true;
        }
    }
    if (in_word) words.push_back(word);
    return words;
}

class InstallTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the test display";
        dir_ = fs::temp_directory_path() / ("yonu-install-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        // A blank in the home's path: the entry's command must quote it.
        home_ = dir_ / "home of a player";
        runtime_ = dir_ / "run";
        fs::create_directories(home_);
        fs::create_directories(runtime_);
        ::chmod(runtime_.c_str(), 0700);
        if (::geteuid() == 0) {
            passwd const* pw = ::getpwnam("yonu-tester");
            ASSERT_NE(pw, nullptr) << "scripts/setup creates the account yonu-tester";
            ASSERT_EQ(::chown(home_.c_str(), pw->pw_uid, pw->pw_gid), 0);
            ASSERT_EQ(::chown(runtime_.c_str(), pw->pw_uid, pw->pw_gid), 0);
            run_as_ = {"setpriv", "--reuid=" + std::to_string(pw->pw_uid), "--regid=" + std::to_string(pw->pw_gid),
                       "--clear-groups", "--"};
        }
        ::chmod(dir_.c_str(), 0755);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // As the account, with the user's folders at their defaults under the
    // scratch home.
    platform::SpawnOptions as_user(std::vector<std::string> argv,
                                   std::vector<std::pair<std::string, std::string>> extra = {}) const {
        platform::SpawnOptions o;
        o.argv = run_as_;
        o.argv.insert(o.argv.end(), argv.begin(), argv.end());
        o.search_path = true;
        o.working_dir = home_.string();
        o.stdin_mode = platform::StreamMode::Null;
        o.env = {{"HOME", home_.string()},
                 {"XDG_DATA_HOME", ""},
                 {"XDG_STATE_HOME", ""},
                 {"XDG_CACHE_HOME", ""},
                 {"XDG_CONFIG_HOME", ""},
                 {"XDG_RUNTIME_DIR", runtime_.string()},
                 {"YONU_DEBUG_LOG", ""},
                 {"YONU_WEB_ORIGIN", "http://127.0.0.1:1"},
                 {"YONU_STORAGE_ORIGIN", "http://127.0.0.1:1"},
                 {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (runtime_ / "no-bus").string()},
                 {"ASAN_OPTIONS", "detect_leaks=0"}};
        for (auto const& added : extra) {
            auto const same =
                std::find_if(o.env.begin(), o.env.end(), [&](auto const& e) { return e.first == added.first; });
            if (same != o.env.end())
                same->second = added.second;
            else
                o.env.push_back(added);
        }
        return o;
    }
    Ran run(std::vector<std::string> argv, std::vector<std::pair<std::string, std::string>> extra = {}) const {
        auto o = as_user(std::move(argv), std::move(extra));
        o.stdout_mode = platform::StreamMode::Pipe;
        o.stderr_mode = platform::StreamMode::Pipe;
        platform::ChildProcess p;
        Ran r;
        if (!p.start(o)) return r;
        // The install says little; whatever it says fits the pipes.
        while (p.read_stdout(r.out, 120s) == platform::PipeRead::Data) {}
        while (p.read_stderr(r.out, 5s) == platform::PipeRead::Data) {}
        auto const code = p.wait_for(120s);
        if (!code) p.kill();
        r.code = code.value_or(-1);
        return r;
    }
    Ran install_script(std::string const& arg) const {
        return run({"bash", std::string(YONU_SOURCE_DIR) + "/scripts/install", arg});
    }
    std::set<std::string> listing() const {
        std::set<std::string> out;
        for (auto const& e : fs::recursive_directory_iterator(home_))
            out.insert(e.path().lexically_relative(home_).string());
        return out;
    }
    static std::string tool(std::vector<std::string> argv) { return yonu::test::tool_output(std::move(argv)); }

    // A process whose executable is `exe`; 0 when none runs.
    static pid_t running_from(fs::path const& exe) {
        for (auto const& e : fs::directory_iterator("/proc")) {
            std::string const name = e.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::error_code ec;
            if (fs::read_symlink(e.path() / "exe", ec) == exe) return static_cast<pid_t>(std::stoi(name));
        }
        return 0;
    }

    fs::path dir_, home_, runtime_;
    std::vector<std::string> run_as_;
};

TEST_F(InstallTest, InstallsStartsUpdatesInPlaceAndUninstallsToNothing) {
    fs::path const lib = home_ / ".local/lib/yonu";
    fs::path const data = home_ / ".local/share";
    fs::path const entry = data / "applications/gg.yonu.Yonu.desktop";
    std::set<std::string> const before = listing();

    Ran const installed = install_script("--from=" + std::string(YONU_BIN_DIR));
    ASSERT_EQ(installed.code, 0) << installed.out;
    std::set<std::string> installed_paths;
    for (std::string const& path : listing())
        if (!before.count(path)) installed_paths.insert(path);
    for (char const* program : {"yonu", "yonu-recorder", "yonu_updater", "yonu-previous"})
        EXPECT_TRUE(fs::is_regular_file(lib / program)) << program;
    EXPECT_EQ(fs::read_symlink(home_ / ".local/bin/yonu"), lib / "yonu");

    // The menu entry and the metadata pass their validators, and the entry
    // names the class of the program's main window.
    Ran const entry_check = run({"desktop-file-validate", entry.string()});
    EXPECT_EQ(entry_check.code, 0) << entry_check.out;
    EXPECT_EQ(entry_check.out, "");
    Ran const meta_check =
        run({"appstreamcli", "validate", "--no-net", (data / "metainfo/gg.yonu.Yonu.metainfo.xml").string()});
    EXPECT_EQ(meta_check.code, 0) << meta_check.out;
    std::string const entry_text = slurp(entry);
    EXPECT_NE(entry_text.find("\nStartupWMClass=Yonu\n"), std::string::npos) << entry_text;
    EXPECT_NE(entry_text.find("\nIcon=gg.yonu.Yonu\n"), std::string::npos) << entry_text;

    // The icon the entry names resolves in the user's hicolor theme, as a
    // panel or a menu looks it up.
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    GtkIconTheme* theme = gtk_icon_theme_new();
    gtk_icon_theme_prepend_search_path(theme, (data / "icons").c_str());
    for (int const size : {48, 256}) {
        GtkIconInfo* info = gtk_icon_theme_lookup_icon(theme, "gg.yonu.Yonu", size, GtkIconLookupFlags(0));
        ASSERT_NE(info, nullptr) << size;
        std::string const file = gtk_icon_info_get_filename(info);
        EXPECT_EQ(file.rfind((data / "icons/hicolor").string(), 0), 0u) << file;
        GdkPixbuf* pixbuf = gtk_icon_info_load_icon(info, nullptr);
        EXPECT_NE(pixbuf, nullptr) << file;
        if (pixbuf) g_object_unref(pixbuf);
        g_object_unref(info);
    }
    g_object_unref(theme);

    // The program starts from the entry's command, as the menu runs it.
    std::string exec;
    {
        std::istringstream lines(entry_text);
        for (std::string line; std::getline(lines, line);)
            if (line.rfind("Exec=", 0) == 0) exec = line.substr(5);
    }
    std::vector<std::string> const command = exec_words(exec);
    ASSERT_EQ(command.size(), 1u) << exec;
    EXPECT_EQ(command[0], (lib / "yonu").string());
    {
        platform::ChildProcess yonu;
        auto o = as_user(command);
        o.stdout_mode = o.stderr_mode = platform::StreamMode::Null;
        ASSERT_TRUE(yonu.start(o));
        fs::path const log = home_ / ".local/state/yonu/yonu-debug.log";
        bool started = false;
        for (int i = 0; i < 900 && !started; ++i) {
            started = slurp(log).find("[Yonu] All services started.") != std::string::npos;
            if (!started) std::this_thread::sleep_for(100ms);
        }
        EXPECT_TRUE(started) << slurp(log);
        // Its window carries the class the entry names and the icon.
        std::string window;
        for (int i = 0; i < 300 && window.empty() && started; ++i) {
            for (std::istringstream ids(tool({"xdotool", "search", "--onlyvisible", "--class", "^Yonu$"}));
                 std::getline(ids, window);) {
                if (tool({"xdotool", "getwindowpid", window}) == std::to_string(yonu.pid()) + "\n") break;
                window.clear();
            }
            if (window.empty()) std::this_thread::sleep_for(100ms);
        }
        EXPECT_FALSE(window.empty()) << "no visible window of class Yonu from the installed program";
        if (!window.empty()) {
            std::string const icon = tool({"xprop", "-id", window, "_NET_WM_ICON"});
            EXPECT_EQ(icon.rfind("_NET_WM_ICON(CARDINAL) = ", 0), 0u) << icon.substr(0, 200);
        }
        yonu.terminate();
        auto const code = yonu.wait_for(60s);
        if (!code) yonu.kill();
        ASSERT_TRUE(code.has_value());
        EXPECT_EQ(*code, 0);
    }

    // A release applies in the install folder: its new icon shows through
    // the theme's link without a new install.
    peers::FakeUpdateOrigin origin;
    std::string const new_icon = slurp(fs::path(YONU_SOURCE_DIR) / "desktop/assets/gg.yonu.Yonu-128.png");
    origin.set_release("9.9.9", 90909);
    origin.add_file("yonu", slurp(lib / "yonu"));
    origin.add_file("yonu-recorder", slurp(lib / "yonu-recorder"));
    origin.add_file("icons/hicolor/48x48/apps/gg.yonu.Yonu.png", new_icon);
    ASSERT_TRUE(origin.start());
    Ran const updated = run({(lib / "yonu_updater").string(), "--silent"},
                            {{"YONU_STORAGE_ORIGIN", origin.origin()}, {"YONU_CA_FILE", origin.ca_file()}});
    EXPECT_EQ(updated.code, 0) << updated.out << slurp(home_ / ".local/state/yonu/yonu_updater.log");
    EXPECT_NE(slurp(lib / "manifest.json").find("9.9.9"), std::string::npos);
    EXPECT_TRUE(slurp(data / "icons/hicolor/48x48/apps/gg.yonu.Yonu.png") == new_icon)
        << "the theme's icon is not the release's";
    // The updater starts the program again from the install; the uninstall
    // refuses while it runs, then takes it once it has quit.
    pid_t restarted = 0;
    for (int i = 0; i < 600 && restarted == 0; ++i) {
        restarted = running_from(lib / "yonu");
        if (restarted == 0) std::this_thread::sleep_for(100ms);
    }
    EXPECT_NE(restarted, 0) << "the updater did not start the program again";
    if (restarted != 0) {
        Ran const refused = install_script("--uninstall");
        EXPECT_EQ(refused.code, 1) << refused.out;
        EXPECT_TRUE(fs::exists(lib / "yonu"));
        ::kill(restarted, SIGTERM);
        for (int i = 0; i < 600 && ::kill(restarted, 0) == 0; ++i) std::this_thread::sleep_for(100ms);
        if (::kill(restarted, 0) == 0) ::kill(restarted, SIGKILL);
    }

    // The uninstall takes everything the install put in place. What stays
    // is the user's own (the program's settings and logs, the libraries'
    // caches) and the folders that hold it.
    Ran const removed = install_script("--uninstall");
    ASSERT_EQ(removed.code, 0) << removed.out;
    std::set<std::string> const after = listing();
    std::vector<std::string> left;
    for (std::string const& path : installed_paths) {
        if (!after.count(path)) continue;
        bool const holds_users_own = std::any_of(after.begin(), after.end(), [&](std::string const& other) {
            return other.rfind(path + "/", 0) == 0 && !installed_paths.count(other);
        });
        if (!holds_users_own) left.push_back(path);
    }
    EXPECT_TRUE(left.empty()) << "left behind: " << ::testing::PrintToString(left);
    EXPECT_FALSE(fs::exists(lib));
}

// The install says how it is used and changes nothing on an argument it does
// not know; the uninstall of nothing installed is not an error.
TEST_F(InstallTest, AnUnknownArgumentInstallsNothing) {
    std::set<std::string> const before = listing();
    Ran const wrong = install_script("--prefix=/usr");
    EXPECT_EQ(wrong.code, 2);
    EXPECT_NE(wrong.out.find("unknown argument: --prefix=/usr"), std::string::npos) << wrong.out;
    EXPECT_NE(wrong.out.find("scripts/install --uninstall"), std::string::npos) << wrong.out;
    Ran const nothing = install_script("--uninstall");
    EXPECT_EQ(nothing.code, 0) << nothing.out;
    EXPECT_EQ(listing(), before);
}

}  // namespace
}  // namespace yonu
