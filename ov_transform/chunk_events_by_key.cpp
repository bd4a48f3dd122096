#include "ov_transform/chunk_events_by_key.hpp"

namespace ov_transform {

EventPtr Chunk::to_event() const {
    auto out = copy_event(*event);
    Json members = Json::array();
    for (const EventPtr& member : subevents) members.push_back(member->to_json_dict());
    out->data()["subevents"] = std::move(members);
    return out;
}

std::vector<Chunk> chunk_events_by_key(const EventList& events, std::string_view key,
                                       double pulsetime) {
    const Duration pulse = ov_core::DurationArg(pulsetime).value();
    std::vector<Chunk> chunks;
    // Members of a chunk are consecutive in the input, so each chunk is the range [first, i)
    // until it closes; its member list is then made in one allocation.
    std::size_t first = 0;
    const auto close_last = [&](std::size_t end) {
        if (!chunks.empty()) {
            chunks.back().subevents.assign(events.begin() + first, events.begin() + end);
        }
    };
    // The value of the last chunk, held apart so the comparison skips a lookup in its data.
    const Json* last_value = nullptr;
    std::size_t i = 0;
    for (; i < events.size(); ++i) {
        ov_core::Meter::step();
        const Event& event = *events[i];
        const Json& data = event.data();
        auto it = data.find(key);
        if (it == data.end()) break;
        if (last_value != nullptr && ov_core::json_equal(*last_value, *it)) {
            Event& chunk = *chunks.back().event;
            if (event.timestamp() - chunk.end() < pulse) {
                chunk.set_duration(chunk.duration() + event.duration());
                continue;
            }
        }
        close_last(i);
        first = i;
        Json chunk_data = Json::object();
        chunk_data[std::string(key)] = *it;
        chunks.push_back(Chunk{std::make_shared<Event>(ov_core::EventId{}, event.timestamp(),
                                                       event.duration(), std::move(chunk_data)),
                               {}});
        last_value = &*it;
    }
    close_last(i);
    return chunks;
}

}  // namespace ov_transform
