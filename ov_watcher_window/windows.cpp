#include "ov_watcher_window/windows.hpp"

#include <ostream>
#include <utility>

namespace ov_watcher_window::windows {

WindowHandle WindowsLookup::get_active_window_handle() {
    return api_.GetForegroundWindow();
}

std::optional<std::string> WindowsLookup::get_app_name(WindowHandle window) {
    return process_property(window, "Name");
}

std::optional<std::string> WindowsLookup::get_window_title(WindowHandle window) {
    return api_.GetWindowText(window);
}

std::optional<std::string> WindowsLookup::get_app_path(WindowHandle window) {
    return process_property(window, "ExecutablePath");
}

std::optional<std::string> WindowsLookup::process_property(WindowHandle window,
                                                           const std::string& property) {
    const auto pid = api_.GetWindowThreadProcessId(window);
    if (!pid) return std::nullopt;
    if (!wmi_) wmi_ = api_.connect_wmi();
    return wmi_->first_row_property(
        "SELECT " + property + " FROM Win32_Process WHERE ProcessId = " + std::to_string(*pid),
        property);
}

Json WindowsLookup::get_current_window_windows() {
    const WindowHandle window = get_active_window_handle();
    auto app = get_app_name(window);
    auto title = get_window_title(window);
    return Json{{"app", app ? std::move(*app) : "unknown"},
                {"title", title ? std::move(*title) : "unknown"}};
}

void print_diagnostic(WindowsLookup& lookup, std::ostream& out) {
    const Json window = lookup.get_current_window_windows();
    out << "Title: " << window["title"].get<std::string>() << "\n"
        << "App: " << window["app"].get<std::string>() << "\n";
}

}  // namespace ov_watcher_window::windows
