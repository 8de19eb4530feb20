// yonu_updater: started by the desktop program, detached, to install a
// release; see updater_app.h.
#include <string>
#include <vector>

#include "updater/updater_app.h"

int main(int argc, char** argv) {
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
    return yonu::UpdaterMain(arguments, {});
}
