#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/temp_home.hpp"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Redirect every per-user directory before any test runs.
    const auto home = ov_testing::temp_home();
    const int status = RUN_ALL_TESTS();
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
    return status;
}
