// The Win32 file calls of the Windows lock; the logic is in singleinstance.cpp. Built only on
// Windows.
#include <windows.h>

#include <system_error>

#include "ov_client/singleinstance.hpp"

namespace ov_client::platform {

namespace {

// A file held open by a running instance refuses with a sharing violation, or access denied
// while its deletion is pending: both are the "access denied" the lock logic looks for.
[[noreturn]] void raise_last_error(const std::string& what) {
    const DWORD error = GetLastError();
    if (error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION) {
        throw std::system_error(kAccessDenied, std::generic_category(), what);
    }
    throw std::system_error(static_cast<int>(error), std::system_category(), what);
}

class Win32FileApi : public WindowsFileApi {
  public:
    void delete_file(const std::filesystem::path& path) override {
        if (DeleteFileW(path.c_str()) || GetLastError() == ERROR_FILE_NOT_FOUND) return;
        raise_last_error("Cannot remove lock file " + path.string());
    }
    Handle create_new(const std::filesystem::path& path) override {
        const HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                          CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle == INVALID_HANDLE_VALUE)
            raise_last_error("Cannot create lock file " + path.string());
        return reinterpret_cast<Handle>(handle);
    }
    void close(Handle handle) noexcept override { CloseHandle(reinterpret_cast<HANDLE>(handle)); }
};

}  // namespace

WindowsFileApi& windows_file_api() {
    static Win32FileApi api;
    return api;
}

std::unique_ptr<LockHandle> acquire_lock_file(const std::filesystem::path& path) {
    return acquire_windows_lock_file(windows_file_api(), path);
}

}  // namespace ov_client::platform
