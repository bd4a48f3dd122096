/*
 * Runs a headless KWin for tests and sends it input through the fake-input protocol on a Wayland
 * connection of its own. The constructor sets up the environment through scope_ and starts a copy
 * of kwin_wayland with its output in kwin.log. KWin counts as up once a FakeInput can be made, and
 * that FakeInput then serves every move() and key() until the destructor drops it.
 */
#include "tests/support/kwin_session.hpp"

#include <fake-input-client-protocol.h>
#include <linux/input-event-codes.h>
#include <wayland-client.h>

#include <chrono>
#include <stdexcept>

#include "ov_wayland/client.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/wait.hpp"
#include "tests/support/x11_session.hpp"

namespace ov_testing {

namespace {

using namespace std::chrono_literals;

constexpr const char* kDisplay = "wl-kwin";

}  // namespace

// KWin's fake input on a connection of its own.
struct KWinSession::FakeInput {
    FakeInput() {
        // Throws when KWin does not offer the global; the KWinSession constructor retries on this.
        const auto global = connection.find(org_kde_kwin_fake_input_interface.name);
        if (!global) throw std::runtime_error("KWin offers no fake input");
        input = static_cast<org_kde_kwin_fake_input*>(
            connection.bind(*global, &org_kde_kwin_fake_input_interface, 4));
        // Sent before any input request, and the roundtrip after it lets KWin take it first.
        org_kde_kwin_fake_input_authenticate(input, "ov tests", "input for the idle tests");
        connection.roundtrip();
    }
    ~FakeInput() { org_kde_kwin_fake_input_destroy(input); }
    FakeInput(const FakeInput&) = delete;
    FakeInput& operator=(const FakeInput&) = delete;

    ov_wayland::Connection connection;
    org_kde_kwin_fake_input* input = nullptr;
};

std::optional<std::string> KWinSession::unavailable() {
    return missing_program({"kwin_wayland", "dbus-daemon", "zenity"});
}

KWinSession::KWinSession() : dir_(fresh_dir("kwin")) {
    scope_.desktop_session(dir_);
    scope_.set("KWIN_WAYLAND_NO_PERMISSION_CHECKS", "1");
    // The installed binary carries a file capability that this machine refuses; a copy has
    // none. It must keep its file name to find its graphics plugin.
    std::filesystem::create_directories(dir_ / "bin");
    std::filesystem::copy_file("/usr/bin/kwin_wayland", dir_ / "bin" / "kwin_wayland");
    scope_.set("WAYLAND_DISPLAY", kDisplay);
    // --virtual runs without real screens; the socket name matches WAYLAND_DISPLAY, so zenity
    // windows open in this KWin.
    scope_.start({(dir_ / "bin" / "kwin_wayland").string(), "--virtual", "--no-lockscreen",
                  "--no-global-shortcuts", "--no-kactivities", "--width", "1280", "--height", "800",
                  "--socket", kDisplay},
                 dir_ / "kwin.log");
    // The socket comes before KWin answers on it.
    std::string problem;
    // A connection that fails and a missing global both throw runtime_error. The last message is
    // kept for the error below, and input_ holds the first FakeInput that worked.
    if (!eventually(
            [&] {
                try {
                    input_ = std::make_unique<FakeInput>();
                    return true;
                } catch (const std::runtime_error& e) {
                    problem = e.what();
                    return false;
                }
            },
            20s)) {
        throw std::runtime_error("KWin did not start (" + problem + "): " + log());
    }
}

KWinSession::~KWinSession() {
    // Dropped here, before scope_ ends KWin, so its Wayland objects are destroyed while the
    // connection still has a live compositor.
    input_.reset();
}

pid_t KWinSession::open_window(const std::string& title) {
    return scope_.start({"zenity", "--info", "--title=" + title, "--text=" + title},
                        dir_ / (title + ".log"));
}

void KWinSession::move() {
    // A relative motion of 7 by 5 in Wayland fixed point; the roundtrip after it makes KWin have
    // the input before move() returns.
    org_kde_kwin_fake_input_pointer_motion(input_->input, wl_fixed_from_int(7),
                                           wl_fixed_from_int(5));
    input_->connection.roundtrip();
}

void KWinSession::key() {
    // State 1 presses KEY_A and 0 releases it.
    org_kde_kwin_fake_input_keyboard_key(input_->input, KEY_A, 1);
    org_kde_kwin_fake_input_keyboard_key(input_->input, KEY_A, 0);
    input_->connection.roundtrip();
}

std::string KWinSession::log() const {
    return read_file(dir_ / "kwin.log");
}

}  // namespace ov_testing
