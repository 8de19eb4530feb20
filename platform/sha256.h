#pragma once
// SHA-256 (OpenSSL EVP) in lower-case hexadecimal.
#include <string>
#include <string_view>

namespace yonu::platform {

// 64 lower-case hexadecimal digits of the bytes' digest.
std::string sha256_hex(std::string_view bytes);

// The same of a file's content, read in chunks; empty when the file cannot be read.
std::string sha256_file_hex(std::string const& path);

}  // namespace yonu::platform
