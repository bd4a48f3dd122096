/*
 * Rewrites one text field in copies of events using fixed patterns. The three Regex objects are
 * function statics, compiled on the first call and reused afterwards. Each event is copied and its
 * value checked. The leading count is stripped whatever the key is. Only for "title" with an "app"
 * entry do the FPS and marker rules follow, in that order.
 */
#include "ov_transform/simplify.hpp"

#include <string>

#include "ov_transform/regex.hpp"

namespace ov_transform {

EventList simplify_string(const EventList& events, std::string_view key) {
    // An unread-message count in front, as in "(3) Inbox".
    static const Regex leading_count(R"(^\([0-9]+\)\s*)");
    static const Regex fps_counter(R"(FPS:\s+[0-9\.]+)");
    // A modified-document marker in front, as editors put it.
    static const Regex leading_marker("^(\u25CF|\\*)\\s*");
    const bool title_rules = key == "title";

    EventList out;
    out.reserve(events.size());
    for (const EventPtr& event : events) {
        ov_core::Meter::step();
        EventPtr copy = copy_event(*event);
        Json& data = copy->data();
        auto it = data.find(key);
        // Any failing event throws, so no partial list is returned.
        if (it == data.end()) throw KeyError(std::string(key));
        if (!it->is_string()) {
            throw ov_core::TypeError("Value under " + std::string(key) + " must be a text, not " +
                                     ov_core::json_type_name(*it));
        }
        std::string text = leading_count.replace_all(it->get_ref<const std::string&>(), "");
        // The count rule runs first, so with an app entry "(2) * notes" becomes "* notes" and then
        // "notes".
        if (title_rules && data.contains("app")) {
            text = fps_counter.replace_all(text, "FPS: ...");
            text = leading_marker.replace_all(text, "");
        }
        *it = std::move(text);
        out.push_back(std::move(copy));
    }
    return out;
}

}  // namespace ov_transform
