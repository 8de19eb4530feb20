// Preloaded into the updater by a test: the moment it is about to move the
// Nth downloaded ".new" file into place (YONU_STOP_AT_SWAP=N), the process
// stops itself, so that the test can kill it halfway through the swap.
#include <dlfcn.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

std::atomic<int> g_swaps{0};

bool is_swap(char const* from) {
    std::size_t const n = from ? std::strlen(from) : 0;
    return n > 4 && std::strcmp(from + n - 4, ".new") == 0;
}

}  // namespace

extern "C" int rename(char const* from, char const* to) {
    using Rename = int (*)(char const*, char const*);
    static Rename const real = reinterpret_cast<Rename>(dlsym(RTLD_NEXT, "rename"));
    if (is_swap(from)) {
        char const* at = std::getenv("YONU_STOP_AT_SWAP");
        if (at && ++g_swaps == std::atoi(at)) raise(SIGSTOP);
    }
    return real(from, to);
}
