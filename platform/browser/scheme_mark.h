#pragma once
// The mark our web-process extension puts on requests of the program's
// schemes that only trusted frames can have made. The browser side takes it
// off before any handler sees the address; both sides read and write it
// here, so they never disagree on what a mark is.
#include <string>
#include <string_view>

namespace yonu::platform::web {

inline constexpr char kSchemeTagParam[] = "yonu-frames";

// Takes every mark off the address, wherever it stands in the query (a page
// can read the marked address of its own requests and copy the mark in
// anywhere). Returns how many there were; `last_is_tag` (when given) says
// whether the last one closed the address and was `tag`.
inline int strip_scheme_marks(std::string& uri, std::string_view tag = {}, bool* last_is_tag = nullptr) {
    if (last_is_tag) *last_is_tag = false;
    const std::string param = std::string(kSchemeTagParam) + "=";
    const auto query = uri.find('?');
    if (query == std::string::npos) return 0;
    int marks = 0;
    std::string out = uri.substr(0, query);
    char sep = '?';
    size_t at = query + 1;
    while (at <= uri.size()) {
        size_t end = uri.find('&', at);
        if (end == std::string::npos) end = uri.size();
        const std::string_view part(uri.data() + at, end - at);
        if (part.compare(0, param.size(), param) == 0) {
            ++marks;
            if (last_is_tag) *last_is_tag = end == uri.size() && !tag.empty() && part.substr(param.size()) == tag;
        } else if (end > at || end < uri.size()) {
            out += sep;
            out += part;
            sep = '&';
        }
        at = end + 1;
    }
    if (marks > 0) uri = std::move(out);
    return marks;
}

// Puts the mark at the end of an address that carries none.
inline void add_scheme_mark(std::string& uri, std::string_view tag) {
    uri += uri.find('?') != std::string::npos ? '&' : '?';
    uri += kSchemeTagParam;
    uri += '=';
    uri += tag;
}

// The browser side's reading: every mark taken off; whether the request was
// vouched for, with one mark, the last thing of the address, and the right
// one. The extension never leaves more than that one, so a second mark is
// one a page copied in.
inline bool take_scheme_tag(std::string& uri, std::string_view tag) {
    bool last_is_tag = false;
    return strip_scheme_marks(uri, tag, &last_is_tag) == 1 && last_is_tag;
}

}  // namespace yonu::platform::web
