/*
 * Tests the X11 lookup of the active window against a real display, started once per suite without
 * a window manager so that only the tests change properties. Desk is the test's own Xlib client:
 * it creates windows, writes WM_CLASS, WM_NAME, _NET_WM_NAME and the root's _NET_ACTIVE_WINDOW,
 * and syncs after each write so that the separate xlib::Connection under test sees the change at
 * once. Tests then compare the app and title Json and the captured warnings. poll_twice drives
 * heartbeat_loop for exactly two lookups, with a step between them, to check what the loop sends
 * when lookups yield unknown or fail. The last tests cover a lost display and the UTF-8 and
 * Latin-1 helpers.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>

#include "ov_watcher_window/lib.hpp"
#include "ov_watcher_window/main.hpp"
#include "ov_watcher_window/xlib.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/x11_session.hpp"

// Last: X11's macros (None, Bool, Status) would clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace test_xlib {

using ov_core::Json;
using ov_core::log::Level;
using ov_testing::LogCapture;
using namespace ov_watcher_window;
using xlib::WindowId;

// Same shape as the lookup's result, so the two compare with ==.
Json window(const std::string& app, const std::string& title) {
    return Json{{"app", app}, {"title", title}};
}

// The test's own client of the display: makes windows and writes their properties, and plays
// the window manager's part of naming the active window.
class Desk {
  public:
    // XOpenDisplay(nullptr) opens the display named by DISPLAY; a failed open throws instead of
    // leaving a null display.
    Desk() : display_(XOpenDisplay(nullptr)) {
        if (!display_) throw std::runtime_error("no display");
    }
    // Copying is deleted so the display is closed exactly once.
    ~Desk() { XCloseDisplay(display_); }
    Desk(const Desk&) = delete;
    Desk& operator=(const Desk&) = delete;

    Window root() const { return DefaultRootWindow(display_); }
    // With only_if_exists False the atom is created if missing, so type names the server does not
    // know, such as X_UNKNOWN_TEXT, still get an atom.
    Atom atom(const char* name) const { return XInternAtom(display_, name, False); }

    // A parent of None makes a top-level window under the root; a real parent gives the nesting
    // the ancestor test needs.
    Window create(Window parent = None) {
        const Window w =
            XCreateSimpleWindow(display_, parent ? parent : root(), 0, 0, 50, 50, 0, 0, 0);
        // XSync flushes and waits for the server, so the window exists before the other connection
        // asks about it.
        XSync(display_, False);
        return w;
    }
    void destroy(Window w) {
        XDestroyWindow(display_, w);
        XSync(display_, False);
    }
    // Format 8 with a byte count as length writes the bytes verbatim, including NULs and invalid
    // UTF-8.
    void set_text(Window w, const char* property, const char* type, const std::string& bytes) {
        XChangeProperty(display_, w, atom(property), atom(type), 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(bytes.data()),
                        static_cast<int>(bytes.size()));
        XSync(display_, False);
    }
    // `utf8` as COMPOUND_TEXT, as a client in a UTF-8 locale (xterm with a title that is not
    // Latin-1) writes it.
    std::string compound_text(const std::string& utf8) {
        // The current locale's name is copied first because the string setlocale returns may be
        // overwritten by the next setlocale call.
        const std::string previous = std::setlocale(LC_CTYPE, nullptr);
        if (!std::setlocale(LC_CTYPE, "C.UTF-8")) throw std::runtime_error("no C.UTF-8 locale");
        std::string text = utf8;
        char* list[] = {text.data()};
        XTextProperty property{};
        // XmbTextListToTextProperty reads its input in the current locale's encoding, which is why
        // C.UTF-8 is set around it; the previous locale is restored before rc is checked, so it
        // comes back even on failure.
        const int rc = XmbTextListToTextProperty(display_, list, 1, XCompoundTextStyle, &property);
        std::setlocale(LC_CTYPE, previous.c_str());
        if (rc != Success) throw std::runtime_error("cannot make COMPOUND_TEXT");
        // For an 8-bit property nitems is the byte count; Xlib allocated value, so XFree releases
        // it.
        std::string bytes(reinterpret_cast<const char*>(property.value), property.nitems);
        XFree(property.value);
        return bytes;
    }
    void set_class(Window w, const std::string& instance, const std::string& cls) {
        // WM_CLASS is the instance then the class, each NUL-terminated; the lookup reports the
        // class part, e.g. "ClassName".
        set_text(w, "WM_CLASS", "STRING", instance + '\0' + cls + '\0');
    }
    // Format-32 data is passed to Xlib as an array of long, hence vector<long>; an empty vector
    // writes a property with zero items.
    void set_cardinals(Window w, const char* property, Atom type, std::vector<long> values) {
        XChangeProperty(display_, w, atom(property), type, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(values.data()),
                        static_cast<int>(values.size()));
        XSync(display_, False);
    }
    void set_active(Window w) { set_cardinals(root(), "_NET_ACTIVE_WINDOW", XA_WINDOW, {long(w)}); }
    // Removing the property differs from writing 0 into it: the tests expect a "window_prop was
    // None" warning only for the missing property.
    void remove_active() {
        XDeleteProperty(display_, root(), atom("_NET_ACTIVE_WINDOW"));
        XSync(display_, False);
    }

  private:
    Display* display_;
};

// One display without a window manager for the whole suite: the tests set every property
// themselves, so nothing else changes them.
class WindowXlib : public ::testing::Test {
  protected:
    // Created before any fixture object, so each test's Desk and connection open a display while
    // the session is running.
    static void SetUpTestSuite() {
        session = std::make_unique<ov_testing::X11Session>(
            ov_testing::X11Options{.window_manager = false});
    }
    static void TearDownTestSuite() { session.reset(); }

    // Runs the poll loop over this connection for two polls, calling `between` in the pause
    // between them; returns the data of the events sent.
    std::vector<Json> poll_twice(const std::function<void()>& between) {
        std::vector<Json> sent;
        int polls = 0;
        // parent_gone turns true once two lookups have been made, which ends the loop; sleep runs
        // `between` instead of waiting.
        const LoopHooks hooks{
            .get_current_window =
                [&](const std::string&) {
                    ++polls;
                    return std::optional<Json>(lib::get_current_window_linux(connection));
                },
            .now = [] { return std::chrono::system_clock::now(); },
            .sleep = [&](double) { between(); },
            .parent_gone = [&] { return polls >= 2; },
        };
        // The heartbeat callback only records each event's data, so the result holds exactly what
        // the loop sent, in order.
        heartbeat_loop([&](const std::string&, ov_core::Event event,
                           const ov_core::Number&) { sent.push_back(event.data()); },
                       "b", 1.0, "", false, hooks);
        return sent;
    }

    static inline std::unique_ptr<ov_testing::X11Session> session;
    // Members are built in order: desk, then connection, then the log capture.
    Desk desk;
    xlib::Connection connection;
    LogCapture log;
};

// Characters from several of COMPOUND_TEXT's character sets, and from none (the cup).
const std::string kWideTitle = "Überblick — café ☕ 日本語";

TEST_F(WindowXlib, TitleAndClassFromTheirProperties) {
    // Not the UTF-8 bytes: the case below reads escape sequences of other character sets.
    ASSERT_NE(desk.compound_text(kWideTitle).find('\x1b'), std::string::npos);
    struct Property {
        const char* name;
        const char* type;
        std::string bytes;
    };
    struct Case {
        const char* what;
        std::vector<Property> properties;
        std::string title;
        std::vector<std::string> warnings;
    };
    const std::vector<Case> cases = {
        {"UTF-8 _NET_WM_NAME wins over WM_NAME",
         {{"_NET_WM_NAME", "UTF8_STRING", "Überblick — café"}, {"WM_NAME", "STRING", "old"}},
         "Überblick — café",
         {}},
        {"only WM_NAME, as xterm sets an ASCII title",
         {{"WM_NAME", "STRING", "Plain"}},
         "Plain",
         {}},
        {"Latin-1 WM_NAME", {{"WM_NAME", "STRING", "caf\xe9"}}, "café", {}},
        {"UTF-8 WM_NAME", {{"WM_NAME", "UTF8_STRING", "Straße"}}, "Straße", {}},
        {"COMPOUND_TEXT in its Latin-1 default",
         {{"WM_NAME", "COMPOUND_TEXT", "raw\xe9"}},
         "rawé",
         {}},
        {"COMPOUND_TEXT beyond Latin-1, as xterm sets a title in a UTF-8 locale",
         {{"WM_NAME", "COMPOUND_TEXT", desk.compound_text(kWideTitle)}},
         kWideTitle,
         {}},
        {"_NET_WM_NAME with invalid UTF-8",
         {{"_NET_WM_NAME", "UTF8_STRING",
           "bad\xff\xfe"
           "end"}},
         "badend",
         {"Failed to decode one or more characters which will be skipped, bytes are: "
          "b'bad\\xff\\xfeend'"}},
        {"_NET_WM_NAME of another type is read as empty",
         {{"_NET_WM_NAME", "STRING", "typed"}},
         "",
         {}},
    };
    // Each case gets a new window so properties written by earlier cases cannot affect it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Window w = desk.create();
        desk.set_class(w, "instance-name", "ClassName");
        for (const auto& p : c.properties) desk.set_text(w, p.name, p.type, p.bytes);
        desk.set_active(w);
        EXPECT_EQ(lib::get_current_window_linux(connection), window("ClassName", c.title));
        // Each case expects only its own warnings, so warnings from one case must not carry into
        // the next.
        EXPECT_EQ(log.take_messages(Level::WARNING), c.warnings);
    }
}

// Each of two windows titled with bytes of an unknown type is read three times; every read gives
// the bytes as Latin-1 ("odd\xe9" becomes "oddé"), but only one warning per window, naming its id
// in decimal.
TEST_F(WindowXlib, TitleThatCannotBeConvertedIsReadAsLatin1AndReportedOncePerWindow) {
    const std::string warning_start = "Cannot convert the title of window ";
    const std::string warning_end = " from X_UNKNOWN_TEXT to UTF-8 (no converter)";
    std::vector<Window> windows = {desk.create(), desk.create()};
    for (const Window w : windows) {
        desk.set_class(w, "odd", "Odd");
        desk.set_text(w, "WM_NAME", "X_UNKNOWN_TEXT", "odd\xe9");
        desk.set_active(w);
        for (int poll = 0; poll < 3; ++poll) {
            EXPECT_EQ(lib::get_current_window_linux(connection), window("Odd", "oddé"));
        }
        EXPECT_EQ(log.take_messages(Level::WARNING),
                  std::vector<std::string>{warning_start + std::to_string(w) + warning_end});
    }
}

// The client has no class, so the lookup climbs to its parent frame and reports FrameClass. The
// loner has none and neither has the root, so the app is "unknown".
TEST_F(WindowXlib, ClassComesFromTheNearestAncestorThatHasOne) {
    const Window frame = desk.create();
    desk.set_class(frame, "frame", "FrameClass");
    const Window client = desk.create(frame);
    desk.set_text(client, "WM_NAME", "STRING", "inner");
    const Window loner = desk.create();
    desk.set_text(loner, "WM_NAME", "STRING", "alone");
    struct Case {
        Window active;
        Json result;
        std::string out;  // one empty line per window without a class
    };
    const Case cases[] = {{client, window("FrameClass", "inner"), "\n"},
                          {loner, window("unknown", "alone"), "\n\n"}};  // the root has none
    for (const auto& c : cases) {
        desk.set_active(c.active);
        testing::internal::CaptureStdout();
        const Json result = lib::get_current_window_linux(connection);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(log.take_messages(Level::WARNING),
                  std::vector<std::string>(c.out.size(), "Code made an unclear branch"));
    }
}

// The first poll finds no property and sends unknown with one warning; `between` writes 0, and the
// second poll also sends unknown but warns nothing more.
TEST_F(WindowXlib, WithoutAnActiveWindowTheWatcherStillSendsUnknown) {
    // No window manager: nobody sets _NET_ACTIVE_WINDOW, until a "manager" writes 0 into it.
    desk.remove_active();
    const auto sent =
        poll_twice([&] { desk.set_cardinals(desk.root(), "_NET_ACTIVE_WINDOW", XA_WINDOW, {0}); });
    EXPECT_EQ(sent, std::vector<Json>(2, window("unknown", "unknown")));
    EXPECT_EQ(log.take_messages(Level::WARNING), std::vector<std::string>{"window_prop was None"});
}

// The first poll names a destroyed window, so its lookups fail with BadWindow and it sends no
// event; after `between` makes the live window active, the second poll sends it. One failed poll
// does not end the loop.
TEST_F(WindowXlib, DestroyedActiveWindowFailsOnlyThatPoll) {
    const Window gone = desk.create();
    desk.set_class(gone, "gone", "Gone");
    desk.destroy(gone);
    const Window alive = desk.create();
    desk.set_class(alive, "alive", "Alive");
    desk.set_text(alive, "WM_NAME", "STRING", "still here");
    // The manager has not caught up yet: the property names the destroyed window.
    desk.set_active(gone);

    testing::internal::CaptureStdout();
    const auto sent = poll_twice([&] { desk.set_active(alive); });
    // The failing class lookup prints to stdout; that output is captured and dropped.
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(sent, std::vector<Json>{window("Alive", "still here")});
    EXPECT_EQ(log.take_messages(Level::WARNING),
              (std::vector<std::string>{
                  "Unable to get window class, got a BadWindow exception.",
                  "Code made an unclear branch",
                  "Unable to get window query_tree().parent, got a BadWindow exception from Xlib",
                  "Unable to get window property NET_WM_NAME, got a BadWindow exception from Xlib",
                  "Exception thrown while trying to get active window",
              }));
}

// A window with a class but no title fails the lookup, and a _NET_ACTIVE_WINDOW with zero items
// fails where the value 0 gives unknown. For _NET_WM_PID with the values 17 and 4321 the result is
// 4321, and a window without the property fails with "pid_property was None".
TEST_F(WindowXlib, LookupsWithoutAnAnswerFail) {
    const Window nameless = desk.create();
    desk.set_class(nameless, "n", "Nameless");
    desk.set_active(nameless);
    EXPECT_THROW(lib::get_current_window_linux(connection), xlib::LookupError);

    desk.set_cardinals(desk.root(), "_NET_ACTIVE_WINDOW", XA_WINDOW, {});
    EXPECT_THROW(connection.get_current_window(), xlib::LookupError);

    desk.set_cardinals(nameless, "_NET_WM_PID", XA_CARDINAL, {17, 4321});
    EXPECT_EQ(connection.get_window_pid(nameless), 4321);
    const Window pidless = desk.create();
    try {
        connection.get_window_pid(pidless);
        ADD_FAILURE() << "found a pid";
    } catch (const xlib::LookupError& e) {
        EXPECT_STREQ(e.what(), "pid_property was None");
    }
}

// Two rounds separated by the callback, each starting with a 20-dash rule: the first prints the
// active window's name and class, and after the active window is set to 0 the second prints the
// failure line, then unknown for both.
TEST_F(WindowXlib, DiagnosticPrintsNameAndClassEachRound) {
    const Window w = desk.create();
    desk.set_class(w, "d", "DiagClass");
    desk.set_text(w, "_NET_WM_NAME", "UTF8_STRING", "Diag — title");
    desk.set_active(w);
    std::ostringstream out;
    xlib::run_diagnostic(
        connection, out,
        [&] { desk.set_cardinals(desk.root(), "_NET_ACTIVE_WINDOW", XA_WINDOW, {0}); }, 2);
    const std::string rule(20, '-');
    EXPECT_EQ(out.str(), rule + "\nname: Diag — title\nclass: DiagClass\n" + rule +
                             "\nunable to get active window\nname: unknown\nclass: unknown\n");
}

// With DISPLAY unset and then empty, the process-wide lookup throws each time; once DISPLAY names
// the session again the next call connects and succeeds, so a failed setup is not kept. The test
// also leaves DISPLAY as it found it.
TEST_F(WindowXlib, ProcessConnectionIsSetUpAtFirstUseAndRetriedWhileItFails) {
    const std::string display = session->display();
    unsetenv("DISPLAY");
    EXPECT_THROW(lib::get_current_window(""), std::runtime_error);
    setenv("DISPLAY", "", 1);
    EXPECT_THROW(lib::get_current_window(""), std::runtime_error);
    setenv("DISPLAY", display.c_str(), 1);
    const Window w = desk.create();
    desk.set_class(w, "p", "ProcessWide");
    desk.set_text(w, "WM_NAME", "STRING", "first use");
    desk.set_active(w);
    EXPECT_EQ(lib::get_current_window(""), window("ProcessWide", "first use"));
}

// Uses a session of its own, separate from the suite's, so ending it does not affect other tests;
// both lookups after the server is gone throw runtime_error and the process keeps running.
TEST(WindowXlibBroken, ALostDisplayFailsEveryLaterLookupInsteadOfExiting) {
    LogCapture log;
    auto session =
        std::make_unique<ov_testing::X11Session>(ov_testing::X11Options{.window_manager = false});
    xlib::Connection connection;
    EXPECT_NO_THROW(connection.get_current_window());
    session.reset();  // the X server goes away
    for (int i = 0; i < 2; ++i) EXPECT_THROW(connection.get_current_window(), std::runtime_error);
}

TEST(WindowXlibDecoding, InvalidUtf8IsDroppedByteByByte) {
    struct Case {
        std::string bytes;
        std::string text;
        bool valid;
    };
    const Case cases[] = {
        {"plain", "plain", true},
        {"\xc3\xa9\xe2\x80\x94\xf0\x9f\x98\x80", "\xc3\xa9\xe2\x80\x94\xf0\x9f\x98\x80", true},
        {"a\xe2\x82"
         "b",
         "ab", false},                      // truncated sequence
        {"\xc0\x80x", "x", false},          // overlong
        {"\xed\xa0\x80y", "y", false},      // surrogate
        {"\xf4\x90\x80\x80z", "z", false},  // beyond U+10FFFF
        {"end\xe2\x82", "end", false},      // cut off at the end
    };
    for (const auto& c : cases) {
        // Starts as the opposite of the expected answer, so a match shows the function actually
        // wrote the flag.
        bool valid = !c.valid;
        EXPECT_EQ(xlib::decode_utf8_dropping_invalid(c.bytes, &valid), c.text);
        EXPECT_EQ(valid, c.valid);
    }
    // Printable ASCII is kept as is, other bytes become lowercase \xNN, and the whole is wrapped
    // in b'...'.
    EXPECT_EQ(xlib::escaped_bytes("a b\x01\x7f\xff"), "b'a b\\x01\\x7f\\xff'");
    // Each byte maps to the code point of the same value: 0xe9 becomes C3 A9 and 0xff becomes C3
    // BF.
    EXPECT_EQ(xlib::latin1_to_utf8("\xe9\xff"), "\xc3\xa9\xc3\xbf");
}

}  // namespace test_xlib
