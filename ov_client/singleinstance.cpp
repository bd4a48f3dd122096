/*
 * Turns a lock name into a file under the cache's client_locks directory and takes it through a
 * platform acquirer, by default acquire_lock_file; a process that cannot take it logs and exits
 * with status -1, so a SingleInstance that exists always holds its lock until it is destroyed. The
 * Windows lock logic is written against WindowsFileApi, so any implementation of those three calls
 * can drive it.
 */
#include "ov_client/singleinstance.hpp"

#include <cstdlib>
#include <system_error>

#include "ov_core/dirs.hpp"
#include "ov_core/log.hpp"

namespace ov_client {

namespace {
ov_core::log::Logger& singleinstance_log() {
    static auto& l = ov_core::log::get_logger("ov_client.singleinstance");
    return l;
}
}  // namespace

// Encoding "%" as well as "/" keeps distinct names distinct: "a/b" gives "a%2Fb", while a literal
// "a%2Fb" gives "a%252Fb".
std::string lock_file_name(const std::string& name) {
    std::string out;
    for (const char c : name) {
        if (c == '/') {
            out += "%2F";
        } else if (c == '%') {
            out += "%25";
        } else {
            out += c;
        }
    }
    return out;
}

SingleInstance::SingleInstance(const std::string& name)
    : SingleInstance(name, platform::acquire_lock_file) {}

SingleInstance::SingleInstance(const std::string& name, const platform::LockAcquirer& acquire)
    : lockfile_(ov_core::dirs::get_cache_dir("client_locks") / lock_file_name(name)) {
    singleinstance_log().debug("SingleInstance lockfile: " + lockfile_.string());
    handle_ = acquire(lockfile_);
    // A null handle means another process holds the lock, since acquirers throw for every other
    // failure.
    if (!handle_) {
        singleinstance_log().error("Another instance is already running, quitting.");
        std::exit(-1);
    }
}

namespace platform {

namespace {
class WindowsLock : public LockHandle {
  public:
    WindowsLock(WindowsFileApi& api, WindowsFileApi::Handle handle, std::filesystem::path path)
        : api_(api), handle_(handle), path_(std::move(path)) {}
    // The handle is closed before the file is deleted, and a failed deletion is not let out of the
    // destructor.
    ~WindowsLock() override {
        api_.close(handle_);
        try {
            api_.delete_file(path_);
        } catch (const std::system_error&) {
            // A file left behind is deleted by the next acquisition.
        }
    }

  private:
    WindowsFileApi& api_;
    WindowsFileApi::Handle handle_;
    std::filesystem::path path_;
};
}  // namespace

std::unique_ptr<LockHandle> acquire_windows_lock_file(WindowsFileApi& api,
                                                      const std::filesystem::path& path) {
    try {
        // Clears a file left by a process that ended holding it; while a running instance keeps it
        // open, this delete is itself refused with kAccessDenied and counts as the lock being
        // taken.
        api.delete_file(path);
        return std::make_unique<WindowsLock>(api, api.create_new(path), path);
    } catch (const std::system_error& e) {
        // Only the generic-category access-denied code means "held by another process"; any other
        // error is rethrown to the caller.
        if (e.code() == std::error_code(kAccessDenied, std::generic_category())) return nullptr;
        throw;
    }
}

}  // namespace platform

}  // namespace ov_client
