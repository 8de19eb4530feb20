#include "platform/sha256.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace yonu::platform {
namespace {

TEST(Sha256, KnownDigests) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Sha256, FileIsStreamedAndMatchesBytes) {
    auto path = std::filesystem::temp_directory_path() / ("yonu-sha-" + std::to_string(::getpid()));
    std::string content;
    for (int i = 0; i < (3 << 20) + 17; ++i) content.push_back(static_cast<char>(i * 31));
    std::ofstream(path, std::ios::binary) << content;
    EXPECT_EQ(sha256_file_hex(path.string()), sha256_hex(content));
    std::filesystem::remove(path);
    EXPECT_EQ(sha256_file_hex(path.string()), "");
}

}  // namespace
}  // namespace yonu::platform
