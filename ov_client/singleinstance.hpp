#pragma once
// At most one process runs a client of a given name against a given server host and port: a
// second copy would report the same activity twice and share the first one's queue storage.
#include <cstdint>
#include <filesystem>
#include <functional>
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
using LockAcquirer = std::function<std::unique_ptr<LockHandle>(const std::filesystem::path&)>;

// The file calls of the Windows lock. A failure throws std::system_error; access denied, which
// is also how a file held open by another process answers, is error number 13 of the generic
// category (kAccessDenied).
class WindowsFileApi {
  public:
    using Handle = std::intptr_t;
    virtual ~WindowsFileApi() = default;
    // Deletes the file at `path` when there is one.
    virtual void delete_file(const std::filesystem::path& path) = 0;
    // Creates the file, failing when it exists, open for reading and writing and shared with
    // nobody.
    virtual Handle create_new(const std::filesystem::path& path) = 0;
    virtual void close(Handle handle) noexcept = 0;
};
inline constexpr int kAccessDenied = 13;

// The Windows lock: a file left by a process that ended without releasing it is deleted, then
// the file is created exclusively and its handle held; releasing closes it and deletes the
// file. Returns nullptr when either step is denied access; other failures propagate.
std::unique_ptr<LockHandle> acquire_windows_lock_file(WindowsFileApi& api,
                                                      const std::filesystem::path& path);
// The Win32 file calls (Windows builds only).
WindowsFileApi& windows_file_api();
}  // namespace platform

class SingleInstance {
  public:
    // Takes the lock "<cache dir>/client_locks/<name>", or logs "Another instance is already
    // running, quitting." and ends the process with status -1.
    explicit SingleInstance(const std::string& name);
    // The same with another way of taking the lock file.
    SingleInstance(const std::string& name, const platform::LockAcquirer& acquire);

    const std::filesystem::path& lockfile() const { return lockfile_; }

  private:
    std::filesystem::path lockfile_;
    std::unique_ptr<platform::LockHandle> handle_;
};

// The lock file name for a lock name: "/" and "%" are percent-encoded, so a host name from a
// command line can never point the lock file elsewhere.
std::string lock_file_name(const std::string& name);

}  // namespace ov_client
