#pragma once
// Pausing tracking from the tray: the server holds the pause (so one taken with ov-cli or the
// dashboard shows here too); ov-qt asks it and tells it.
#include <QIcon>
#include <optional>
#include <string>

#include "ov_qt/server_check.hpp"

namespace ov_qt {

struct PauseState {
    bool paused = false;
    std::optional<std::string> remaining_text{};  // the server's text of the time left
};

// The server's answer, or none when it does not answer as a server that pauses.
std::optional<PauseState> read_pause(const ServerAddress& server);
// Pauses for `seconds`, or until resumed without them.
std::optional<PauseState> request_pause(const ServerAddress& server, std::optional<int> seconds);
std::optional<PauseState> request_resume(const ServerAddress& server);

// The menu entry that ends a pause: "Resume tracking (12m left)", or "Resume tracking".
std::string resume_text(const PauseState& state);

// `base` with a pause badge painted over its lower right corner, for the tray while paused.
QIcon paused_icon(const QIcon& base);

}  // namespace ov_qt
