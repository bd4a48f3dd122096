#pragma once
// The event record: one observation (a window, an away span), a heartbeat, or an event read
// back from the server. Its JSON form is the wire format towards the server and the body of
// every queued heartbeat.
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "ov_core/isotime.hpp"
#include "ov_core/json.hpp"

namespace ov_core {

// A value of the wrong kind (an unknown event member, a duration that is no number, ...).
class TypeError : public std::invalid_argument {
  public:
    using std::invalid_argument::invalid_argument;
};

// No value, a whole number, or a text.
using EventId = std::variant<std::monostate, std::int64_t, std::string>;
using Duration = std::chrono::microseconds;
// Held in UTC, whole milliseconds.
using Timestamp = std::chrono::sys_time<std::chrono::milliseconds>;

// What a timestamp may be given as: a UTC point in time, a zone-less clock reading (taken as
// UTC with a warning), a parsed date-time with or without offset, or an ISO 8601 text (read as
// UTC when it has no offset).
class TimestampArg {
  public:
    template <class D>
    TimestampArg(std::chrono::sys_time<D> t)  // NOLINT: implicit on purpose
        : value_(DateTime::utc(std::chrono::floor<Microseconds>(t))) {}
    template <class D>
    TimestampArg(std::chrono::local_time<D> t)  // NOLINT
        : value_(DateTime{TimePoint{std::chrono::floor<Microseconds>(t.time_since_epoch())},
                          std::nullopt}) {}
    TimestampArg(DateTime t) : value_(t) {}                        // NOLINT
    TimestampArg(std::string text) : value_(std::move(text)) {}    // NOLINT
    TimestampArg(const char* text) : value_(std::string(text)) {}  // NOLINT

    // The normalised UTC timestamp (logs the zone-less warning where it applies).
    Timestamp normalise() const;

  private:
    std::variant<DateTime, std::string> value_;
};

// The longest duration either way, in seconds: about 291,000 years, what whole microseconds in
// 64 bits hold with room for a timestamp.
inline constexpr double kMaxDurationSeconds = 9.2e12;

// What a duration may be given as: a span, or a number of seconds (rounded to the nearest
// microsecond, ties to even). Beyond kMaxDurationSeconds either way fails with
// std::out_of_range, whatever the form.
class DurationArg {
  public:
    template <class Rep, class Period>
    DurationArg(std::chrono::duration<Rep, Period> d) : value_(checked_span(d)) {}  // NOLINT
    DurationArg(double seconds);                                                    // NOLINT
    template <std::integral I>
    DurationArg(I seconds) : value_(whole_seconds(seconds)) {}  // NOLINT
    // A JSON number of seconds; any other kind fails with TypeError.
    static DurationArg from_json(const Json& value);

    Duration value() const { return value_; }

  private:
    [[noreturn]] static void out_of_range(const std::string& seconds_text);

    template <class Rep, class Period>
    static Duration checked_span(std::chrono::duration<Rep, Period> d) {
        // Only a coarser unit or a floating count can miss the range of whole microseconds.
        if constexpr (std::is_floating_point_v<Rep> || std::ratio_greater_v<Period, std::micro>) {
            const double seconds = std::chrono::duration<double>(d).count();
            if (!(seconds >= -kMaxDurationSeconds && seconds <= kMaxDurationSeconds)) {
                out_of_range(format_float(seconds));
            }
        }
        return std::chrono::duration_cast<Duration>(d);
    }
    template <std::integral I>
    static Duration whole_seconds(I seconds) {
        constexpr auto kMax = static_cast<std::int64_t>(kMaxDurationSeconds);
        if (std::cmp_greater(seconds, kMax) || std::cmp_less(seconds, -kMax)) {
            out_of_range(std::to_string(seconds));
        }
        return std::chrono::seconds(static_cast<std::int64_t>(seconds));
    }

    Duration value_;
};

// The duration in seconds, as the JSON form writes it: the double nearest the exact value.
double far_duration_seconds(Duration d);
inline double duration_seconds(Duration d) {
    // Up to 2^53 the count is exact as a double, so the division is the only rounding.
    constexpr std::int64_t kExactCount = std::int64_t{1} << 53;
    if (d.count() > -kExactCount && d.count() < kExactCount) {
        return static_cast<double>(d.count()) / 1e6;
    }
    return far_duration_seconds(d);
}

// Beyond 2^33 seconds (about 272 years) the JSON form's double of seconds steps by more than a
// microsecond. Such a duration is held as what its text reads back as, so that an event's text
// always reads back as the same event; any shorter one is returned as it is.
Duration as_written(Duration d);

// The memory a bounded piece of work (a query) makes, estimated as it is made: while a meter is
// set on a thread, each event made there charges its estimated size and gives it back when it
// goes, and long loops over events report their progress, so that the work can be stopped part
// way (charge() and tick() may throw). Events made under a meter must go before it does.
class Meter {
  public:
    virtual ~Meter() = default;
    virtual void charge(std::size_t bytes) = 0;
    virtual void release(std::size_t bytes) noexcept = 0;
    virtual void tick() = 0;

