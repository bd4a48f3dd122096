// The Wayland window sources: the compositor's own window lists.
#include "ov_wayland/windows.hpp"

#include <wayland-client.h>

#include "ov_wayland/client.hpp"
#include "ov_wayland/listeners.hpp"
#include "plasma-window-management-client-protocol.h"
#include "wlr-foreign-toplevel-management-unstable-v1-client-protocol.h"

namespace ov_wayland {

void WindowList::done(Id id) {
    auto it = pending_.find(id);
    if (it == pending_.end()) return;
    State& state = current_[id];
    if (it->second.activated && !state.activated) state.activated_at = ++activations_;
    const auto at = state.activated_at;
    state = it->second;
    state.activated_at = at;
    // What is not changed again stays as it was.
    it->second = state;
}

void WindowList::closed(Id id) {
    current_.erase(id);
    pending_.erase(id);
}

std::optional<Window> WindowList::focused() const {
    const State* best = nullptr;
    for (const auto& [id, state] : current_) {
        if (state.activated && (!best || state.activated_at > best->activated_at)) best = &state;
    }
    if (!best) return std::nullopt;
    return Window{best->app, best->title};
}

WindowList::State& WindowList::pending(Id id) {
    auto it = pending_.find(id);
    if (it == pending_.end()) it = pending_.emplace(id, current_[id]).first;
    return it->second;
}

namespace {

WindowList::Id id_of(const void* handle) {
    return reinterpret_cast<WindowList::Id>(handle);
}

// The global `interface`, or ConnectError naming it.
Global required(const Connection& connection, const std::string& interface) {
    auto global = connection.find(interface);
    if (!global) {
        throw ConnectError("the Wayland display \"" + Connection::display_name() + "\" offers no " +
                           interface);
    }
    return *global;
}

// Each poll handles the events that arrived since the last one, without waiting.
class PolledSource : public WindowSource {
  public:
    std::optional<Window> focused() override {
        connection_.dispatch(0);
        return windows_.focused();
    }

  protected:
    Connection connection_;
    WindowList windows_;
};

class WlrSource : public PolledSource {
  public:
    WlrSource() {
        const Global global = required(connection_, "zwlr_foreign_toplevel_manager_v1");
        manager_ = static_cast<zwlr_foreign_toplevel_manager_v1*>(
            connection_.bind(global, &zwlr_foreign_toplevel_manager_v1_interface, 3));
        static const zwlr_foreign_toplevel_manager_v1_listener listener = {
            .toplevel = on_toplevel,
            .finished = ignore,
        };
        zwlr_foreign_toplevel_manager_v1_add_listener(manager_, &listener, this);
        // The first answers list the windows; the second, each window's details.
        connection_.roundtrip();
        connection_.roundtrip();
    }
    ~WlrSource() override {
        for (auto* handle : handles_) zwlr_foreign_toplevel_handle_v1_destroy(handle);
        zwlr_foreign_toplevel_manager_v1_destroy(manager_);
    }

  private:
    static void on_toplevel(void* data, zwlr_foreign_toplevel_manager_v1*,
                            zwlr_foreign_toplevel_handle_v1* handle) {
        auto* self = static_cast<WlrSource*>(data);
        static const zwlr_foreign_toplevel_handle_v1_listener listener = {
            .title = [](void* d, zwlr_foreign_toplevel_handle_v1* h,
                        const char* t) { list(d).title(id_of(h), t); },
            .app_id = [](void* d, zwlr_foreign_toplevel_handle_v1* h,
                         const char* a) { list(d).app_id(id_of(h), a); },
            .output_enter = ignore,
            .output_leave = ignore,
            .state =
                [](void* d, zwlr_foreign_toplevel_handle_v1* h, wl_array* states) {
                    bool on = false;
                    const auto* begin = static_cast<const std::uint32_t*>(states->data);
                    for (std::size_t i = 0; i < states->size / sizeof(std::uint32_t); ++i) {
                        on = on || begin[i] == ZWLR_FOREIGN_TOPLEVEL_HANDLE_V1_STATE_ACTIVATED;
                    }
                    list(d).activated(id_of(h), on);
                },
            .done = [](void* d, zwlr_foreign_toplevel_handle_v1* h) { list(d).done(id_of(h)); },
            .closed =
                [](void* d, zwlr_foreign_toplevel_handle_v1* h) {
                    auto* source = static_cast<WlrSource*>(d);
                    source->windows_.closed(id_of(h));
                    std::erase(source->handles_, h);
                    zwlr_foreign_toplevel_handle_v1_destroy(h);
                },
            .parent = ignore,
        };
        self->handles_.push_back(handle);
        zwlr_foreign_toplevel_handle_v1_add_listener(handle, &listener, self);
    }
    static WindowList& list(void* data) { return static_cast<WlrSource*>(data)->windows_; }

