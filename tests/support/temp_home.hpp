#pragma once
// Every test process runs with HOME and the XDG variables pointing into a fresh temporary
// folder, so no test can touch the user's real settings, data or logs.
#include <filesystem>

namespace ov_testing {

// The temporary folder that stands in for the user's home in this test process.
const std::filesystem::path& temp_home();

// A fresh, empty folder below temp_home(), unique per call.
std::filesystem::path fresh_dir(const std::string& hint = "d");

}  // namespace ov_testing
