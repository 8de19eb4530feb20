#include "platform/service_addresses.h"

#include <cstdlib>

#ifndef YONU_DEFAULT_WEB_ORIGIN
#define YONU_DEFAULT_WEB_ORIGIN "https://app.yonu.gg"
#endif
#ifndef YONU_DEFAULT_STORAGE_ORIGIN
#define YONU_DEFAULT_STORAGE_ORIGIN "https://cdn.yonu.gg"
#endif

namespace yonu::platform {
namespace {

std::string from_env(const char* name, std::string fallback) {
    const char* v = std::getenv(name);
    std::string s = (v && *v) ? std::string(v) : std::move(fallback);
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

}  // namespace

std::string web_origin() { return from_env("YONU_WEB_ORIGIN", YONU_DEFAULT_WEB_ORIGIN); }

std::string api_base() { return from_env("YONU_API_BASE", web_origin() + "/api"); }

std::string storage_origin() { return from_env("YONU_STORAGE_ORIGIN", YONU_DEFAULT_STORAGE_ORIGIN); }

std::string live_client_origin() { return from_env("YONU_LIVE_CLIENT_ORIGIN", "https://127.0.0.1:2999"); }

}  // namespace yonu::platform