    static Meter* current() noexcept { return current_; }
    // One more step of a loop over events: lets the work's owner stop it.
    static void step() {
        if (current_) current_->tick();
    }

  private:
    friend class MeterScope;
    static inline thread_local Meter* current_ = nullptr;
};

// Sets `meter` on this thread for the scope's life.
class MeterScope {
  public:
    explicit MeterScope(Meter& meter) : previous_(Meter::current_) { Meter::current_ = &meter; }
    ~MeterScope() { Meter::current_ = previous_; }
    MeterScope(const MeterScope&) = delete;
    MeterScope& operator=(const MeterScope&) = delete;

  private:
    Meter* previous_;
};

// The estimated heap size of a JSON value's contents (its own 16 bytes not included).
std::size_t json_heap_bytes(const Json& value);

// An event is small and fixed in size: its data lives in a block of its own that copies of the
// event share until one of them changes it (copy on write), and that readers may share on
// purpose (share_data_of) when many events carry the same data, as a month of window events
// does. A text id lives on the heap; a number id in place.
class Event {
  public:
    // Without a timestamp the event is stamped now, with a warning.
    explicit Event(EventId id = {}, std::optional<TimestampArg> timestamp = std::nullopt,
                   DurationArg duration = Duration{0}, Json data = Json::object());

    // From a JSON object with the members "id", "timestamp", "duration", "data" (each
    // optional). Any other member fails with TypeError.
    static Event from_json(const Json& object);

    Event(const Event& other);
    Event(Event&& other) noexcept;
    Event& operator=(const Event& other);
    Event& operator=(Event&& other) noexcept;
    ~Event();

    EventId id() const;
    void set_id(EventId id);
    bool has_id() const { return id_kind_ != IdKind::None; }

    Timestamp timestamp() const { return timestamp_; }
    void set_timestamp(const TimestampArg& timestamp) { timestamp_ = timestamp.normalise(); }

    Duration duration() const { return duration_; }
    void set_duration(DurationArg duration) { duration_ = as_written(duration.value()); }

    // The data object; always an object (null is stored as an empty one). Transforms change it
    // in place through the non-const form, which first takes a copy of its own when the data
    // is shared, so that no other event sees the change.
    const Json& data() const { return data_->value; }
    Json& data();
    void set_data(Json data);
    // Holds the same data as `other` from now on, without a copy.
    void share_data_of(const Event& other) { data_ = other.data_; }
    bool shares_data_with(const Event& other) const { return data_ == other.data_; }

    // timestamp + duration, held at the ends of the representable range rather than
    // overflowing.
    TimePoint end() const;

    Json to_json_dict() const;
    std::string to_json_str() const;

    // Same instant, same duration, equal data (key order ignored); the id is not compared.
    friend bool operator==(const Event& a, const Event& b);
    // By timestamp only: events with the same timestamp are neither less nor greater.
    friend bool operator<(const Event& a, const Event& b) { return a.timestamp_ < b.timestamp_; }

  private:
    // A data object with what it charged to the thread's meter.
    struct Data {
        explicit Data(Json data, bool metered = true);
        Data(const Data& other);
        Data& operator=(const Data&) = delete;
        ~Data();
        Json value;
        std::size_t charged = 0;
    };
    enum class IdKind : std::uint8_t { None, Number, Text };

    static const std::shared_ptr<Data>& empty_data();
    std::size_t own_bytes() const;
    void charge();
    void release() noexcept;
    void clear_id() noexcept;
    // Takes over the id of `other`, which is left without one; this event must have none.
    void take_id(Event& other) noexcept;

    Timestamp timestamp_{};
    Duration duration_{0};
    union {
        std::int64_t id_number_;
        std::string* id_text_;
    };
    std::shared_ptr<Data> data_;
    IdKind id_kind_ = IdKind::None;
    // Whether this object charged the thread's meter for itself.
    bool charged_ = false;
};

// The JSON text of an event timestamp: UTC with "+00:00", six fraction digits only when the
// milliseconds are not zero.
std::string format_timestamp(Timestamp timestamp);

// t + d, held at TimePoint::min() or max() where the sum would leave the representable range.
TimePoint saturating_add(TimePoint t, Duration d);

}  // namespace ov_core
