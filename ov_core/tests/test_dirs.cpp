/*
 * Checks the ov_core::dirs helpers against the environment. Each getter in kGetters runs first
 * with its XDG variable pointing at a fresh absolute folder. It runs again with the variable
 * unset, empty or relative, with HOME pointing at a fresh folder. The folders it creates and their
 * permission bits are read back with stat. ScopedEnv sets or removes one variable and restores the
 * earlier state when it leaves scope, so a ScopedEnv declared inside a loop gives each iteration a
 * clean environment. The config base helpers and ensure_path_exists have their own cases.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <vector>

#include "ov_core/dirs.hpp"
#include "tests/support/temp_home.hpp"

namespace test_dirs {

namespace fs = std::filesystem;
using namespace ov_core::dirs;

// Sets an environment variable for one scope.
class ScopedEnv {
  public:
    // The old value is saved before anything changes. A null value removes the variable rather
    // than setting it to "", which lets the fallback test tell unset apart from empty.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        value ? setenv(name, value, 1) : unsetenv(name);
    }
    // Restores exactly the saved state: a variable that did not exist before is removed again, not
    // left empty.
    ~ScopedEnv() { old_ ? setenv(name_, old_->c_str(), 1) : unsetenv(name_); }

  private:
    // Only the caller's pointer is kept, so the name must outlive the object; the string literals
    // passed here do.
    const char* name_;
    std::optional<std::string> old_;
};

// Returns only the permission bits, so results compare directly with 0700. A failed stat records a
// test failure and returns the bits of the zero-initialised struct, which is 0.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
}

struct Getter {
    const char* variable;
    const char* home_default;  // below HOME when the variable is unset
    const char* kind;          // extra folder below "orvalis"
    std::function<fs::path(std::string_view)> get;
};

const Getter kGetters[] = {
    {"XDG_DATA_HOME", ".local/share", "", [](auto m) { return get_data_dir(m); }},
    {"XDG_CACHE_HOME", ".cache", "", [](auto m) { return get_cache_dir(m); }},
    {"XDG_CONFIG_HOME", ".config", "", [](auto m) { return get_config_dir(m); }},
    {"XDG_STATE_HOME", ".local/state", "log", [](auto m) { return get_log_dir(m); }},
};

TEST(Dirs, FollowXdgVariablesAndCreatePrivateDirectories) {
    for (const auto& g : kGetters) {
        const fs::path base = ov_testing::fresh_dir("xdg");
        ScopedEnv env(g.variable, base.c_str());
        // An empty kind expects the app folder itself. A kind such as "log" adds one more level
        // below it.
        const fs::path app = *g.kind ? base / "orvalis" / g.kind : base / "orvalis";

        EXPECT_EQ(g.get(""), app) << g.variable;
        EXPECT_TRUE(fs::is_directory(app));
        // The 0700 check here covers only the app folder, not a kind folder below it.
        EXPECT_EQ(mode_of(base / "orvalis"), 0700u);

        const fs::path module = g.get("ov-client");
        EXPECT_EQ(module, app / "ov-client");
        EXPECT_TRUE(fs::is_directory(module));
        EXPECT_EQ(mode_of(module), 0700u);
        // A second call finds it there and is no error.
        EXPECT_EQ(g.get("ov-client"), module);
    }
}

TEST(Dirs, FallBackToHomeWhenVariableUnsetOrRelative) {
    const fs::path home = ov_testing::fresh_dir("home");
    ScopedEnv home_env("HOME", home.c_str());
    for (const auto& g : kGetters) {
        // Unset, empty and relative values must all be ignored in favour of HOME plus
        // home_default, so all three give the same expected path.
        for (const char* value : {static_cast<const char*>(nullptr), "", "relative/dir"}) {
            ScopedEnv env(g.variable, value);
            EXPECT_EQ(g.get("m"), home / g.home_default / "orvalis" / g.kind / "m") << g.variable;
        }
    }
}

TEST(Dirs, ConfigBaseFoldersFollowXdgRules) {
    const fs::path home = ov_testing::fresh_dir("home");
    ScopedEnv home_env("HOME", home.c_str());
    {
        ScopedEnv env("XDG_CONFIG_HOME", "relative");
        // A relative XDG_CONFIG_HOME falls back to HOME/.config, the same as when it is unset.
        EXPECT_EQ(config_home(), home / ".config");
    }
    struct Case {
        const char* value;
        std::vector<fs::path> dirs;
    };
    // Unset or empty gives the single default /etc/xdg. A value holding only relative entries
    // gives an empty list, not the default.
    const Case cases[] = {
        {nullptr, {"/etc/xdg"}},
        {"", {"/etc/xdg"}},
        {"/a:/b/c", {"/a", "/b/c"}},
        {"/a::relative:/b:", {"/a", "/b"}},  // empty and relative entries are skipped
        {"relative", {}},
    };
    for (const auto& c : cases) {
        ScopedEnv env("XDG_CONFIG_DIRS", c.value);
        // A label is printed in place of a null value, because a null char pointer cannot be
        // streamed.
        EXPECT_EQ(config_dirs(), c.dirs) << (c.value ? c.value : "(unset)");
    }
}

TEST(Dirs, EnsurePathExistsLeavesExistingPathsAlone) {
    const fs::path base = ov_testing::fresh_dir("ensure");
    const fs::path deep = base / "a" / "b" / "c";
    ensure_path_exists(deep);
    EXPECT_TRUE(fs::is_directory(deep));
    // Sets the mode to 0740 by hand. The second call must not reset it to 0700, which proves that
    // existing folders are left as they are.
    fs::permissions(deep, fs::perms::owner_all | fs::perms::group_read);
    ensure_path_exists(deep);
    EXPECT_EQ(mode_of(deep), 0740u);
    // A file in the way of a parent is the operating system's error.
    std::ofstream(base / "file") << "x";
    // The regular file "file" stands where a parent directory is needed, so creating "sub" below
    // it must fail.
    EXPECT_THROW(ensure_path_exists(base / "file" / "sub"), fs::filesystem_error);
}

}  // namespace test_dirs
