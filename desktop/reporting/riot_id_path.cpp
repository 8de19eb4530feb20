#include "desktop/reporting/riot_id_path.h"

namespace yonu {

std::string encode_riot_id(std::string const& riot_id) {
    static char const kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(riot_id.size() * 3);
    for (char const ch : riot_id) {
        auto const c = static_cast<unsigned char>(ch);
        bool const plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '.' || c == '_' || c == '~';
        if (c == '#') {
            out += '-';
        } else if (c == ' ') {
            out += '+';
        } else if (plain) {
            out += ch;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
    }
    return out;
}

}  // namespace yonu
