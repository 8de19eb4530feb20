#pragma once
// The Riot ID as the service's reporter and should-stream paths carry it.
#include <string>

namespace yonu {

// Byte by byte over the UTF-8 text: "#" becomes "-", a space "+", ASCII
// letters, digits and "-", ".", "_", "~" stay, every other byte becomes "%"
// and two upper-case hexadecimal digits ("Ana Souza#BR1" -> "Ana+Souza-BR1",
// "ë" -> "%C3%AB", "/" -> "%2F").
std::string encode_riot_id(std::string const& riot_id);

}  // namespace yonu
