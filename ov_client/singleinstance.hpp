#pragma once
// At most one process runs a client of a given name against a given server host and port: a
// second copy would report the same activity twice and share the first one's queue storage.
#include <filesystem>
#include <memory>
#include <string>

namespace ov_client {

namespace platform {
// The held lock; released when destroyed.
class LockHandle {
  public:
    virtual ~LockHandle() = default;
};
// Takes the lock on `path`. Returns nullptr when another process holds it; other failures
// throw the operating system's error. One implementation per platform.
std::unique_ptr<LockHandle> acquire_lock_file(const std::filesystem::path& path);
}  // namespace platform

class SingleInstance {
  public:
    // Takes the lock "<cache dir>/client_locks/<name>", or logs "Another instance is already
    // running, quitting." and ends the process with status -1.
    explicit SingleInstance(const std::string& name);

    const std::filesystem::path& lockfile() const { return lockfile_; }

  private:
    std::filesystem::path lockfile_;
    std::unique_ptr<platform::LockHandle> handle_;
};

// The lock file name for a lock name: "/" and "%" are percent-encoded, so a host name from a
// command line can never point the lock file elsewhere.
std::string lock_file_name(const std::string& name);

}  // namespace ov_client
