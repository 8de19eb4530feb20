// Stands in for the desktop program in the updater's end-to-end tests.
//   yonu --hold   marks its executable in use (as the desktop program does),
//                 creates "held" beside itself and runs until "release" appears there.
//   yonu --run    the same without marking its executable in use (a copy
//                 started some other way, whose file only its process shows).
//   yonu [args]   appends "args=<n> <arg>..." to "yonu-launches.txt" beside itself and exits.
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "platform/exclusive_open.h"
#include "platform/files.h"

int main(int argc, char** argv) {
    std::string const dir = yonu::platform::executable_dir();
    if (argc == 2 && (std::string(argv[1]) == "--hold" || std::string(argv[1]) == "--run")) {
        if (std::string(argv[1]) == "--hold" && !yonu::platform::mark_own_executable_in_use()) return 3;
        std::ofstream(dir + "/held") << "held";
        for (int i = 0; i < 6000 && !yonu::platform::path_exists(dir + "/release"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return 0;
    }
    std::ofstream out(dir + "/yonu-launches.txt", std::ios::app);
    out << "args=" << (argc - 1);
    for (int i = 1; i < argc; ++i) out << ' ' << argv[i];
    out << '\n';
    return 0;
}
