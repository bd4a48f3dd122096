#include "ov_watcher_afk/windows.hpp"

namespace ov_watcher_afk {

namespace {
// A last-input tick this far ahead of the tick count can only come from input that arrived
// between the two readings; anything further ahead is the count having wrapped since.
constexpr std::uint32_t kRaceWindowMs = 60'000;
}  // namespace

std::uint32_t get_last_input_tick(WindowsInputApi& api) {
    LastInputInfo info{sizeof(LastInputInfo), 0};
    if (!api.GetLastInputInfo(info)) throw LastInputError();
    return info.dwTime;
}

std::uint32_t get_tick_count(WindowsInputApi& api) {
    return api.GetTickCount();
}

double windows_seconds_since_last_input(WindowsInputApi& api) {
    const std::uint32_t now = get_tick_count(api);
    const std::uint32_t last = get_last_input_tick(api);
    // Unsigned subtraction is modulo 2^32, so a wrap between the two ticks comes out right.
    const std::uint32_t elapsed = now - last;
    const std::uint32_t ahead = last - now;
    if (ahead != 0 && ahead <= kRaceWindowMs) return -static_cast<double>(ahead) / 1000.0;
    return static_cast<double>(elapsed) / 1000.0;
}

}  // namespace ov_watcher_afk
