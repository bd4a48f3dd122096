#include "ov_watcher_window/wayland.hpp"

#include <memory>

#include "ov_core/log.hpp"
#include "ov_watcher_window/lib.hpp"
#include "ov_wayland/client.hpp"
#include "ov_wayland/sources.hpp"

namespace ov_watcher_window::wayland {

namespace {
ov_core::log::Logger& wayland_log() {
    static auto& l = ov_core::log::get_logger("ov_watcher_window.wayland");
    return l;
}
}  // namespace

bool session() {
    return ov_wayland::SessionEnv::from_process().wayland_session();
}

ov_core::Json window_json(const std::optional<ov_wayland::Window>& window) {
    if (!window) return ov_core::Json{{"app", "unknown"}, {"title", "unknown"}};
    return ov_core::Json{{"app", window->app}, {"title", window->title}};
}

void choose_lookup() {
    const auto choice = ov_wayland::choose_source(
        ov_wayland::SessionEnv::from_process(),
        [] { return ov_wayland::window_candidates(ov_wayland::probe_offers()); }, "windows");
    if (!choice.warning.empty()) wayland_log().warning(choice.warning);
    if (choice.kind != ov_wayland::Choice::Kind::wayland) return;
    wayland_log().info("Reading the focused window through " + choice.source);
    std::shared_ptr<ov_wayland::WindowSource> source =
        ov_wayland::make_window_source(choice.source);
    lib::use_linux_lookup([source] {
        try {
            return window_json(source->focused());
        } catch (const ov_wayland::Lost& lost) {
            // Like a lost X server, but this one does not come back: the loop ends.
            throw lib::SourceLost(lost.what());
        }
    });
}

}  // namespace ov_watcher_window::wayland
