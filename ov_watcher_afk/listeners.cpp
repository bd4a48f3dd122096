/*
 * The listener thread calls the on_* handlers, which add to per-interval counters under the mutex
 * and then raise the atomic flag. The poll thread checks the flag and swaps the counters for fresh
 * ones with next_event.
 */
#include "ov_watcher_afk/listeners.hpp"

#include <cstdlib>

namespace ov_watcher_afk {

// Taking the counters leaves reset_data's zeros in their place, so each interval starts from all
// 0.
Counters EventFactory::next_event() {
    new_event_.store(false);
    std::lock_guard lock(mutex_);
    return std::exchange(event_data_, reset_data());
}

Counters EventFactory::event_data() const {
    std::lock_guard lock(mutex_);
    return event_data_;
}

void EventFactory::count(std::initializer_list<std::pair<const char*, long long>> amounts) {
    {
        std::lock_guard lock(mutex_);
        // operator[] creates a missing counter at 0 before adding.
        for (const auto& [name, amount] : amounts) event_data_[name] += amount;
    }
    new_event_.store(true);
}

void KeyboardListener::start() {
    InputCallbacks callbacks;
    callbacks.on_press = [this](unsigned key) { on_press(key); };
    callbacks.on_release = [this](unsigned key) { on_release(key); };
    // The listener is owned by the base class, and the subclass destructor drops it before the
    // counters are destroyed.
    set_listener(start_global_listener(std::move(callbacks), "afk-keyboard"));
}

void KeyboardListener::on_press(unsigned) {
    count({{"presses", 1}});
}

void KeyboardListener::on_release(unsigned) {}  // a release alone is no activity

void MouseListener::start() {
    InputCallbacks callbacks;
    callbacks.on_move = [this](int x, int y) { on_move(x, y); };
    callbacks.on_click = [this](int x, int y, int b, bool p) { on_click(x, y, b, p); };
    callbacks.on_scroll = [this](int x, int y, int dx, int dy) { on_scroll(x, y, dx, dy); };
    set_listener(start_global_listener(std::move(callbacks), "afk-mouse"));
}

void MouseListener::on_move(int x, int y) {
    if (!pos_) pos_ = {x, y};  // the first move adds nothing
    // From (10, 20) to (7, 25) this adds deltaX 3 and deltaY 5. Widening to long long keeps the
    // difference from overflowing int.
    const long long dx = std::llabs(static_cast<long long>(pos_->first) - x);
    const long long dy = std::llabs(static_cast<long long>(pos_->second) - y);
    pos_ = {x, y};
    count({{"deltaX", dx}, {"deltaY", dy}});
}

void MouseListener::on_click(int, int, int, bool pressed) {
    // Only the press of a click counts; the release adds nothing.
    if (pressed) count({{"clicks", 1}});
}

void MouseListener::on_scroll(int, int, int dx, int dy) {
    // Scroll amounts are counted by size, whatever their direction.
    count({{"scrollX", std::llabs(dx)}, {"scrollY", std::llabs(dy)}});
}

}  // namespace ov_watcher_afk
