#include "desktop/input/c_locale.h"

#include <locale.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace yonu::input_detail {

namespace {
locale_t c_locale() {
    static locale_t const loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return loc;
}
}  // namespace

std::string format_c(char const* fmt, ...) {
    char buf[256];
    locale_t const previous = uselocale(c_locale());
    va_list ap;
    va_start(ap, fmt);
    int const n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    uselocale(previous);
    return n < 0 ? std::string() : std::string(buf);
}

std::optional<double> stod_c(std::string const& text) {
    char const* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    double const v = strtod_l(begin, &end, c_locale());
    if (end == begin || errno == ERANGE) return std::nullopt;
    return v;
}

}  // namespace yonu::input_detail
