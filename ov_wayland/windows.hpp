#pragma once
// The focused window of a Wayland session: which application, and what its window is called.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace ov_wayland {

struct Window {
    std::string app;
    std::string title;
    bool operator==(const Window&) const = default;
};

// A way of asking the session for its focused window. Throws Lost when the session is gone.
class WindowSource {
  public:
    virtual ~WindowSource() = default;
    // The focused window; none when no window has the focus.
    virtual std::optional<Window> focused() = 0;
};

// The compositor's windows as its events describe them. Changes wait for the window's "done"
// (protocols that send none commit each change at once), so a window is never seen half
// updated, e.g. with a new title under the old application.
class WindowList {
  public:
    using Id = std::uintptr_t;
    void title(Id id, std::string title) { pending(id).title = std::move(title); }
    void app_id(Id id, std::string app) { pending(id).app = std::move(app); }
    void activated(Id id, bool on) { pending(id).activated = on; }
    void done(Id id);
    void closed(Id id);
    // The activated window; of several (while the focus moves), the one activated last.
    std::optional<Window> focused() const;

  private:
    struct State {
        std::string app, title;
        bool activated = false;
        std::uint64_t activated_at = 0;
    };
    State& pending(Id id);
    std::map<Id, State> current_, pending_;
    std::uint64_t activations_ = 0;
};

// wlroots compositors (sway, Hyprland, river, labwc, Wayfire): zwlr_foreign_toplevel_manager_v1.
std::unique_ptr<WindowSource> make_wlr_window_source();
// KWin: org_kde_plasma_window_management.
std::unique_ptr<WindowSource> make_plasma_window_source();

}  // namespace ov_wayland
