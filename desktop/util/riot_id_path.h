#pragma once
// A Riot ID as one segment of a service request path.
#include <string>

namespace yonu {

// Byte by byte over the UTF-8 text: "#" becomes "-", a blank becomes "+",
// ASCII letters, digits and "-", ".", "_", "~" stay, every other byte
// becomes "%" and two upper-case hexadecimal digits. "Ana Souza#BR1" gives
// "Ana+Souza-BR1"; "Zoë/x#BR1" gives "Zo%C3%AB%2Fx-BR1", so no name can add
// a path segment or a query to the request.
std::string encode_riot_id(std::string const& riot_id);

}  // namespace yonu
