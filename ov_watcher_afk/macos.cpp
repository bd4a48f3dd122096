/*
 * Asks the system for the seconds since any input event from any source, through the swappable
 * MacInputApi.
 */
#include "ov_watcher_afk/macos.hpp"

namespace ov_watcher_afk {

double macos_seconds_since_last_input(MacInputApi& api) {
    return api.CGEventSourceSecondsSinceLastEventType(kCGEventSourceStateHIDSystemState,
                                                      kCGAnyInputEventType);
}

}  // namespace ov_watcher_afk
