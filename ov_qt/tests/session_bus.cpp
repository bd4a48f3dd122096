// Every test of ov-qt sees no D-Bus session bus unless it starts a private one itself
// (dbus-run-session): whether this machine would start a bus on its own (dbus-x11 installed,
// as on most desktops) must not change any result.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "tests/support/temp_home.hpp"

namespace {

class NoSessionBus : public ::testing::Environment {
  public:
    void SetUp() override {
        // Set, so libdbus does not launch a bus for the display; nothing listens there.
        const auto nowhere = ov_testing::temp_home() / "no-session-bus";
        ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + nowhere.string()).c_str(), 1);
    }
};

[[maybe_unused]] ::testing::Environment* const no_session_bus =
    ::testing::AddGlobalTestEnvironment(new NoSessionBus);

}  // namespace
