// Showing a recording in the file manager: the desktop's file-manager
// interface on a session bus of the test's own, with a stand-in file manager
// served from this process, and the folder opened when nothing answers.
#include "desktop/shell/desktop_ops.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "peers/sni_host/fake_sni_host.h"

namespace yonu {
namespace {

namespace fs = std::filesystem;

// Only the system operations are under test; the rest does nothing.
class SystemOps : public BrowserDesktopOps {
public:
    platform::WindowId main_window() override { return 0; }
    void show_host_window_front() override {}
    void hide_host_window_to_tray() override {}
    void show_cef_browser() override {}
    void reset_host_window_size() override {}
    void anunciar_dica_da_bandeja() override {}
    void apply_auth_token(std::string const&, char const*) override {}
    void apply_update_now() override {}
    std::string update_pronta() override { return {}; }
    void on_tray_menu(TrayMenuId) override {}
    void restart_as_admin() override {}
    void quit_main_loop() override {}
    std::wstring pasta_do_lol() override { return {}; }
    void lembrar_pasta_do_lol(std::wstring const&) override {}
    std::string perguntar_pasta_do_lol(std::wstring&) override { return {}; }
    std::optional<std::string> escolher_pasta(std::string const&, std::string const&) override { return {}; }
};

constexpr char kFileManagerXml[] =
    "<node><interface name='org.freedesktop.FileManager1'>"
    "<method name='ShowItems'><arg type='as' name='uris' direction='in'/>"
    "<arg type='s' name='startupId' direction='in'/></method>"
    "</interface></node>";

// A file manager on the bus: records the URIs each ShowItems names.
class FakeFileManager {
public:
    explicit FakeFileManager(std::string const& address) {
        context_ = g_main_context_new();
        g_main_context_push_thread_default(context_);
        bus_ = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        if (bus_) {
            GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kFileManagerXml, nullptr);
            static GDBusInterfaceVTable const vtable = {&FakeFileManager::on_call, nullptr, nullptr, {}};
            g_dbus_connection_register_object(bus_, "/org/freedesktop/FileManager1", info->interfaces[0], &vtable, this,
                                              nullptr, nullptr);
            g_dbus_node_info_unref(info);
            GVariant* r = g_dbus_connection_call_sync(
                bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", "org.freedesktop.FileManager1", 0u), G_VARIANT_TYPE("(u)"),
                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
            owned_ = r != nullptr;
            if (r) g_variant_unref(r);
        }
        g_main_context_pop_thread_default(context_);
        thread_ = std::thread([this] {
            g_main_context_push_thread_default(context_);
            while (!stop_) g_main_context_iteration(context_, TRUE);
            g_main_context_pop_thread_default(context_);
        });
    }
    ~FakeFileManager() {
        stop_ = true;
        g_main_context_wakeup(context_);
        thread_.join();
        if (bus_) {
            g_dbus_connection_close_sync(bus_, nullptr, nullptr);
            g_object_unref(bus_);
        }
        g_main_context_unref(context_);
    }
    bool owned() const { return owned_; }
    std::vector<std::string> uris() {
        std::lock_guard<std::mutex> lock(mutex_);
        return uris_;
    }

private:
    static void on_call(GDBusConnection*, char const*, char const*, char const*, char const* method,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
        auto* fm = static_cast<FakeFileManager*>(self);
        if (std::string(method) == "ShowItems") {
            GVariantIter* iter = nullptr;
            char const* startup = nullptr;
            g_variant_get(parameters, "(as&s)", &iter, &startup);
            char const* uri = nullptr;
            std::lock_guard<std::mutex> lock(fm->mutex_);
            while (g_variant_iter_next(iter, "&s", &uri)) fm->uris_.emplace_back(uri);
            g_variant_iter_free(iter);
        }
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    GMainContext* context_ = nullptr;
    GDBusConnection* bus_ = nullptr;
    bool owned_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> uris_;
};

template <typename F>
bool within(std::chrono::seconds limit, F done) {
    auto const until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

std::string slurp(fs::path const& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(RevealFile, TheFileManagerSelectsTheFileOrTheFolderOpens) {
    testing::PrivateBus bus;
    if (bus.address().empty()) GTEST_SKIP() << "dbus-daemon does not start";
    fs::path const root = fs::temp_directory_path() / ("yonu_reveal_" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "bin");
    fs::path const folder = root / "it's $HOME \"my\" videos";
    fs::create_directories(folder);
    fs::path const video = folder / "yonu_1 #2.mp4";
    std::ofstream(video) << "video";
    // A stand-in xdg-open that writes down what it was asked to open.
    fs::path const opened = root / "opened.txt";
    std::ofstream(root / "bin" / "xdg-open") << "#!/bin/sh\nprintf '%s' \"$1\" > '" << opened.string() << "'\n";
    ::chmod((root / "bin" / "xdg-open").c_str(), 0755);

    std::string const old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    std::string const old_bus = std::getenv("DBUS_SESSION_BUS_ADDRESS") ? std::getenv("DBUS_SESSION_BUS_ADDRESS") : "";
    ::setenv("PATH", ((root / "bin").string() + ":" + old_path).c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);

    SystemOps ops;
    // Nobody offers the interface: the folder opens.
    ops.reveal_in_file_manager(video.string());
    EXPECT_TRUE(within(std::chrono::seconds(15), [&] { return fs::exists(opened) && !slurp(opened).empty(); }));
    EXPECT_EQ(slurp(opened), folder.string());

    {
        FakeFileManager fm(bus.address());
        ASSERT_TRUE(fm.owned());
        fs::remove(opened);
        ops.reveal_in_file_manager(video.string());
        ASSERT_TRUE(within(std::chrono::seconds(15), [&] { return !fm.uris().empty(); }));
        gchar* expected = g_filename_to_uri(video.c_str(), nullptr, nullptr);
        EXPECT_EQ(fm.uris(), std::vector<std::string>{expected});
        g_free(expected);
        EXPECT_EQ(fm.uris().front().find(' '), std::string::npos);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_FALSE(fs::exists(opened));  // the folder is not opened as well
    }

    ::setenv("PATH", old_path.c_str(), 1);
    if (old_bus.empty())
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    else
        ::setenv("DBUS_SESSION_BUS_ADDRESS", old_bus.c_str(), 1);
    fs::remove_all(root);
}

// The parent's pid from /proc/PID/stat (after the command's closing parenthesis).
pid_t parent_of(pid_t pid) {
    std::string const stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    auto const close = stat.rfind(')');
    if (close == std::string::npos || close + 4 >= stat.size()) return 0;
    return static_cast<pid_t>(std::atoi(stat.c_str() + close + 4));
}

// What the program opens for the user (a folder, a link) goes on as the
// user's own program: no descendant of this one, whatever it then starts.
TEST(OpenFolder, TheOpenerIsNoDescendantOfTheProgram) {
    fs::path const root = fs::temp_directory_path() / ("yonu_open_" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "bin");
    fs::path const pid_file = root / "pid";
    std::ofstream(root / "bin" / "xdg-open")
        << "#!/bin/sh\necho $$ > '" << pid_file.string() << ".new'\nmv '" << pid_file.string() << ".new' '"
        << pid_file.string() << "'\nexec sleep 30\n";
    ::chmod((root / "bin" / "xdg-open").c_str(), 0755);
    std::string const old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", ((root / "bin").string() + ":" + old_path).c_str(), 1);

    SystemOps ops;
    ops.open_in_file_manager(root.string());
    bool const opened = within(std::chrono::seconds(15), [&] { return fs::exists(pid_file); });
    ::setenv("PATH", old_path.c_str(), 1);
    ASSERT_TRUE(opened);
    pid_t const opener = static_cast<pid_t>(std::atoi(slurp(pid_file).c_str()));
    ASSERT_GT(opener, 1);
    for (pid_t p = opener; p > 1; p = parent_of(p)) EXPECT_NE(p, ::getpid()) << "an ancestor of " << opener;
    ::kill(opener, SIGKILL);
    fs::remove_all(root);
}

}  // namespace
}  // namespace yonu
