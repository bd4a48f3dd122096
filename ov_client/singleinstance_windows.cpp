// The lock on Windows: a lock file created exclusively and held open. A file left by a killed
// process is deleted first; a file held open by a running instance refuses both steps.
#include <windows.h>

#include <system_error>

#include "ov_client/singleinstance.hpp"

namespace ov_client::platform {

namespace {
class WindowsLock : public LockHandle {
  public:
    WindowsLock(HANDLE handle, std::filesystem::path path)
        : handle_(handle), path_(std::move(path)) {}
    ~WindowsLock() override {
        CloseHandle(handle_);
        DeleteFileW(path_.c_str());
    }

  private:
    HANDLE handle_;
    std::filesystem::path path_;
};
}  // namespace

std::unique_ptr<LockHandle> acquire_lock_file(const std::filesystem::path& path) {
    if (!DeleteFileW(path.c_str())) {
        const DWORD error = GetLastError();
        if (error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION) return nullptr;
        if (error != ERROR_FILE_NOT_FOUND) {
            throw std::system_error(static_cast<int>(error), std::system_category(),
                                    "Cannot remove lock file " + path.string());
        }
    }
    HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION) return nullptr;
        throw std::system_error(static_cast<int>(error), std::system_category(),
                                "Cannot create lock file " + path.string());
    }
    return std::make_unique<WindowsLock>(handle, path);
}

}  // namespace ov_client::platform
