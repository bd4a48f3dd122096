/*
 * Groups events by an encoded key built from their values under the chosen keys, and sums the
 * durations in each group. merge_events_by_keys builds one key string per event through
 * append_group_value, which passes scalars and list elements to append_scalar; not_groupable
 * throws for maps and for lists inside lists. An unordered_map from each encoded key to an index
 * in the result list finds an existing group, whose event then gets the member's duration added. A
 * new key instead appends a fresh event made from that first member.
 */
#include "ov_transform/merge_events_by_keys.hpp"

#include <cmath>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace ov_transform {

namespace {

using ov_core::TypeError;

// Always throws, so neither the default branch of append_scalar nor the nested-container check
// goes on to encode anything.
void not_groupable(const Json& value) {
    throw TypeError("A value of kind " + ov_core::json_type_name(value) +
                    " cannot be part of a group key");
}

// Appends an unambiguous encoding of one scalar. Numbers compare by value across whole and
// floating kinds, as json_equal does, so 1 and 1.0 fall into one group.
void append_scalar(std::string& out, const Json& value) {
    // Each kind opens with its own tag character, numbers end with ';' and strings carry their
    // length, so a run of values reads back only one way: "ab" then "c" gives s2:abs1:c, while "a"
    // then "bc" gives s1:as2:bc.
    switch (value.type()) {
        case Json::value_t::null:
            out += 'z';
            break;
        case Json::value_t::boolean:
            out += value.get<bool>() ? 't' : 'f';
            break;
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float: {
            const double d = value.get<double>();
            // Whole numbers by their exact integer text (a double cannot tell 2^53 and 2^53+1
            // apart); other numbers by their shortest text.
            out += 'n';
            // Signed and unsigned integers are printed from int64 and uint64, so a value above
            // 2^53 keeps every digit.
            if (value.is_number_integer() && !value.is_number_unsigned()) {
                out += std::to_string(value.get<std::int64_t>());
            } else if (value.is_number_unsigned()) {
                out += std::to_string(value.get<std::uint64_t>());
            } else if (std::trunc(d) == d && std::fabs(d) < 9.2e18) {
                out += std::to_string(static_cast<std::int64_t>(d));
            } else {
                out += ov_core::format_float(d);
            }
            out += ';';
            break;
        }
        case Json::value_t::string: {
            const auto& s = value.get_ref<const std::string&>();
            out += 's';
            out += std::to_string(s.size());
            out += ':';
            out += s;
            break;
        }
        default:
            not_groupable(value);
    }
}

// A list is written as its elements between brackets, so [1] and a bare 1 fall into different
// groups.
void append_group_value(std::string& out, const Json& value) {
    if (!value.is_array()) {
        append_scalar(out, value);
        return;
    }
    out += '[';
    for (const Json& element : value) {
        if (element.is_array() || element.is_object()) not_groupable(element);
        append_scalar(out, element);
    }
    out += ']';
}

}  // namespace

EventList merge_events_by_keys(const EventList& events, const std::vector<std::string>& keys) {
    // With no keys, every event would get the same empty group key, so the input list is returned
    // as it is.
    if (keys.empty()) return events;
    EventList merged;
    std::unordered_map<std::string, std::size_t> group_index;
    // The string is reused for every event, so its buffer grows only as long keys require.
    std::string group_key;
    for (const EventPtr& event : events) {
        ov_core::Meter::step();
        const Json& data = std::as_const(*event).data();
        group_key.clear();
        for (const std::string& key : keys) {
            auto it = data.find(key);
            // A missing key adds nothing: with keys app and title, an event with only title "x"
            // and one with only app "x" both encode as s1:x.
            if (it != data.end()) append_group_value(group_key, *it);
        }
        // try_emplace records merged.size(), the index the new group's event is about to take,
        // only when the key is new; on a hit, slot->second points at that group's event.
        auto [slot, inserted] = group_index.try_emplace(group_key, merged.size());
        if (!inserted) {
            Event& group = *merged[slot->second];
            // The group's event was created here, so lengthening it changes no event of the
            // caller.
            group.set_duration(group.duration() + event->duration());
            continue;
        }
        Json group_data = Json::object();
        for (const std::string& key : keys) {
            auto it = data.find(key);
            if (it != data.end()) group_data[key] = *it;
        }
        // The id is left default; the timestamp and duration come from the group's first member.
        merged.push_back(std::make_shared<Event>(ov_core::EventId{}, event->timestamp(),
                                                 event->duration(), std::move(group_data)));
    }
    return merged;
}

}  // namespace ov_transform
