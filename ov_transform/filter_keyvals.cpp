/*
 * Selects events by the value under one data key: filter_keyvals compares it by JSON value against
 * a list, and filter_keyvals_regex searches its text with one compiled pattern. Both collect the
 * caller's own pointers in input order.
 */
#include "ov_transform/filter_keyvals.hpp"

#include <algorithm>
#include <utility>

#include "ov_transform/regex.hpp"

namespace ov_transform {

EventList filter_keyvals(const EventList& events, std::string_view key,
                         const std::vector<Json>& vals, bool exclude) {
    EventList out;
    for (const EventPtr& event : events) {
        ov_core::Meter::step();
        const Json& data = std::as_const(*event).data();
        auto it = data.find(key);
        const bool matched =
            it != data.end() && std::any_of(vals.begin(), vals.end(), [&](const Json& v) {
                return ov_core::json_equal(*it, v);
            });
        // With exclude false only matches stay; with exclude true, events lacking the key stay
        // too, since matched is false for them.
        if (matched != exclude) out.push_back(event);
    }
    return out;
}

EventList filter_keyvals_regex(const EventList& events, std::string_view key,
                               std::string_view regex) {
    // Compiled before the loop, so a bad pattern fails even on an empty list.
    const Regex pattern(regex);
    EventList out;
    for (const EventPtr& event : events) {
        ov_core::Meter::step();
        const Json& data = std::as_const(*event).data();
        auto it = data.find(key);
        if (it == data.end()) throw KeyError(std::string(key));
        if (!it->is_string()) {
            throw ov_core::TypeError("Value under " + std::string(key) + " must be a text, not " +
                                     ov_core::json_type_name(*it));
        }
        if (pattern.search(it->get_ref<const std::string&>())) out.push_back(event);
    }
    return out;
}

}  // namespace ov_transform
