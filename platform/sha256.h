#pragma once
// SHA-256 (OpenSSL EVP) in lower-case hexadecimal.
#include <string>
#include <string_view>

namespace yonu::platform {

// 64 lower-case hexadecimal digits of the bytes' digest.
std::string sha256_hex(std::string_view bytes);

// The same of a file's content, read in chunks; empty when the file cannot be read.
std::string sha256_file_hex(std::string const& path);

// The same of an open file's whole content, read from its start (the file
// offset is left alone); empty when it cannot be read.
std::string sha256_fd_hex(int fd);

}  // namespace yonu::platform
