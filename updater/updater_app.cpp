#include "updater/updater_app.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "platform/files.h"
#include "updater/command_line.h"
#include "updater/main_window.h"
#include "updater/relaunch.h"
#include "updater/updater.h"
#include "updater/updater_log.h"
#include "updater/wide_text.h"

namespace yonu {
namespace {

std::wstring install_folder(Args const& args) {
    std::wstring path = args.installPath.empty() ? DefaultInstallPath() : args.installPath;
    while (path.size() > 1 && (path.back() == L'/' || path.back() == L'\\')) path.pop_back();
    return path;
}

void relaunch(AppOptions const& options, std::wstring const& installPath, bool windowVariant) {
    if (options.relaunch) {
        options.relaunch(installPath, windowVariant);
        return;
    }
    RestartDesktopProgram(installPath, windowVariant ? RelaunchVariant::Window : RelaunchVariant::Silent);
}

}  // namespace

int RunSilent(Args const& args, AppOptions const& options) {
    std::shared_ptr<platform::Clock> const clock = options.system.clock ? options.system.clock : platform::real_clock();
    // Shared with the update thread, which may outlive this function by the
    // few instructions after its completion report.
    struct Outcome {
        std::atomic<bool> done{false};
        bool success = false;
        std::wstring error;
    };
    auto outcome = std::make_shared<Outcome>();

    Updater updater(options.system);
    updater.installFolder = install_folder(args);
    updater.waitPids = args.waitPids;
    updater.completion = [outcome](bool success, std::wstring const& error) {
        outcome->success = success;
        outcome->error = error;
        outcome->done.store(true);
    };
    updater.StartUpdate();
    while (!outcome->done.load()) clock->sleep_for(std::chrono::milliseconds(100));
    if (outcome->success) {
        relaunch(options, updater.installFolder, false);
    } else {
        // No window says it: the cause goes to the terminal.
        std::fprintf(stderr, "yonu_updater: a atualizacao falhou: %s\n", WideToUtf8(outcome->error).c_str());
    }
    return outcome->success ? 0 : 1;
}

int RunInteractive(Args const& args, AppOptions options) {
    std::shared_ptr<platform::Clock> const clock = options.system.clock ? options.system.clock : platform::real_clock();
    std::wstring const folder = install_folder(args);
    MainWindow window(clock, [&options, folder] { relaunch(options, folder, true); });
    if (!window.Create()) {
        Logger::Instance().Error("Could not create the updater window.");
        char const* display = std::getenv("DISPLAY");
        std::fprintf(stderr,
                     "yonu_updater: a janela do atualizador nao abriu (DISPLAY=%s); nada foi alterado. "
                     "Sem tela, rode com --silent.\n",
                     display ? display : "");
        return 1;
    }

    Updater updater(options.system);
    updater.installFolder = folder;
    updater.waitPids = args.waitPids;
    updater.progress = [&window](std::int32_t index, std::int32_t count, std::uint64_t done, std::uint64_t total,
                                 std::wstring const& text) { window.PostProgress(index, count, done, total, text); };
    // The completion report is the update thread's last use of the window;
    // the window (and its loop) lives until the report has been handled.
    updater.completion = [&window](bool success, std::wstring const& error) { window.PostFinished(success, error); };
    window.SetCancelAction([&updater] {
        Logger::Instance().Info("Window closed while a download stalled — cancelling the update.");
        updater.Cancel();
    });

    updater.StartUpdate();
    window.Show();
    if (options.onWindowShown) options.onWindowShown(window);
    window.RunLoop();
    return window.model().succeeded() ? 0 : 1;
}

int UpdaterMain(std::vector<std::string> const& arguments, AppOptions options) {
    // Any run installs the release over the folder: an argument that is not
    // the updater's (a --help typed by hand) changes nothing, not even the log.
    if (std::string const unknown = UnknownArgument(arguments); !unknown.empty()) {
        std::fprintf(stderr, "yonu_updater: opcao desconhecida: %s; nada foi alterado.\n%s\n", unknown.c_str(),
                     kUpdaterUsage);
        return 2;
    }
    Logger& log = Logger::Instance();
    log.Open(Logger::DefaultLogPath());

    std::string const cmdline = JoinArguments(arguments);
    log.Info("=== Yonu Updater started ===");
    log.Info("Cmdline: " + cmdline);

    // The vector as given: joined and read again, a path holding a blank or a
    // quote would be cut short.
    Args const args = ParseArgVector(arguments);
    log.Info("Install path: " + WideToUtf8(args.installPath.empty() ? DefaultInstallPath() : args.installPath));
    log.Info("Wait pids: " + std::to_string(args.waitPids.size()));

    int const rc = args.silent ? RunSilent(args, options) : RunInteractive(args, std::move(options));

    log.Info("=== Yonu Updater exit rc=" + std::to_string(rc) + " ===");
    log.Close();
    return rc;
}

}  // namespace yonu
