/*
 * Tests the input listeners on three levels. MouseListener and KeyboardListener are checked
 * through their callbacks alone; start_global_listener and LastInputUnix are checked against a
 * real X server started by X11Session and driven by xdotool; and the error paths cover an old
 * XInput version, a lost display and a missing one. Callbacks arrive on the listener's own thread,
 * so recorded entries are guarded by a mutex and the checks poll with eventually. LastInputUnix
 * takes a hand-moved steady clock, which keeps its idle readings exact.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include "ov_watcher_afk/listeners.hpp"
#include "ov_watcher_afk/unix.hpp"
#include "tests/support/wait.hpp"
#include "tests/support/x11_session.hpp"

// Last: its macros (None, Bool, Status ...) would break the headers above.
#include <X11/Xlib.h>

namespace test_listeners {

using ov_testing::eventually;

using namespace std::chrono_literals;
using ov_testing::run_command;
using ov_watcher_afk::Counters;
using ov_watcher_afk::KeyboardListener;
using ov_watcher_afk::MouseListener;

// Builds the expected counter map with the keys event_data reports: clicks, deltaX, deltaY,
// scrollX and scrollY.
Counters mouse_counts(long long clicks, long long dx, long long dy, long long sx, long long sy) {
    return {{"clicks", clicks}, {"deltaX", dx}, {"deltaY", dy}, {"scrollX", sx}, {"scrollY", sy}};
}

// The first move only records the position and raises the flag. The move from (100,50) to (97,58)
// adds 3 to deltaX and 8 to deltaY, only the press counts as a click, and scrolls add absolute
// values: scrollX 2+0=2, scrollY 3+1=4. next_event returns the counts and resets both the counts
// and the flag.
TEST(AfkListeners, MouseCountersAndFlag) {
    MouseListener mouse;
    EXPECT_FALSE(mouse.has_new_event());
    EXPECT_EQ(mouse.event_data(), mouse_counts(0, 0, 0, 0, 0));

    mouse.on_move(100, 50);  // the first move adds nothing
    EXPECT_TRUE(mouse.has_new_event());
    EXPECT_EQ(mouse.event_data(), mouse_counts(0, 0, 0, 0, 0));
    mouse.on_move(97, 58);
    mouse.on_click(97, 58, 1, true);
    mouse.on_click(97, 58, 1, false);
    mouse.on_scroll(97, 58, -2, 3);
    mouse.on_scroll(97, 58, 0, -1);
    EXPECT_EQ(mouse.next_event(), mouse_counts(1, 3, 8, 2, 4));
    EXPECT_FALSE(mouse.has_new_event());
    EXPECT_EQ(mouse.event_data(), mouse_counts(0, 0, 0, 0, 0));

    // The position is kept across intervals.
    mouse.on_move(90, 58);
    // From the kept x of 97 to 90, deltaX is 7.
    EXPECT_EQ(mouse.next_event(), mouse_counts(0, 7, 0, 0, 0));
    EXPECT_EQ(mouse.pos(), std::make_pair(90, 58));

    mouse.on_click(1, 1, 3, false);
    EXPECT_FALSE(mouse.has_new_event()) << "a button release is no activity";
}

// A key release neither counts nor raises the flag, and next_event still returns the "presses" key
// with 0 after a reset.
TEST(AfkListeners, KeyboardCountsPressesOnly) {
    KeyboardListener keyboard;
    keyboard.on_release(38);
    EXPECT_FALSE(keyboard.has_new_event());
    keyboard.on_press(38);
    keyboard.on_press(39);
    EXPECT_TRUE(keyboard.has_new_event());
    EXPECT_EQ(keyboard.next_event(), (Counters{{"presses", 2}}));
    EXPECT_EQ(keyboard.next_event(), (Counters{{"presses", 0}}));
}

// If the output does not match the pattern, x and y stay 0.
std::pair<int, int> pointer_position() {
    // "x:640 y:400 screen:0 window:123"
    const auto text = run_command({"xdotool", "getmouselocation"});
    int x = 0, y = 0;
    std::sscanf(text.c_str(), "x:%d y:%d", &x, &y);
    return {x, y};
}

// Records every callback of the XInput2 listener in order.
struct Recorder {
    ov_watcher_afk::InputCallbacks callbacks() {
        ov_watcher_afk::InputCallbacks c;
        c.on_press = [this](unsigned k) { add("press " + std::to_string(k)); };
        c.on_release = [this](unsigned k) { add("release " + std::to_string(k)); };
        c.on_move = [this](int x, int y) {
            add("move " + std::to_string(x) + " " + std::to_string(y));
        };
        c.on_click = [this](int, int, int b, bool p) {
            add("click " + std::to_string(b) + (p ? " down" : " up"));
        };
        c.on_scroll = [this](int, int, int dx, int dy) {
            add("scroll " + std::to_string(dx) + " " + std::to_string(dy));
        };
        return c;
    }
    void add(std::string entry) {
        std::lock_guard lock(mutex);
        entries.push_back(std::move(entry));
    }
    std::vector<std::string> get() {
        std::lock_guard lock(mutex);
        return entries;
    }
    std::mutex mutex;
    std::vector<std::string> entries;
};

class AfkListenersX11 : public ::testing::Test {
  protected:
    ov_testing::X11Session session{{.window_manager = false}};
};

// Buttons 4 to 7 come out as scroll steps rather than clicks (4 and 5 as +1 and -1 vertical, 6 and
// 7 as -1 and +1 horizontal), and the relative move arrives as the absolute position, offset from
// where the pointer started. The test waits until enough entries exist, then compares the whole
// list in order.
TEST_F(AfkListenersX11, RawEventsReachTheCallbacksInOrder) {
    Recorder recorder;
    const auto listener = ov_watcher_afk::start_global_listener(recorder.callbacks(), "afk-test");
    const auto [x, y] = pointer_position();
    run_command({"xdotool", "key", "a", "click", "1", "click", "4", "click", "5", "click", "6",
                 "click", "7", "mousemove_relative", "--", "5", "-3"});
    const std::vector<std::string> expected = {
        "press 38",    "release 38", "click 1 down",
        "click 1 up",  "scroll 0 1", "scroll 0 -1",
        "scroll -1 0", "scroll 1 0", "move " + std::to_string(x + 5) + " " + std::to_string(y - 3)};
    EXPECT_TRUE(eventually([&] { return recorder.get().size() >= expected.size(); }));
    EXPECT_EQ(recorder.get(), expected);
}

TEST_F(AfkListenersX11, LastInputUnixSeesRealInput) {
    // The clock starts at 100 s and moves only when the test advances it.
    auto now = std::chrono::steady_clock::time_point(100s);
    run_command({"xdotool", "key", "a"});  // before the start: not counted
    ov_watcher_afk::LastInputUnix source(true, [&] { return now; });
    // With no input since construction, the idle time counts from the start: 0 at first, then 5
    // after 5 s. The key pressed before construction is not counted.
    EXPECT_EQ(source.seconds_since_last_input(), 0.0);
    now += 5s;
    EXPECT_EQ(source.seconds_since_last_input(), 5.0);

    run_command({"xdotool", "mousemove_relative", "--", "5", "-3"});
    ASSERT_TRUE(eventually([&] { return source.mouseListener.has_new_event(); }));
    EXPECT_EQ(source.mouseListener.event_data(), mouse_counts(0, 0, 0, 0, 0)) << "first move";
    now += 5s;
    // Input since the last reading makes the idle time 0 at this reading.
    EXPECT_EQ(source.seconds_since_last_input(), 0.0);

    // Expected counts: click 1 gives 1 click, the move gives deltaX 4 and deltaY 6, buttons 4 and
    // 5 give scrollY 2, and button 6 gives scrollX 1.
    run_command({"xdotool", "mousemove_relative", "--", "4", "6", "click", "1", "click", "4",
                 "click", "5", "click", "6"});
    EXPECT_TRUE(eventually([&] {
        return source.mouseListener.event_data() == mouse_counts(1, 4, 6, 1, 2);
    })) << testing::PrintToString(source.mouseListener.event_data());
    run_command({"xdotool", "key", "a", "key", "b"});
    EXPECT_TRUE(eventually([&] {
        return source.keyboardListener.event_data() == Counters{{"presses", 2}};
    }));
    now += 5s;
    EXPECT_EQ(source.seconds_since_last_input(), 0.0);
    // The reading consumed the pending events, so both flags are down and the next reading, 5 s
    // later, reports 5.
    EXPECT_FALSE(source.mouseListener.has_new_event());
    EXPECT_FALSE(source.keyboardListener.has_new_event());
    now += 5s;
    EXPECT_EQ(source.seconds_since_last_input(), 5.0);
}

// Another client holding keyboard and pointer grabs, as a VM viewer, a remote desktop or an
// open menu does.
class GrabbingClient {
  public:
    // Grabs keyboard and pointer on the root window through its own connection; XSync makes sure
    // the grabs are in effect before the listener starts.
    GrabbingClient() : display_(XOpenDisplay(nullptr)) {
        if (display_ == nullptr) throw std::runtime_error("cannot open the display");
        const Window root = DefaultRootWindow(display_);
        keyboard_ = XGrabKeyboard(display_, root, False, GrabModeAsync, GrabModeAsync,
                                  CurrentTime) == GrabSuccess;
        pointer_ =
            XGrabPointer(display_, root, False,
                         ButtonPressMask | ButtonReleaseMask | PointerMotionMask, GrabModeAsync,
                         GrabModeAsync, None, None, CurrentTime) == GrabSuccess;
        XSync(display_, False);
    }
    ~GrabbingClient() { XCloseDisplay(display_); }
    bool grabbed() const { return keyboard_ && pointer_; }

  private:
    Display* display_;
    bool keyboard_ = false, pointer_ = false;
};

// Only the first four entries are compared exactly; the move is checked by its prefix alone,
// because its position is not checked here.
TEST_F(AfkListenersX11, InputIsNoticedWhileAnotherClientHoldsAGrab) {
    XInitThreads();  // before this test's own connection, as the listener wants it
    GrabbingClient grab;
    ASSERT_TRUE(grab.grabbed());
    Recorder recorder;
    const auto listener = ov_watcher_afk::start_global_listener(recorder.callbacks(), "afk-test");
    run_command({"xdotool", "key", "a", "click", "1", "mousemove_relative", "--", "5", "-3"});
    EXPECT_TRUE(eventually([&] { return recorder.get().size() >= 5; }, 5s));
    const auto seen = recorder.get();
    ASSERT_GE(seen.size(), 5u) << testing::PrintToString(seen);
    EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 4),
              (std::vector<std::string>{"press 38", "release 38", "click 1 down", "click 1 up"}));
    EXPECT_TRUE(seen[4].starts_with("move ")) << seen[4];
}

// Versions from 2.2 up give no warning; 2.1 gets the short warning, and 2.0 also says that input
// during a grab goes unnoticed.
TEST(AfkListenersXInput, OlderServersAreWarnedAbout) {
    struct Case {
        int major, minor;
        std::optional<std::string> warning;
    };
    const std::vector<Case> cases = {
        {2, 2, std::nullopt},
        {2, 4, std::nullopt},
        {3, 0, std::nullopt},
        {2, 1, "The X server has XInput 2.1, not 2.2"},
        {2, 0,
         "The X server has XInput 2.0, not 2.2: input while another program holds a keyboard or "
         "pointer grab goes unnoticed"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ov_watcher_afk::xinput_version_warning(c.major, c.minor), c.warning)
            << c.major << "." << c.minor;
    }
}

TEST(AfkListenersLostDisplay, TheReadingFailsAndTheProcessLivesOn) {
    // The session is held in an optional so the X server can be shut down in the middle of the
    // test while the listeners keep running.
    std::optional<ov_testing::X11Session> session(ov_testing::X11Options{.window_manager = false});
    const std::string display = session->display();
    auto now = std::chrono::steady_clock::time_point(100s);
    ov_watcher_afk::LastInputUnix source(true, [&] { return now; });
    EXPECT_EQ(source.seconds_since_last_input(), 0.0);

    session.reset();  // the X server goes away under the running listeners
    std::string message;
    // Losing the display does not end the process: the next reading throws ListenerError, which
    // names the display. The test polls until that happens.
    EXPECT_TRUE(eventually([&] {
        try {
            source.seconds_since_last_input();
        } catch (const ov_watcher_afk::ListenerError& e) {
            message = e.what();
            return true;
        }
        return false;
    }));
    EXPECT_EQ(message, "Lost the connection to the X display \"" + display +
                           "\": no more input can be noticed");
}

TEST(AfkListenersNoX11, MissingServerFailsTheStartWithAClearMessage) {
    // DISPLAY is saved here and put back at the end, unset again if it was unset before.
    const char* old = std::getenv("DISPLAY");
    const std::string saved = old ? old : "";
    setenv("DISPLAY", ":7391", 1);  // nothing listens there
    try {
        // Constructing the source without an X server throws ListenerError straight from the
        // constructor.
        ov_watcher_afk::LastInputUnix source;
        ADD_FAILURE() << "listeners started without an X server";
    } catch (const ov_watcher_afk::ListenerError& e) {
        EXPECT_STREQ(e.what(),
                     "Cannot listen for input: cannot open the X display \":7391\" (is an X "
                     "server running?)");
    }
    old ? setenv("DISPLAY", saved.c_str(), 1) : unsetenv("DISPLAY");
}

}  // namespace test_listeners
