#pragma once
// How a module learns that ov-qt started it: ov-qt puts its own process id into each module's
// environment under this name, so a module that must not outlive ov-qt (the server) can tell
// that its parent is ov-qt and notice when it is gone. A program started any other way does
// not see the variable.
namespace ov_core {

inline constexpr const char* kManagerPidVariable = "OV_QT_PID";

}  // namespace ov_core
