#pragma once
// A connection to the Wayland compositor with the globals it announced.
//
// Events are read only when the owner asks (dispatch), never behind its back, so a poll loop
// decides when it waits and for how long. A compositor that went away makes every later call
// throw Lost.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

struct wl_display;
struct wl_registry;
struct wl_interface;

namespace ov_wayland {

// No connection could be made.
class ConnectError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The compositor went away, or ended the connection over a protocol error.
class Lost : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct Global {
    std::uint32_t name = 0;
    std::string interface;
    std::uint32_t version = 0;
};

class Connection {
  public:
    // Connects to WAYLAND_DISPLAY (wayland-0 when unset) and reads the globals; throws
    // ConnectError when that fails.
    Connection();
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // The display's name as the messages give it.
    static std::string display_name();

    const std::vector<Global>& globals() const { return globals_; }
    std::optional<Global> find(const std::string& interface) const;
    // Binds a global at the lower of its version and `version`.
    void* bind(const Global& global, const wl_interface* interface, std::uint32_t version);

    // Sends what is queued, then reads and handles the events that arrive within `timeout_ms`
    // (0: only those already there; -1: until some arrive). When `wake_fd` is given and
    // becomes readable, returns false without waiting further. Throws Lost.
    bool dispatch(int timeout_ms, int wake_fd = -1);
    // Waits until the compositor has answered everything sent so far. Throws Lost.
    void roundtrip();

    wl_display* display() { return display_; }

  private:
    [[noreturn]] void lost();
    static void on_global(void* self, wl_registry*, std::uint32_t name, const char* interface,
                          std::uint32_t version);
    static void on_global_remove(void* self, wl_registry*, std::uint32_t name);

    wl_display* display_ = nullptr;
    wl_registry* registry_ = nullptr;
    std::vector<Global> globals_;
};

}  // namespace ov_wayland
