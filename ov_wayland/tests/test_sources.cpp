// The parts of the Wayland sources that need no compositor: the window list's bookkeeping,
// the idle clock, and the GNOME sources over a fake bus.
#include <gtest/gtest.h>

#include <stdexcept>

#include "ov_wayland/client.hpp"
#include "ov_wayland/gnome.hpp"
#include "ov_wayland/idle.hpp"
#include "ov_wayland/windows.hpp"

namespace test_sources {

using namespace std::chrono_literals;
using ov_wayland::Window;
using ov_wayland::WindowList;

TEST(WindowList, ChangesShowOnlyAfterDoneAndTheLastActivatedWins) {
    WindowList list;
    list.app_id(1, "foot");
    list.title(1, "shell");
    list.activated(1, true);
    EXPECT_EQ(list.focused(), std::nullopt) << "nothing before done";
    list.done(1);
    EXPECT_EQ(list.focused(), (Window{"foot", "shell"}));

    // A title change waits for its done, and keeps the app id.
    list.title(1, "vim");
    EXPECT_EQ(list.focused(), (Window{"foot", "shell"}));
    list.done(1);
    EXPECT_EQ(list.focused(), (Window{"foot", "vim"}));

    // The focus moves: the new window is activated before the old one lets go.
    list.app_id(2, "firefox");
    list.title(2, "news");
    list.activated(2, true);
    list.done(2);
    EXPECT_EQ(list.focused(), (Window{"firefox", "news"}));
    list.activated(1, false);
    list.done(1);
    EXPECT_EQ(list.focused(), (Window{"firefox", "news"}));

    // The focused window closes: nothing has the focus.
    list.closed(2);
    EXPECT_EQ(list.focused(), std::nullopt);
    // The old one gets it back, unchanged otherwise.
    list.activated(1, true);
    list.done(1);
    EXPECT_EQ(list.focused(), (Window{"foot", "vim"}));
}

TEST(IdleClock, ZeroWhileActiveThenTimeoutPlusIdleTime) {
    ov_wayland::IdleClock clock(1000ms);
    const ov_wayland::IdleClock::Clock::time_point t0{};
    EXPECT_EQ(clock.seconds_since_last_input(t0 + 5s), 0.0);
    clock.idle(t0 + 10s);  // the last input was at 9 s
    EXPECT_DOUBLE_EQ(clock.seconds_since_last_input(t0 + 10s), 1.0);
    EXPECT_DOUBLE_EQ(clock.seconds_since_last_input(t0 + 12500ms), 3.5);
    clock.resumed();
    EXPECT_EQ(clock.seconds_since_last_input(t0 + 13s), 0.0);
}

TEST(IdleClock, NeverPlacesTheLastInputBeforeAReadingThatPlacedItLater) {
    ov_wayland::IdleClock clock(1000ms);
    const ov_wayland::IdleClock::Clock::time_point t0{};
    // Input at 20.0 s ends an idle span; the reading at 20.4 s sees it and places it there.
    clock.idle(t0 + 10s);
    clock.resumed();
    EXPECT_EQ(clock.seconds_since_last_input(t0 + 20400ms), 0.0);
    // Idle again 1 s after that input: the input stays at 20.4 s, not 20.0 s.
    clock.idle(t0 + 21s);
    EXPECT_DOUBLE_EQ(clock.seconds_since_last_input(t0 + 21500ms), 1.1);
    EXPECT_DOUBLE_EQ(clock.seconds_since_last_input(t0 + 23s), 2.6);
}

class FakeBus : public ov_wayland::gnome::Bus {
  public:
    bool has_owner(const std::string&) override { return true; }
    std::uint64_t idletime_ms() override { return idle_ms; }
    std::pair<std::string, std::string> focused_window() override {
        if (fail) throw std::runtime_error("No such interface");
        return window;
    }
    bool extension_present() override { return true; }

    std::uint64_t idle_ms = 0;
    std::pair<std::string, std::string> window;
    bool fail = false;
};

TEST(GnomeSources, WindowAndIdleTimeFromTheBusAnswers) {
    auto owned = std::make_unique<FakeBus>();
    FakeBus& bus = *owned;
    auto windows = ov_wayland::gnome::make_window_source(std::move(owned));
    bus.window = {"org.gnome.Terminal", "~"};
    EXPECT_EQ(windows->focused(), (Window{"org.gnome.Terminal", "~"}));
    bus.window = {"", ""};
    EXPECT_EQ(windows->focused(), std::nullopt) << "no focused window";
    bus.window = {"", "untitled"};
    EXPECT_EQ(windows->focused(), (Window{"", "untitled"}));
    bus.fail = true;  // the extension was disabled: that poll fails
    EXPECT_THROW(windows->focused(), std::runtime_error);

    auto idle_bus = std::make_unique<FakeBus>();
    idle_bus->idle_ms = 2500;
    auto idle = ov_wayland::gnome::make_idle_source(std::move(idle_bus));
    EXPECT_DOUBLE_EQ(idle->seconds_since_last_input(), 2.5);
}

}  // namespace test_sources
