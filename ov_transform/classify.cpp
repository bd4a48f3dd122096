#include "ov_transform/classify.hpp"

#include <algorithm>
#include <unordered_map>
#include <utility>

namespace ov_transform {

namespace {

using ov_core::TypeError;

bool matches_text(const Regex& regex, const Json& value) {
    return value.is_string() && regex.search(value.get_ref<const std::string&>());
}

}  // namespace

Rule::Rule(const Json& definition) {
    if (!definition.is_object()) {
        throw TypeError("A rule definition must be a JSON object, not " +
                        ov_core::json_type_name(definition));
    }
    if (auto it = definition.find("ignore_case"); it != definition.end() && !it->is_null()) {
        if (!it->is_boolean()) throw TypeError("Rule key ignore_case must be true or false");
        ignore_case_ = it->get<bool>();
    }
    if (auto it = definition.find("select_keys"); it != definition.end() && !it->is_null()) {
        if (!it->is_array()) throw TypeError("Rule key select_keys must be a list of texts");
        std::vector<std::string> keys;
        for (const Json& key : *it) {
            if (!key.is_string()) throw TypeError("Rule key select_keys must be a list of texts");
            keys.push_back(key.get<std::string>());
        }
        if (!keys.empty()) select_keys_ = std::move(keys);
    }
    if (auto it = definition.find("regex"); it != definition.end() && !it->is_null()) {
        if (!it->is_string()) throw TypeError("Rule key regex must be a text");
        const auto& pattern = it->get_ref<const std::string&>();
        if (!pattern.empty()) regex_.emplace(pattern, ignore_case_);
    }
}

bool Rule::match(const Event& event) const {
    if (!regex_) return false;
    const Json& data = event.data();
    if (select_keys_) {
        for (const std::string& key : *select_keys_) {
            auto it = data.find(key);
            if (it != data.end() && matches_text(*regex_, *it)) return true;
        }
        return false;
    }
    for (const Json& value : data) {
        if (matches_text(*regex_, value)) return true;
    }
    return false;
}

namespace {

// Calls change(event) once for each distinct data object in `events`; the other events holding
// that data take the changed data as it came out, shared. The result depends on the data alone,
// so a month of events with a few thousand distinct data makes a few thousand copies, and
// matches each rule as often, not millions of times.
template <class Change>
void change_each_data_once(const EventList& events, Change change) {
    // Keyed by the address of the data before the change; `before` keeps that data alive, so
    // no data made later can take its address.
    struct Done {
        Event before;
        Event after;
    };
    std::unordered_map<const Json*, Done> done;
    for (const EventPtr& event : events) {
        ov_core::Meter::step();
        const Json* data = &std::as_const(*event).data();
        if (const auto it = done.find(data); it != done.end()) {
            event->share_data_of(it->second.after);
            continue;
        }
        Event before = *event;
        change(*event);
        done.emplace(data, Done{std::move(before), *event});
    }
}

}  // namespace

namespace {

bool is_category_path(const Json& value) {
    return value.is_array() && !value.empty() &&
           std::all_of(value.begin(), value.end(), [](const Json& part) {
               return part.is_string() && !part.get_ref<const std::string&>().empty();
           });
}

}  // namespace

EventList categorize(const EventList& events, const CategoryRules& classes) {
    // Each category's JSON value is made once per call, not once per event.
    std::vector<Json> values;
    values.reserve(classes.size());
    for (const auto& entry : classes) values.emplace_back(entry.first);
    const Json uncategorized = Json::array({"Uncategorized"});
    change_each_data_once(events, [&](Event& event) {
        // An entry the user made with a category says what it was; no rule overrides that.
        if (const auto own = event.data().find("category");
            own != event.data().end() && is_category_path(*own)) {
            event.data()["$category"] = *own;
            return;
        }
        std::size_t depth = 1;
        const Json* chosen = &uncategorized;
        for (std::size_t i = 0; i < classes.size(); ++i) {
            const auto& [category, rule] = classes[i];
            // A deeper or equally deep later match wins, so an empty category never replaces
            // the default; shallower rules need not be tried at all.
            if (category.size() >= depth && rule.match(event)) {
                depth = category.size();
                chosen = &values[i];
            }
        }
        event.data()["$category"] = *chosen;
    });
    return events;
}

EventList tag(const EventList& events, const TagRules& classes) {
    change_each_data_once(events, [&](Event& event) {
        Json tags = Json::array();
        for (const auto& [name, rule] : classes) {
            if (rule.match(event)) tags.push_back(name);
        }
        event.data()["$tags"] = std::move(tags);
    });
    return events;
}

}  // namespace ov_transform