    zwlr_foreign_toplevel_manager_v1* manager_ = nullptr;
    std::vector<zwlr_foreign_toplevel_handle_v1*> handles_;
};

class PlasmaSource : public PolledSource {
  public:
    PlasmaSource() {
        const Global global = required(connection_, "org_kde_plasma_window_management");
        version_ = std::min<std::uint32_t>(global.version, 16);
        manager_ = static_cast<org_kde_plasma_window_management*>(
            connection_.bind(global, &org_kde_plasma_window_management_interface, version_));
        static const org_kde_plasma_window_management_listener listener = {
            .show_desktop_changed = ignore,
            .window =
                [](void* d, org_kde_plasma_window_management* m, std::uint32_t id) {
                    auto* self = static_cast<PlasmaSource*>(d);
                    if (self->version_ < 13)
                        self->track(org_kde_plasma_window_management_get_window(m, id));
                },
            .stacking_order_changed = ignore,
            .stacking_order_uuid_changed = ignore,
            .window_with_uuid =
                [](void* d, org_kde_plasma_window_management* m, std::uint32_t, const char* uuid) {
                    static_cast<PlasmaSource*>(d)->track(
                        org_kde_plasma_window_management_get_window_by_uuid(m, uuid));
                },
        };
        org_kde_plasma_window_management_add_listener(manager_, &listener, this);
        connection_.roundtrip();
        connection_.roundtrip();
    }
    ~PlasmaSource() override {
        for (auto* window : windows_objects_) org_kde_plasma_window_destroy(window);
        org_kde_plasma_window_management_destroy(manager_);
    }

  private:
    // This protocol has no "done": each change stands on its own.
    void track(org_kde_plasma_window* window) {
        static const org_kde_plasma_window_listener listener = {
            .title_changed =
                [](void* d, org_kde_plasma_window* w, const char* t) {
                    change(d, w, [&](auto& l) { l.title(id_of(w), t); });
                },
            .app_id_changed =
                [](void* d, org_kde_plasma_window* w, const char* a) {
                    change(d, w, [&](auto& l) { l.app_id(id_of(w), a); });
                },
            .state_changed =
                [](void* d, org_kde_plasma_window* w, std::uint32_t flags) {
                    change(d, w, [&](auto& l) {
                        l.activated(id_of(w),
                                    flags & ORG_KDE_PLASMA_WINDOW_MANAGEMENT_STATE_ACTIVE);
                    });
                },
            .virtual_desktop_changed = ignore,
            .themed_icon_name_changed = ignore,
            .unmapped =
                [](void* d, org_kde_plasma_window* w) {
                    auto* self = static_cast<PlasmaSource*>(d);
                    self->windows_.closed(id_of(w));
                    std::erase(self->windows_objects_, w);
                    org_kde_plasma_window_destroy(w);
                },
            .initial_state = ignore,
            .parent_window = ignore,
            .geometry = ignore,
            .icon_changed = ignore,
            .pid_changed = ignore,
            .virtual_desktop_entered = ignore,
            .virtual_desktop_left = ignore,
            .application_menu = ignore,
            .activity_entered = ignore,
            .activity_left = ignore,
            .resource_name_changed = ignore,
        };
        windows_objects_.push_back(window);
        org_kde_plasma_window_add_listener(window, &listener, this);
    }
    template <class Change>
    static void change(void* data, org_kde_plasma_window* window, Change apply) {
        auto& list = static_cast<PlasmaSource*>(data)->windows_;
        apply(list);
        list.done(id_of(window));
    }

    std::uint32_t version_ = 0;
    org_kde_plasma_window_management* manager_ = nullptr;
    std::vector<org_kde_plasma_window*> windows_objects_;
};

}  // namespace

std::unique_ptr<WindowSource> make_wlr_window_source() {
    return std::make_unique<WlrSource>();
}

std::unique_ptr<WindowSource> make_plasma_window_source() {
    return std::make_unique<PlasmaSource>();
}

}  // namespace ov_wayland
