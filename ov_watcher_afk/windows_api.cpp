// The user32/kernel32 binding of the Windows last-input source. Built only on Windows.
#include <windows.h>

#include <cstddef>
#include <cstdint>

#include "ov_watcher_afk/afk.hpp"
#include "ov_watcher_afk/windows.hpp"

namespace ov_watcher_afk {

// Our record mirrors the system's, so the reading logic can be tested without <windows.h>.
static_assert(sizeof(LastInputInfo) == sizeof(LASTINPUTINFO));
static_assert(offsetof(LastInputInfo, cbSize) == offsetof(LASTINPUTINFO, cbSize));
static_assert(offsetof(LastInputInfo, dwTime) == offsetof(LASTINPUTINFO, dwTime));

namespace {
class Win32InputApi : public WindowsInputApi {
  public:
    std::uint32_t GetTickCount() override { return ::GetTickCount(); }
    bool GetLastInputInfo(LastInputInfo& info) override {
        LASTINPUTINFO native{info.cbSize, info.dwTime};
        const bool ok = ::GetLastInputInfo(&native) != 0;
        info = {native.cbSize, native.dwTime};
        return ok;
    }
};
}  // namespace

WindowsInputApi& windows_input_api() {
    static Win32InputApi api;
    return api;
}

SourceFactories platform_sources() {
    SourceFactories factories;
    factories.windows_source = [] {
        return LastInputSource(
            [] { return windows_seconds_since_last_input(windows_input_api()); });
    };
    return factories;
}

}  // namespace ov_watcher_afk
