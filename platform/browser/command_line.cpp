#include "platform/browser/web_engine.h"

namespace yonu::platform::web {

CommandLine::CommandLine(const std::vector<std::string>& argv) {
    for (const auto& a : argv) {
        if (a.rfind("--", 0) != 0 || a.size() == 2) continue;
        const auto eq = a.find('=');
        if (eq == std::string::npos)
            switches_.emplace_back(a.substr(2), std::string());
        else
            switches_.emplace_back(a.substr(2, eq - 2), a.substr(eq + 1));
    }
}

bool CommandLine::has_switch(const std::string& name) const {
    for (const auto& s : switches_)
        if (s.first == name) return true;
    return false;
}

std::string CommandLine::switch_value(const std::string& name) const {
    for (const auto& s : switches_)
        if (s.first == name) return s.second;
    return {};
}

}  // namespace yonu::platform::web
