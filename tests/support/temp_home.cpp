/*
 * Points HOME and the XDG data, cache, config and state variables at a temporary folder that is
 * made once per process, and hands out numbered subfolders of it. temp_home() creates the folder
 * on its first call, and fresh_dir() calls it, so the redirection is in place before any subfolder
 * is made.
 */
#include "tests/support/temp_home.hpp"

#include <stdlib.h>

#include <atomic>
#include <stdexcept>
#include <string>

namespace ov_testing {

namespace {
std::filesystem::path make_home() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ov-test-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    std::filesystem::path home(tmpl);
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    setenv("XDG_STATE_HOME", (home / "state").c_str(), 1);
    unsetenv("LOG_LEVEL");
    return home;
}
}  // namespace

const std::filesystem::path& temp_home() {
    static const std::filesystem::path home = make_home();
    return home;
}

std::filesystem::path fresh_dir(const std::string& hint) {
    // The counter is atomic, so concurrent calls still get distinct names, such as db-0 and db-1.
    static std::atomic<int> counter{0};
    auto dir = temp_home() / "fresh" / (hint + "-" + std::to_string(counter++));
    std::filesystem::create_directories(dir);
    return dir;
}

}  // namespace ov_testing
