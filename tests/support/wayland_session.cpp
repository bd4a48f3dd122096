/*
 * Runs a private headless sway compositor for Wayland tests, and defines the Google Test fixtures
 * that use it or a KWin or GNOME session. SwaySession saves the four variables it changes and
 * prepares a runtime folder that sway can use. It then spawns sway through a shell that merges its
 * output into a log, waits for its Wayland and IPC sockets, exports them, and opens a virtual
 * pointer on its own connection. The destructor drops the pointer before stopping sway, then
 * restores the variables. The fixtures start the desktop first in SetUp and end the watcher
 * processes before the desktop in TearDown.
 */
#include "tests/support/wayland_session.hpp"

#include <linux/input-event-codes.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wayland-client.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "ov_core/config.hpp"
#include "ov_wayland/client.hpp"
#include "tests/support/labels.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/wait.hpp"
#include "tests/support/x11_session.hpp"
#include "wlr-virtual-pointer-unstable-v1-client-protocol.h"

namespace ov_testing {

namespace {

using namespace std::chrono_literals;

// Indices match old_: old_[i] saves kVariables[i], so both arrays must keep four entries in the
// same order.
const char* const kVariables[] = {"XDG_RUNTIME_DIR", "WAYLAND_DISPLAY", "SWAYSOCK", "DISPLAY"};

// The first entry of `dir` whose name starts with `prefix` and is a socket.
std::optional<std::filesystem::path> find_socket(const std::filesystem::path& dir,
                                                 const std::string& prefix) {
    // The error_code overload yields no entries for a missing or unreadable folder instead of
    // throwing, so polling before sway has created anything just returns nothing.
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
        if (entry.path().filename().string().starts_with(prefix) && entry.is_socket()) {
            return entry.path();
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> SwaySession::unavailable() {
    std::vector<std::string> programs = {"sway", "swaymsg", "foot", "wtype"};
    // As root, sway is started through setpriv, so setpriv must be installed too.
    if (::getuid() == 0) programs.emplace_back("setpriv");
    return missing_program(programs);
}

// The virtual pointer: its own connection to the compositor.
struct SwaySession::Pointer {
    // Binds version 1 of the virtual-pointer manager and creates one pointer with a null seat
    // argument; the roundtrip waits until the compositor has handled these requests.
    Pointer() {
        const auto global = connection.find(zwlr_virtual_pointer_manager_v1_interface.name);
        if (!global) throw std::runtime_error("sway offers no virtual pointer");
        manager = static_cast<zwlr_virtual_pointer_manager_v1*>(
            connection.bind(*global, &zwlr_virtual_pointer_manager_v1_interface, 1));
        pointer = zwlr_virtual_pointer_manager_v1_create_virtual_pointer(manager, nullptr);
        connection.roundtrip();
    }
    ~Pointer() {
        zwlr_virtual_pointer_v1_destroy(pointer);
        zwlr_virtual_pointer_manager_v1_destroy(manager);
    }
    std::uint32_t now() const {
        // Event time is steady_clock milliseconds, truncated to the 32 bits the requests take.
        return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::steady_clock::now().time_since_epoch())
                                              .count());
    }
    void flush() { connection.roundtrip(); }

    ov_wayland::Connection connection;
    zwlr_virtual_pointer_manager_v1* manager = nullptr;
    zwlr_virtual_pointer_v1* pointer = nullptr;
};

SwaySession::SwaySession() {
    require_test_label("desktop", "sway");
    for (std::size_t i = 0; i < std::size(kVariables); ++i) {
        if (const char* v = std::getenv(kVariables[i])) old_[i] = v;
    }
    runtime_ = fresh_dir("sway");
    ::chmod(runtime_.c_str(), 0700);
    const bool root = ::getuid() == 0;
    // As root, sway runs as nobody (see setpriv below), so the folder is handed to that account
    // for sway to create its sockets in it.
    if (root && ::chown(runtime_.c_str(), 65534, 65534) != 0) {
        throw std::runtime_error("cannot hand the runtime folder to nobody");
    }
    const auto config = runtime_ / "config";
    // Disables Xwayland and focus following the mouse, and fixes the headless output at 1280x800,
    // the extent that pointer_move scales against.
    std::ofstream(config) << "xwayland disable\nfocus_follows_mouse no\n"
                             "output HEADLESS-1 resolution 1280x800\n";
    ::chmod(config.c_str(), 0644);
    // Its parents must let nobody through to the runtime folder.
    for (auto dir = runtime_.parent_path(); dir != dir.parent_path(); dir = dir.parent_path()) {
        struct stat st {};
        // Adds only the others-execute bit on each parent up to the root, so nobody can pass
        // through to the runtime folder without gaining read access to any parent.
        if (::stat(dir.c_str(), &st) == 0 && (st.st_mode & S_IXOTH) == 0) {
            ::chmod(dir.c_str(), st.st_mode | S_IXOTH);
        }
    }
    // Its log (standard output and error) goes to a file of the runtime folder.
    std::vector<std::string> argv = {"sh", "-c", "exec \"$@\" 2>&1", "sh"};
    // setpriv switches to nobody and nogroup with no supplementary groups before env runs sway.
    if (root) {
        for (const char* a : {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"}) {
            argv.push_back(a);
        }
    }
    // env gives only sway its backend, renderer and no-input-device settings, and points its HOME
    // and XDG_RUNTIME_DIR at the runtime folder; this process's own environment is unchanged.
    for (const std::string& a :
         {std::string("env"), std::string("WLR_BACKENDS=headless"),
          std::string("WLR_RENDERER=pixman"), std::string("WLR_LIBINPUT_NO_DEVICES=1"),
          "HOME=" + runtime_.string(), "XDG_RUNTIME_DIR=" + runtime_.string(), std::string("sway"),
          std::string("-c"), config.string()}) {
        argv.push_back(a);
    }
    // Unset before spawning so sway inherits neither variable; the destructor restores both from
    // old_.
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    // The shell's exec 2>&1, together with spawn's standard output file, puts both sway's output
    // and its errors in sway.log.
    sway_ = spawn(argv, (runtime_ / "sway.log").string());
    std::optional<std::filesystem::path> wayland, ipc;
    // Both sockets must exist within 15 s: the Wayland socket for clients and the Pointer, and the
    // IPC socket for swaymsg.
    if (!eventually(
            [&] {
                wayland = find_socket(runtime_, "wayland-");
                ipc = find_socket(runtime_, "sway-ipc.");
                return wayland && ipc;
            },
            15s)) {
        // The destructor does not run when the constructor throws, so sway is ended here.
        stop();
        throw std::runtime_error("sway did not start: " + read_file(runtime_ / "sway.log"));
    }
    setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
    // WAYLAND_DISPLAY takes only the socket's name, which is resolved against XDG_RUNTIME_DIR;
    // SWAYSOCK takes the full path.
    setenv("WAYLAND_DISPLAY", wayland->filename().c_str(), 1);
    setenv("SWAYSOCK", ipc->c_str(), 1);
    pointer_ = std::make_unique<Pointer>();
}

SwaySession::~SwaySession() {
    // The pointer's connection is closed before the compositor it talks to.
    pointer_.reset();
    stop();
    for (std::size_t i = 0; i < std::size(kVariables); ++i) {
        old_[i] ? setenv(kVariables[i], old_[i]->c_str(), 1) : unsetenv(kVariables[i]);
    }
}

void SwaySession::stop() {
    // Repeated calls do nothing: sway_ is -1 after the first stop, so the destructor after a
    // test's own stop() skips this.
    if (sway_ <= 0) return;
    ::kill(sway_, SIGTERM);
    wait_child(sway_);
    sway_ = -1;
}

std::string SwaySession::msg(const std::string& command) const {
    return run_command({"swaymsg", command});
}

std::string SwaySession::tree() const {
    return run_command({"swaymsg", "-t", "get_tree"});
}

void SwaySession::pointer_move(unsigned x, unsigned y) {
    // x and y lie within a 1280x800 extent that matches the configured output. The frame closes
    // the event, and flush waits until sway has handled it.
    zwlr_virtual_pointer_v1_motion_absolute(pointer_->pointer, pointer_->now(), x, y, 1280, 800);
    zwlr_virtual_pointer_v1_frame(pointer_->pointer);
    pointer_->flush();
}

void SwaySession::click() {
    // Press, then release, each in its own frame; both are flushed together.
    for (const auto state : {WL_POINTER_BUTTON_STATE_PRESSED, WL_POINTER_BUTTON_STATE_RELEASED}) {
        zwlr_virtual_pointer_v1_button(pointer_->pointer, pointer_->now(), BTN_LEFT, state);
        zwlr_virtual_pointer_v1_frame(pointer_->pointer);
    }
    pointer_->flush();
}

void WatcherTest::SetUp() {
    log = fresh_dir("wayland") / "stderr";
    // Writes the client config with commit_interval = 1 under [client-testing]; TearDown deletes
    // the same file.
    std::ofstream(ov_core::config::config_file_path("ov-client"))
        << "[client-testing]\ncommit_interval = 1\n";
}

void SwayTest::SetUp() {
    // Skipping before emplace leaves sway empty, so nothing is started.
    if (const auto reason = SwaySession::unavailable()) GTEST_SKIP() << *reason;
    sway.emplace();
    WatcherTest::SetUp();
}

void KdeTest::SetUp() {
    auto started = start_desktop<KWinSession>();
    // The variant holds either the session or the reason it cannot run; a string means the test is
    // skipped.
    if (auto* reason = std::get_if<std::string>(&started)) GTEST_SKIP() << *reason;
    kwin = std::move(std::get<0>(started));
    WatcherTest::SetUp();
}

void KdeTest::TearDown() {
    // The watchers end before their desktop.
    WatcherTest::TearDown();
    kwin.reset();
}

void GnomeTest::SetUp() {
    auto started = start_desktop<GnomeSession>(GnomeSession::Kind::shell);
    if (auto* reason = std::get_if<std::string>(&started)) GTEST_SKIP() << *reason;
    gnome = std::move(std::get<0>(started));
    gnome->enable_extension();
    WatcherTest::SetUp();
}

void GnomeTest::TearDown() {
    // The watchers end before their desktop.
    WatcherTest::TearDown();
    gnome.reset();
}

void WatcherTest::TearDown() {
    // Newest first, and each child is reaped before the next one is signalled.
    for (auto it = children.rbegin(); it != children.rend(); ++it) {
        ::kill(*it, SIGTERM);
        wait_child(*it);
    }
    children.clear();
    std::filesystem::remove(ov_core::config::config_file_path("ov-client"));
}

pid_t WatcherTest::start_logged(const std::vector<std::string>& argv) {
    // exec replaces the shell with the program, so the returned pid is the program's own and
    // SIGTERM reaches it directly. Each call truncates log through the 2> redirection.
    std::vector<std::string> shell = {"sh", "-c", "exec \"$@\" 2>\"" + log.string() + "\"", "sh"};
    shell.insert(shell.end(), argv.begin(), argv.end());
    return children.emplace_back(spawn(shell));
}

void SwayTest::expect_compositor_exit_ends(pid_t watcher) {
    sway->stop();
    int status = 0;
    const bool ended = eventually([&] { return ::waitpid(watcher, &status, WNOHANG) == watcher; },
                                  std::chrono::seconds(10));
    // The watcher leaves children whether or not it ended, so TearDown never signals a pid that
    // this function has already reaped.
    std::erase(children, watcher);
    if (!ended) {
        ::kill(watcher, SIGKILL);
        wait_child(watcher);
        FAIL() << "the watcher did not end\n" << read_file(log);
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    const std::string text = read_file(log);
    EXPECT_NE(text.find("Lost the connection to the Wayland compositor"), std::string::npos)
        << text;
}

}  // namespace ov_testing
