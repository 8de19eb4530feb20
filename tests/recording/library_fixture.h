#pragma once
// A recordings folder of its own per test, with the debug log sent there.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "desktop/util/debug_log.h"

namespace yonu::testing {

class LibraryFixture : public ::testing::Test {
protected:
    explicit LibraryFixture(std::string prefix) : prefix_(std::move(prefix)) {}

    void SetUp() override {
        root =
            std::filesystem::temp_directory_path() / (prefix_ + std::to_string(::getpid()) + "_" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(root);
        rec = root / "recordings";
        std::filesystem::create_directories(rec);
        log_path = (root / "debug.log").string();
        set_debug_log_path_for_tests(log_path);
    }
    void TearDown() override {
        set_debug_log_path_for_tests("");
        std::filesystem::remove_all(root);
    }

    static void put(std::filesystem::path const& p, std::string const& bytes) {
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << bytes;
    }
    std::string log_text() const {
        std::ifstream f(log_path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    }

    std::filesystem::path root;
    std::filesystem::path rec;
    std::string log_path;

private:
    std::string prefix_;
};

}  // namespace yonu::testing
