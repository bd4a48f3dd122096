#pragma once
// Global keyboard and mouse listeners: each counts the input of the current interval and sets a
// flag that the poll thread reads and clears.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace ov_watcher_afk {

using Counters = std::map<std::string, long long>;

// What the platform's global input listener calls, on a thread of its own. Only the callbacks
// that are set are listened for.
struct InputCallbacks {
    std::function<void(unsigned key)> on_press;
    std::function<void(unsigned key)> on_release;
    std::function<void(int x, int y)> on_move;
    std::function<void(int x, int y, int button, bool pressed)> on_click;
    std::function<void(int x, int y, int dx, int dy)> on_scroll;
};

// The listener cannot start (no display, no input extension, ...) or has stopped for good.
class ListenerError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A running global listener; it stops when destroyed.
class GlobalListener {
  public:
    virtual ~GlobalListener() = default;
    // Throws ListenerError when the listener can no longer notice input (its display is gone).
    virtual void check() const {}
};

// Starts the platform's global input listener; `thread_name` names its thread. Throws
// ListenerError when it cannot listen.
std::unique_ptr<GlobalListener> start_global_listener(InputCallbacks callbacks,
                                                      const std::string& thread_name);

// X11: the warning for a server whose XInput version is below the 2.2 the listener asks for,
// or nothing.
std::optional<std::string> xinput_version_warning(int major, int minor);

class EventFactory {
  public:
    virtual ~EventFactory() = default;
    EventFactory(const EventFactory&) = delete;
    EventFactory& operator=(const EventFactory&) = delete;

    // Clears the flag, then takes the counters and starts fresh ones. The flag is cleared
    // first so that input during the take sets it again instead of being lost.
    Counters next_event();
    bool has_new_event() const { return new_event_.load(); }
    // Throws ListenerError when the started listener can no longer notice input.
    void check() const {
        if (listener_) listener_->check();
    }
    // A copy of the current interval's counters.
    Counters event_data() const;

  protected:
    EventFactory() = default;
    // Fresh counters of this listener, all 0.
    virtual Counters reset_data() const = 0;
    // Adds to the counters (a missing one counts as 0), then sets the flag.
    void count(std::initializer_list<std::pair<const char*, long long>> amounts);
    void set_listener(std::unique_ptr<GlobalListener> listener) { listener_ = std::move(listener); }

    mutable std::mutex mutex_;
    Counters event_data_;

  private:
    std::atomic<bool> new_event_{false};
    std::unique_ptr<GlobalListener> listener_;
};

class KeyboardListener : public EventFactory {
  public:
    KeyboardListener() { event_data_ = reset_data(); }
    ~KeyboardListener() override { set_listener(nullptr); }  // stop before the counters go

    void start();
    void on_press(unsigned key);
    void on_release(unsigned key);

  protected:
    Counters reset_data() const override { return {{"presses", 0}}; }
};

class MouseListener : public EventFactory {
  public:
    MouseListener() { event_data_ = reset_data(); }
    ~MouseListener() override { set_listener(nullptr); }

    void start();
    void on_move(int x, int y);
    void on_click(int x, int y, int button, bool pressed);
    void on_scroll(int x, int y, int dx, int dy);

    // Last position seen; kept across intervals. Touched by the listener thread only.
    std::optional<std::pair<int, int>> pos() const { return pos_; }

  protected:
    Counters reset_data() const override {
        return {{"clicks", 0}, {"deltaX", 0}, {"deltaY", 0}, {"scrollX", 0}, {"scrollY", 0}};
    }

  private:
    std::optional<std::pair<int, int>> pos_;
};

}  // namespace ov_watcher_afk
