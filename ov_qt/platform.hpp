#pragma once
// Which platform family this build is for, so shared code can branch with `if constexpr`
// instead of preprocessor blocks.
#include <functional>
#include <string>

namespace ov_qt::platform {

#if defined(_WIN32) || defined(__CYGWIN__)
inline constexpr bool kWindows = true;
#else
inline constexpr bool kWindows = false;
#endif
#if defined(__APPLE__)
inline constexpr bool kMacOS = true;
#else
inline constexpr bool kMacOS = false;
#endif

// Called before each module start: on macOS it keeps the modules' dock icon away.
void before_module_start();

// Opens a URL in the default web browser or a folder in the file manager, through the desktop
// (macOS and Windows; Linux uses xdg-open with its own environment instead).
void open_with_desktop(const std::string& target);

// Shows a desktop notification through the desktop's own service (Linux: the freedesktop
// notification service on the session bus); `fallback` shows it instead where there is no such
// service or it refuses. Does not wait for the desktop.
void notify(const std::string& summary, const std::string& body, std::function<void()> fallback);

}  // namespace ov_qt::platform
