/*
 * Implements the event model: ids, timestamps, durations and data, with their JSON reading and
 * writing and an estimate of their heap use. An Event owns a number or text id, shares its data
 * through a reference-counted Data block, and copies that block in data() before handing out a
 * writable reference. When Meter::current() returns a meter, each Event and each metered Data
 * block charges its estimated bytes on creation and releases them on destruction or replacement.
 * Timestamps are cut to milliseconds, and durations are kept in microseconds and written as
 * decimal seconds.
 */
#include "ov_core/models.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

#include "ov_core/event_text.hpp"
#include "ov_core/log.hpp"

namespace ov_core {

namespace {

using namespace std::chrono;

log::Logger& models_log() {
    // Looked up once on first call; get_logger hands back the same logger for the whole process,
    // so holding a reference is fine.
    static log::Logger& l = log::get_logger("ov_core.models");
    return l;
}

void append_id(std::string& out, const EventId& id) {
    // Numbers go out as decimal, texts as quoted JSON strings, and an id with neither alternative
    // as null.
    if (const auto* n = std::get_if<std::int64_t>(&id)) {
        out += std::to_string(*n);
    } else if (const auto* s = std::get_if<std::string>(&id)) {
        append_json_string(out, *s);
    } else {
        out += "null";
    }
}

EventId id_from_json(const Json& value) {
    if (value.is_null()) return {};
    // Checked before the integer branch: a value such as 2^63 counts as an integer too, and
    // get<int64_t> would wrap it negative.
    if (value.is_number_unsigned() &&
        value.get<std::uint64_t>() >
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        throw std::out_of_range("Event id out of range: " +
                                std::to_string(value.get<std::uint64_t>()));
    }
    // A float such as 1.5 is neither integer nor string, so it reaches the TypeError below.
    if (value.is_number_integer()) return value.get<std::int64_t>();
    if (value.is_string()) return value.get<std::string>();
    throw TypeError("Event id must be null, a whole number or a text, not " +
                    json_type_name(value));
}

// A heap block as an allocator with size classes hands it out: rounded up to 16 bytes.
constexpr std::size_t block(std::size_t bytes) {
    // For example, block(1) is 16, block(16) is 16 and block(17) is 32.
    return (bytes + 15) & ~std::size_t{15};
}

// A text's own block (none while it fits in the string object itself).
std::size_t text_bytes(const std::string& text) {
    // With a 32-byte std::string the cut is 16: a 15-character text counts 0, and a 20-character
    // text of capacity 20 counts block(21) = 32.
    return text.size() < sizeof(std::string) - 16 ? 0 : block(text.capacity() + 1);
}

// An event object or a data block with the shared count beside it, as std::make_shared lays
// them out.
constexpr std::size_t kEventBytes = block(sizeof(Event) + 16);
// Json value plus the size_t charge field of Data, plus the shared count.
constexpr std::size_t kDataBytes = block(sizeof(Json) + sizeof(std::size_t) + 16);

}  // namespace

// Counts only what lies below the value; the node itself is already in its parent's array or in
// kDataBytes. Numbers, booleans and null add nothing.
std::size_t json_heap_bytes(const Json& value) {
    // Walked with a stack of our own: a value of any depth is safe.
    std::size_t total = 0;
    // The visiting order doesn't matter, because the walk only sums.
    std::vector<const Json*> pending{&value};
    while (!pending.empty()) {
        const Json& v = *pending.back();
        pending.pop_back();
        switch (v.type()) {
            case Json::value_t::object: {
                const auto& members = v.get_ref<const Json::object_t&>();
                // The container object, then its element storage by capacity rather than size,
                // plus each key's own block.
                total += block(sizeof members) + block(members.capacity() * sizeof(members[0]));
                for (const auto& [key, member] : members) {
                    total += text_bytes(key);
                    pending.push_back(&member);
                }
                break;
            }
            case Json::value_t::array: {
                const auto& items = v.get_ref<const Json::array_t&>();
                total += block(sizeof items) + block(items.capacity() * sizeof(Json));
                for (const Json& item : items) pending.push_back(&item);
                break;
            }
            case Json::value_t::string: {
                const auto& text = v.get_ref<const std::string&>();
                total += block(sizeof text) + text_bytes(text);
                break;
            }
            case Json::value_t::binary:
                total += block(sizeof(Json::binary_t)) + block(v.get_binary().capacity());
                break;
            default:
                break;
        }
    }
    return total;
}

// A text is parsed as ISO 8601; a DateTime is used as it is.
Timestamp TimestampArg::normalise() const {
    DateTime t = std::holds_alternative<std::string>(value_)
                     ? parse_iso8601(std::get<std::string>(value_))
                     : std::get<DateTime>(value_);
    // Cut below the millisecond; never round up.
    const Timestamp cut = floor<milliseconds>(t.instant);
    // Only a DateTime given without an offset warns; parsed texts never do.
    if (std::holds_alternative<DateTime>(value_) && !t.offset) {
        models_log().warning("timestamp without timezone found, using UTC: " +
                             format_clock_reading(cut));
    }
    return cut;
}

void DurationArg::out_of_range(const std::string& seconds_text) {
    // Throws, so no caller carries on with an unset value.
    throw std::out_of_range("Duration out of range (at most " + format_float(kMaxDurationSeconds) +
                            " seconds either way): " + seconds_text);
}

namespace {

// Whole seconds exactly, then the fraction rounded to the nearest microsecond (ties to even,
// the default rounding mode). `seconds` is finite and within the range.
Duration nearest_microseconds(double seconds) {
    double whole;
    // modf keeps the sign on both parts: -1.25 gives whole -1 and fraction -0.25, so -1'000'000 -
    // 250'000 = -1'250'000 µs.
    const double fraction = std::modf(seconds, &whole);
    return Duration{static_cast<std::int64_t>(whole) * 1'000'000 +
                    static_cast<std::int64_t>(std::nearbyint(fraction * 1e6))};
}

}  // namespace

DurationArg::DurationArg(double seconds) {
    // The negated isfinite check catches NaN, which the magnitude test alone would let through.
    if (!std::isfinite(seconds) || std::fabs(seconds) > kMaxDurationSeconds) {
        out_of_range(format_float(seconds));
    }
    value_ = nearest_microseconds(seconds);
}

double far_duration_seconds(Duration d) {
    // The count is beyond a double's exact integers: dividing it as a double would round twice,
    // so read its exact decimal text instead, which rounds once.
    const std::int64_t count = d.count();
    // 0 - unsigned negation also holds for INT64_MIN, whose magnitude doesn't fit in int64.
    const std::uint64_t magnitude =
        count < 0 ? 0 - static_cast<std::uint64_t>(count) : static_cast<std::uint64_t>(count);
    char buf[32];
    char* p = std::to_chars(buf, buf + sizeof buf, magnitude / 1'000'000).ptr;
    *p++ = '.';
    const std::uint64_t fraction = magnitude % 1'000'000;
    // Always six fraction digits with leading zeros: a fraction of 5 µs writes ".000005", so that
    // 1'500'000 reads as "1.500000", which is 1.5.
    for (std::uint64_t unit = 100'000; unit > 0; unit /= 10) {
        *p++ = static_cast<char>('0' + fraction / unit % 10);
    }
    double seconds = 0;
    std::from_chars(buf, p, seconds);
    return count < 0 ? -seconds : seconds;
}

Duration as_written(Duration d) {
    // 2^33 seconds in microseconds, about 8.6e15. Below it a count comes back unchanged.
    constexpr std::int64_t kFine = (std::int64_t{1} << 33) * 1'000'000;
    if (d.count() > -kFine && d.count() < kFine) return d;
    // Larger counts are rounded to what reading their seconds value back through
    // nearest_microseconds gives.
    const double seconds = duration_seconds(d);
    // What lies past the range the text is read in (only a span made in code can) stays as is.
    if (std::fabs(seconds) > kMaxDurationSeconds) return d;
    return nearest_microseconds(seconds);
}

DurationArg DurationArg::from_json(const Json& value) {
    // Read as the kind it was parsed as: an unsigned value beyond INT64_MAX must not wrap.
    if (value.is_number_unsigned()) return DurationArg(value.get<std::uint64_t>());
    if (value.is_number_integer()) return DurationArg(value.get<std::int64_t>());
    if (value.is_number()) return DurationArg(value.get<double>());
    // Booleans, texts, objects and arrays all end here.
    throw TypeError("Couldn't parse duration of invalid type " + json_type_name(value));
}

Event::Event(EventId id, std::optional<TimestampArg> timestamp, DurationArg duration, Json data)
    : id_number_(0), data_(empty_data()) {
    if (timestamp) {
        set_timestamp(*timestamp);
    } else {
        models_log().warning(
            "Event initializer did not receive a timestamp argument, using now as timestamp");
        set_timestamp(system_clock::now());
    }
    set_duration(duration);
    set_data(std::move(data));
    set_id(std::move(id));
    // Charged last, once the id text that own_bytes measures is in place.
    charge();
}

Event::Event(const Event& other)
    : timestamp_(other.timestamp_), duration_(other.duration_), id_number_(0), data_(other.data_) {
    if (other.id_kind_ == IdKind::Text) {
        // A text id gets its own heap copy, so each event deletes only its own.
        id_text_ = new std::string(*other.id_text_);
    } else if (other.id_kind_ == IdKind::Number) {
        id_number_ = other.id_number_;
    }
    id_kind_ = other.id_kind_;
    try {
        charge();
    } catch (...) {
        // The destructor doesn't run for a constructor that throws, so the copied id text is freed
        // here.
        clear_id();
        throw;
    }
}

Event::Event(Event&& other) noexcept
    : timestamp_(other.timestamp_),
      duration_(other.duration_),
      id_number_(0),
      data_(std::move(other.data_)),
      charged_(std::exchange(other.charged_, false)) {
    take_id(other);
    // The moved-from event keeps a valid state: no id, no data.
    other.data_ = empty_data();
}

Event& Event::operator=(const Event& other) {
    if (this != &other) {
        // If the copy throws (allocation or charge), *this is left untouched.
        Event copy(other);
        *this = std::move(copy);
    }
    return *this;
}

Event& Event::operator=(Event&& other) noexcept {
    if (this != &other) {
        // Release must come before clear_id, because own_bytes reads the id text length.
        release();
        clear_id();
        timestamp_ = other.timestamp_;
        duration_ = other.duration_;
        take_id(other);
        data_ = std::move(other.data_);
        other.data_ = empty_data();
        charged_ = std::exchange(other.charged_, false);
    }
    return *this;
}

Event::~Event() {
    // The same order as in assignment: measure, then free the id text.
    release();
    clear_id();
}

void Event::take_id(Event& other) noexcept {
    if (other.id_kind_ == IdKind::Text) {
        id_text_ = other.id_text_;
    } else if (other.id_kind_ == IdKind::Number) {
        id_number_ = other.id_number_;
    }
    // Setting other to None stops its destructor from deleting the text that now belongs to this
    // event.
    id_kind_ = std::exchange(other.id_kind_, IdKind::None);
}

void Event::clear_id() noexcept {
    // The pointer isn't reset; the kind None is what keeps it from being used again.
    if (id_kind_ == IdKind::Text) delete id_text_;
    id_kind_ = IdKind::None;
}

EventId Event::id() const {
    switch (id_kind_) {
        case IdKind::Number:
            return id_number_;
        case IdKind::Text:
            return *id_text_;
        case IdKind::None:
            break;
    }
    // None yields a default-constructed EventId.
    return {};
}

void Event::set_id(EventId id) {
    const bool was_charged = charged_;
    // The charge depends on the id text size, so it is released under the old id and taken again
    // under the new one.
    release();
    clear_id();
    if (const auto* n = std::get_if<std::int64_t>(&id)) {
        id_number_ = *n;
        id_kind_ = IdKind::Number;
    } else if (auto* text = std::get_if<std::string>(&id)) {
        id_text_ = new std::string(std::move(*text));
        id_kind_ = IdKind::Text;
    }
    if (was_charged) charge();
}

std::size_t Event::own_bytes() const {
    // A text id adds its string object and its own block on top of the event block.
    return kEventBytes +
           (id_kind_ == IdKind::Text ? block(sizeof(std::string)) + text_bytes(*id_text_) : 0);
}

void Event::charge() {
    // Without a meter nothing is recorded, and release later does nothing.
    if (Meter* meter = Meter::current()) {
        meter->charge(own_bytes());
        charged_ = true;
    }
}

void Event::release() noexcept {
    if (!charged_) return;
    // Releases own_bytes as they are now, which matches the charge only because set_id releases
    // before changing the id.
    if (Meter* meter = Meter::current()) meter->release(own_bytes());
    charged_ = false;
}

Event::Data::Data(Json data, bool metered) : value(std::move(data)) {
    if (Meter* meter = metered ? Meter::current() : nullptr) {
        const std::size_t bytes = kDataBytes + json_heap_bytes(value);
        meter->charge(bytes);
        // The amount is stored, so the destructor releases exactly what was charged even after
        // data() has changed the value.
        charged = bytes;
    }
}

// A copy is measured afresh and carries its own charge.
Event::Data::Data(const Data& other) : Data(other.value) {}

Event::Data::~Data() {
    if (charged == 0) return;
    // Released to the meter current at destruction.
    if (Meter* meter = Meter::current()) meter->release(charged);
}

const std::shared_ptr<Event::Data>& Event::empty_data() {
    // Shared by every event without data, and never charged: it lives as long as the program.
    static const std::shared_ptr<Data> empty = std::make_shared<Data>(Json::object(), false);
    return empty;
}

Json& Event::data() {
    // Copy on write: events sharing the block keep their value.
    if (data_.use_count() != 1) data_ = std::make_shared<Data>(*data_);
    return data_->value;
}

Event Event::from_json(const Json& object) {
    if (!object.is_object()) {
        throw TypeError("An event must be a JSON object, not " + json_type_name(object));
    }
    EventId id;
    std::optional<TimestampArg> timestamp;
    DurationArg duration = Duration{0};
    Json data = Json::object();
    // Members may come in any order; any member outside the four below is a TypeError.
    for (auto it = object.begin(); it != object.end(); ++it) {
        const std::string& key = it.key();
        const Json& value = it.value();
        if (key == "id") {
            id = id_from_json(value);
        } else if (key == "timestamp") {
            // A null or absent timestamp leaves it empty, and the constructor then warns and uses
            // now.
            if (value.is_null()) continue;
            if (!value.is_string()) {
                throw TypeError("Event timestamp must be an ISO 8601 text, not " +
                                json_type_name(value));
            }
            timestamp = TimestampArg(value.get<std::string>());
        } else if (key == "duration") {
            // A null or absent duration stays 0.
            if (!value.is_null()) duration = DurationArg::from_json(value);
        } else if (key == "data") {
            data = value;
        } else {
            throw TypeError("Event got an unexpected member '" + key + "'");
        }
    }
    return Event(std::move(id), std::move(timestamp), duration, std::move(data));
}

void Event::set_data(Json data) {
    // Both null and {} share the empty block and are never charged.
    if (data.is_null() || (data.is_object() && data.empty())) {
        data_ = empty_data();
    } else if (data.is_object()) {
        data_ = std::make_shared<Data>(std::move(data));
    } else {
        throw TypeError("Event data must be a JSON object, not " + json_type_name(data));
    }
}

TimePoint Event::end() const {
    // Clamped rather than wrapped, so an event near the clock's edge doesn't end before it starts.
    return saturating_add(TimePoint{timestamp_}, duration_);
}

TimePoint saturating_add(TimePoint t, Duration d) {
    TimePoint::rep sum;
    if (__builtin_add_overflow(t.time_since_epoch().count(), d.count(), &sum)) {
        // For example, a time close to max plus a positive span gives max, and the same for min
        // with a negative span.
        return d < Duration{0} ? TimePoint::min() : TimePoint::max();
    }
    return TimePoint{Duration{sum}};
}

Json Event::to_json_dict() const {
    Json out = Json::object();
    if (id_kind_ == IdKind::Number) {
        out["id"] = id_number_;
    } else if (id_kind_ == IdKind::Text) {
        out["id"] = *id_text_;
    } else {
        out["id"] = nullptr;
    }
    out["timestamp"] = format_timestamp(timestamp_);
    // Duration as a double number of seconds.
    out["duration"] = duration_seconds(duration_);
    out["data"] = data();
    return out;
}

std::string Event::to_json_str() const {
    // Written directly rather than through to_json_dict(): this runs for every heartbeat.
    std::string out;
    out.reserve(128);
    out += "{\"id\": ";
    // Same member order and ": " separators as the dict form, with the id written through
    // append_id.
    append_id(out, id());
    out += ", \"timestamp\": \"";
    append_timestamp(out, timestamp_);
    out += "\", \"duration\": ";
    append_duration(out, duration_);
    out += ", \"data\": ";
    append_json_text(out, data());
    out += '}';
    return out;
}

bool operator==(const Event& a, const Event& b) {
    // The id isn't compared. Identical data pointers skip the deep comparison.
    return a.timestamp_ == b.timestamp_ && a.duration_ == b.duration_ &&
           (a.data_ == b.data_ || json_equal(a.data(), b.data()));
}

std::string format_timestamp(Timestamp timestamp) {
    std::string out;
    append_timestamp(out, timestamp);
    return out;
}

void append_timestamp(std::string& out, Timestamp timestamp) {
    append_iso8601(out, DateTime::utc(TimePoint{timestamp}));
}

void append_duration(std::string& out, Duration duration) {
    // Below 10^15 microseconds a count has at most 15 significant digits, which any double
    // tells apart: its exact decimal, trailing zeros cut, is then the shortest text that reads
    // back to count / 1e6, so it is written from the integer without a float conversion. From
    // 1e-4 s on, that text is plain "seconds.fraction" in the JSON form; smaller non-zero
    // values take the exponent form, and go through append_float with the largest ones.
    constexpr std::int64_t kExact = 1'000'000'000'000'000;
    const std::int64_t count = duration.count();
    // Counts of 10^15 µs or more, and non-zero counts under 100 µs (below 1e-4 s, such as 99 µs),
    // go through append_float.
    if (count <= -kExact || count >= kExact || (count != 0 && count > -100 && count < 100)) {
        append_float(out, duration_seconds(duration));
        return;
    }
    const std::uint64_t magnitude =
        count < 0 ? static_cast<std::uint64_t>(-count) : static_cast<std::uint64_t>(count);
    char buf[32];
    char* p = buf;
    if (count < 0) *p++ = '-';
    p = std::to_chars(p, buf + sizeof buf, magnitude / 1'000'000).ptr;
    *p++ = '.';
    std::uint64_t fraction = magnitude % 1'000'000;
    // A whole-second count such as -2'000'000 writes "-2.0", and zero writes "0.0".
    if (fraction == 0) {
        *p++ = '0';
    } else {
        int digits = 6;
        // Trailing zeros are dropped: 500'000 becomes 5 with one digit, so 1'500'000 writes "1.5"
        // and 250 writes "0.00025".
        while (fraction % 10 == 0) {
            fraction /= 10;
            --digits;
        }
        // Digits are filled from the right in place, then the pointer is moved past them.
        for (int k = digits - 1; k >= 0; --k) {
            p[k] = static_cast<char>('0' + fraction % 10);
            fraction /= 10;
        }
        p += digits;
    }
    out.append(buf, p);
}

}  // namespace ov_core
