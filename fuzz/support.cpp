/*
 * Gives each fuzz process one scratch folder, created by the first call of scratch() and removed
 * by its static object's destructor at normal exit, with HOME and the XDG variables set to
 * subfolders of it. check aborts with a message when a property fails, and quiet_logging keeps
 * only errors, on stderr.
 */
#include "fuzz/support.hpp"

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "ov_core/log.hpp"

namespace ov_fuzz {

void check(bool ok, std::string_view what) {
    if (ok) return;
    // %.*s with the size, since a string_view need not end in a null byte.
    std::fprintf(stderr, "fuzz check failed: %.*s\n", static_cast<int>(what.size()), what.data());
    std::abort();
}

namespace {

std::filesystem::path make_scratch() {
    namespace fs = std::filesystem;
    fs::path base;
    // A non-empty OV_TEST_TMP wins; an empty one falls through to /dev/shm.
    if (const char* t = std::getenv("OV_TEST_TMP"); t && *t) {
        base = t;
    } else if (std::error_code ec; fs::is_directory("/dev/shm", ec)) {
        base = "/dev/shm";
    } else {
        base = fs::temp_directory_path();
    }
    fs::create_directories(base);
    // mkdtemp replaces the X's in place, so the pattern must be a writable buffer, read back
    // afterwards.
    std::string pattern = (base / "ov-fuzz-XXXXXX").string();
    if (!mkdtemp(pattern.data())) check(false, "cannot make a scratch folder");
    const fs::path dir = pattern;
    for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME",
                             "XDG_STATE_HOME", "XDG_RUNTIME_DIR"}) {
        const fs::path sub = dir / name;
        fs::create_directories(sub);
        // Overwrite is set, so the user's own values are replaced.
        setenv(name, sub.c_str(), 1);
    }
    return dir;
}

struct Scratch {
    std::filesystem::path dir = make_scratch();
    ~Scratch() {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
};

}  // namespace

const std::filesystem::path& scratch() {
    // A function-local static: made once on first call.
    static const Scratch s;
    return s.dir;
}

void quiet_logging() {
    namespace log = ov_core::log;
    log::clear_handlers();
    log::add_handler(log::make_stream_handler(stderr));
    log::set_root_level(log::Level::ERROR);
}

}  // namespace ov_fuzz
