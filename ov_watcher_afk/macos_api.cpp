// The CoreGraphics binding of the macOS last-input source. Built only on macOS.
#include <cstdint>

#include "ov_watcher_afk/afk.hpp"
#include "ov_watcher_afk/macos.hpp"

extern "C" {
// Our own declaration of the one entry used (CGEventSourceStateID, CGEventType).
double CGEventSourceSecondsSinceLastEventType(std::int32_t state, std::uint32_t event_type);
}

namespace ov_watcher_afk {

namespace {
class CoreGraphicsInputApi : public MacInputApi {
  public:
    double CGEventSourceSecondsSinceLastEventType(std::int32_t state,
                                                  std::uint32_t event_type) override {
        return ::CGEventSourceSecondsSinceLastEventType(state, event_type);
    }
};
}  // namespace

MacInputApi& macos_input_api() {
    static CoreGraphicsInputApi api;
    return api;
}

SourceFactories platform_sources() {
    SourceFactories factories;
    factories.macos_source = [] {
        return LastInputSource([] { return macos_seconds_since_last_input(macos_input_api()); });
    };
    return factories;
}

}  // namespace ov_watcher_afk
