#pragma once
// The program around the engine: the silent run, the run with the progress
// window, and the entry point's steps (log, command line, exit code).
//
// Threads: the UI thread (the window's loop, or the silent run's polling
// loop) and the engine's update thread, whose reports reach the window only
// as events handed to the UI thread.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "updater/command_line.h"
#include "updater/updater_system.h"

namespace yonu {

struct AppOptions {
    UpdaterSystem system = RealUpdaterSystem();
    // Starts the desktop program; the default is RestartDesktopProgram.
    std::function<void(std::wstring const& installPath, bool windowVariant)> relaunch;
    // Called on the UI thread once the window is up (tests drive it from here).
    std::function<void(class MainWindow&)> onWindowShown;
};

int RunSilent(Args const& args, AppOptions const& options);
int RunInteractive(Args const& args, AppOptions options);

// The entry point's work for the argument vector (without the program
// name): log, parse, run, exit code.
int UpdaterMain(std::vector<std::string> const& arguments, AppOptions options);

}  // namespace yonu
