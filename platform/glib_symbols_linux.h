#pragma once
// GLib's main-context functions, found at run time in the process (where
// the browser engine's toolkit has loaded GLib), so that the platform layer
// links no toolkit: a program without GLib (the recorder, the updater) has
// no main context to join and gets null functions. Internal to platform/.
#include <dlfcn.h>
#include <glib.h>

namespace yonu::platform::detail {

struct GlibSymbols {
    decltype(&::g_source_new) source_new = nullptr;
    decltype(&::g_source_set_name) source_set_name = nullptr;
    decltype(&::g_source_attach) source_attach = nullptr;
    decltype(&::g_source_add_poll) source_add_poll = nullptr;
    decltype(&::g_source_destroy) source_destroy = nullptr;
    decltype(&::g_source_unref) source_unref = nullptr;
    decltype(&::g_main_context_wakeup) main_context_wakeup = nullptr;

    bool ok() const {
        return source_new && source_set_name && source_attach && source_add_poll && source_destroy && source_unref &&
               main_context_wakeup;
    }
};

inline GlibSymbols const& glib_symbols() {
    static GlibSymbols const s = [] {
        GlibSymbols g;
        auto find = [](char const* name) { return dlsym(RTLD_DEFAULT, name); };
        g.source_new = reinterpret_cast<decltype(g.source_new)>(find("g_source_new"));
        g.source_set_name = reinterpret_cast<decltype(g.source_set_name)>(find("g_source_set_name"));
        g.source_attach = reinterpret_cast<decltype(g.source_attach)>(find("g_source_attach"));
        g.source_add_poll = reinterpret_cast<decltype(g.source_add_poll)>(find("g_source_add_poll"));
        g.source_destroy = reinterpret_cast<decltype(g.source_destroy)>(find("g_source_destroy"));
        g.source_unref = reinterpret_cast<decltype(g.source_unref)>(find("g_source_unref"));
        g.main_context_wakeup = reinterpret_cast<decltype(g.main_context_wakeup)>(find("g_main_context_wakeup"));
        return g;
    }();
    return s;
}

}  // namespace yonu::platform::detail
