#pragma once
// Windows: the system keeps the tick of the last input itself. The reading logic works over a
// small interface so it can be tested off Windows; windows_api.cpp binds it to user32/kernel32.
#include <cstdint>
#include <stdexcept>

namespace ov_watcher_afk {

// The record GetLastInputInfo fills; its layout is fixed by the Windows API.
struct LastInputInfo {
    std::uint32_t cbSize;
    std::uint32_t dwTime;
};
static_assert(sizeof(LastInputInfo) == 8);

class WindowsInputApi {
  public:
    virtual ~WindowsInputApi() = default;
    // GetTickCount: milliseconds since system start, wrapping after about 49.7 days.
    virtual std::uint32_t GetTickCount() = 0;
    // GetLastInputInfo: false when the call fails.
    virtual bool GetLastInputInfo(LastInputInfo& info) = 0;
};

// A failed GetLastInputInfo; carries no message.
class LastInputError : public std::runtime_error {
  public:
    LastInputError() : std::runtime_error("") {}
};

std::uint32_t get_last_input_tick(WindowsInputApi& api);
std::uint32_t get_tick_count(WindowsInputApi& api);

// (now tick - last input tick) / 1000. An input between the two readings gives a result a
// few milliseconds below 0; a counter wrap between the last input and now does not disturb it.
double windows_seconds_since_last_input(WindowsInputApi& api);

// The real user32/kernel32 binding (Windows builds only).
WindowsInputApi& windows_input_api();

}  // namespace ov_watcher_afk
