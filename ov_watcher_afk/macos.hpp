#pragma once
// macOS: the system counts the seconds since the last input event itself. The reading goes
// through a small interface so it can be tested off macOS; macos_api.cpp binds it.
#include <cstdint>

namespace ov_watcher_afk {

// The CoreGraphics constants used, by their values.
inline constexpr std::int32_t kCGEventSourceStateHIDSystemState = 1;
inline constexpr std::uint32_t kCGAnyInputEventType = 0xFFFFFFFFu;

class MacInputApi {
  public:
    virtual ~MacInputApi() = default;
    virtual double CGEventSourceSecondsSinceLastEventType(std::int32_t state,
                                                          std::uint32_t event_type) = 0;
};

// The system's seconds since the last input of any kind from any device, unchanged.
double macos_seconds_since_last_input(MacInputApi& api);

// The real CoreGraphics binding (macOS builds only).
MacInputApi& macos_input_api();

}  // namespace ov_watcher_afk
