#pragma once
// A pause of tracking on this computer, owned by the server so that it holds whichever program
// sends: while paused, writes to this computer's buckets are answered as done and not stored.
// The pause itself is recorded as a span in the bucket "ov-paused_<hostname>" (type "paused",
// data {"status": "paused"}), which grows while the pause lasts, so a timeline shows "paused"
// rather than a silent gap. It is kept in the database (PauseStore) and outlives a restart.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "ov_core/models.hpp"
#include "ov_server/store/pause_store.hpp"
#include "ov_server/store/storage.hpp"

namespace ov_server {

class QueryService;

struct PauseStatus {
    bool paused = false;
    Micros since = 0;
    std::optional<Micros> until{};  // none: until resumed
    Micros now = 0;                 // when the status was read
};

class PauseService {
  public:
    using Clock = std::function<Micros()>;
    // How often the span of a pause under way grows to the present.
    static constexpr std::chrono::seconds kTick{10};
    inline static const std::string kBucketType = "paused";

    // Takes up a pause kept from before: one that ran out meanwhile ends at its end, one under
    // way goes on (its span grows from where it was).
    PauseService(Storage& storage, PauseStore& store, std::string hostname,
                 QueryService* queries = nullptr, Clock clock = now_micros);
    ~PauseService();
    PauseService(const PauseService&) = delete;
    PauseService& operator=(const PauseService&) = delete;

    const std::string& bucket_id() const { return bucket_id_; }

    // The pause now; a timed pause that ran out is ended first.
    PauseStatus status();
    // Pauses for `duration`, or until resumed without one. A pause under way keeps its start
    // (and its span) and takes the new end.
    PauseStatus pause(std::optional<std::chrono::microseconds> duration);
    PauseStatus resume();
    // Grows the span of a pause under way to now and ends a timed one that ran out.
    void tick();
    // Calls tick() every kTick, and at a timed pause's end, on a thread of its own until the
    // service is destroyed.
    void start_ticking();

    // The part of an event written to `bucket_id` that may be stored: all of it, the part
    // before or after a pause, or none when it lies inside one. Reads only memory, so the event
    // loop may ask. The paused bucket's own events are always kept.
    std::optional<ov_core::Event> admit(std::string_view bucket_id,
                                        const ov_core::Event& event) const;

  private:
    struct Span {
        Micros start = 0;
        Micros end = 0;
    };
    Micros now() const;
    // Under change_mutex_: writes the span [since, end] and, when `ended`, forgets the pause.
    void record(const PauseRecord& pause, Micros end, bool ended);
    void end_if_over(Micros now);
    // The pause under way, if any.
    std::optional<PauseRecord> current() const;
    PauseStatus status_at(Micros now) const;

    Storage& storage_;
    PauseStore& store_;
    QueryService* queries_;
    Clock clock_;
    std::string hostname_;
    std::string bucket_id_;

    // Pause changes and span writes, one at a time.
    std::mutex change_mutex_;
    // What admit() reads.
    mutable std::mutex state_mutex_;
    std::optional<PauseRecord> current_;
    std::optional<Span> last_;  // the last pause that ended since the server started

    std::mutex tick_mutex_;
    std::condition_variable tick_wake_;
    bool stopping_ = false;
    bool changed_ = false;
    std::thread ticker_;
};

}  // namespace ov_server
