// The user32/kernel32 binding of the Windows last-input source. Built only on Windows.
#include <cstdint>

#include "ov_watcher_afk/afk.hpp"
#include "ov_watcher_afk/windows.hpp"

extern "C" {
// Our own declarations of the two entries used.
__declspec(dllimport) int __stdcall GetLastInputInfo(ov_watcher_afk::LastInputInfo* plii);
__declspec(dllimport) unsigned long __stdcall GetTickCount(void);
}

namespace ov_watcher_afk {

namespace {
class Win32InputApi : public WindowsInputApi {
  public:
    std::uint32_t GetTickCount() override { return static_cast<std::uint32_t>(::GetTickCount()); }
    bool GetLastInputInfo(LastInputInfo& info) override { return ::GetLastInputInfo(&info) != 0; }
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
