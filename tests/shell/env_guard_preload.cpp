// Loaded into the program under test (LD_PRELOAD; its children, the
// engine's web processes among them, inherit it but are not looked at):
// every change of the environment or the locale is written to $YONU_TEST_ENV_GUARD_LOG, one line
// each, ending in "late" when the process already ran more than one thread.
// glibc's getenv and locale readers take no lock against these changes.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <cstring>

namespace {

int thread_count() {
    int const fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char buf[4096];
    ssize_t const n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) return 0;
    buf[n] = '\0';
    char const* at = std::strstr(buf, "\nThreads:");
    return at ? std::atoi(at + 9) : 0;
}

bool in_the_program() {
    char exe[4096];
    ssize_t const n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return false;
    exe[n] = '\0';
    char const* const slash = std::strrchr(exe, '/');
    return std::strcmp(slash ? slash + 1 : exe, "yonu") == 0;
}

void note(char const* what, char const* name, void const* caller) {
    if (!in_the_program()) return;
    char const* const when = thread_count() > 1 ? " late" : " early";
    // The library that made the change, for the reader of a failure.
    Dl_info info{};
    char const* const from = ::dladdr(caller, &info) && info.dli_fname ? info.dli_fname : "?";
    using getenv_fn = char* (*)(char const*);
    static auto const real_getenv = reinterpret_cast<getenv_fn>(::dlsym(RTLD_NEXT, "getenv"));
    char const* path = real_getenv ? real_getenv("YONU_TEST_ENV_GUARD_LOG") : nullptr;
    if (!path) return;
    int const fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    char line[512];
    std::size_t len = 0;
    for (char const* parts[] = {what, " ", name ? name : "(null)", when, " (", from, ")\n"}; char const* p : parts)
        for (; *p && len < sizeof line; ++p) line[len++] = *p;
    (void)!::write(fd, line, len);
    ::close(fd);
}

template <class F>
F next(char const* name) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

int setenv(char const* name, char const* value, int overwrite) {
    note("setenv", name, __builtin_return_address(0));
    return next<int (*)(char const*, char const*, int)>("setenv")(name, value, overwrite);
}

int unsetenv(char const* name) {
    note("unsetenv", name, __builtin_return_address(0));
    return next<int (*)(char const*)>("unsetenv")(name);
}

int putenv(char* text) {
    note("putenv", text, __builtin_return_address(0));
    return next<int (*)(char*)>("putenv")(text);
}

int clearenv() {
    note("clearenv", nullptr, __builtin_return_address(0));
    return next<int (*)()>("clearenv")();
}

char* setlocale(int category, char const* locale) {
    if (locale) note("setlocale", locale, __builtin_return_address(0));
    return next<char* (*)(int, char const*)>("setlocale")(category, locale);
}
}
