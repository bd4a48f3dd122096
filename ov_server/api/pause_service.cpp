/*
 * Keeps a pause of tracking consistent in three places: the PauseStore row that outlives restarts,
 * the in-memory current_ and last_ that admit() reads, and a growing span in the paused bucket.
 * Each change (status, pause, resume, tick) holds change_mutex_, reads the clock once, first ends
 * a timed pause that ran out, then writes through record(). state_mutex_ guards only the short
 * copies taken by admit() and the ticker. The thread from start_ticking() calls tick() every kTick
 * or at a timed pause's end; pause() wakes it early through changed_, and the destructor stops and
 * joins it. admit() clips each incoming event against the pause under way and the last pause that
 * ended.
 */
#include <algorithm>

#include "ov_core/log.hpp"
#include "ov_server/api/pause.hpp"
#include "ov_server/api/query.hpp"

namespace ov_server {

namespace {

using ov_core::Event;

ov_core::log::Logger& pause_service_log() {
    static ov_core::log::Logger& l = ov_core::log::get_logger("ov_server.pause");
    return l;
}

const ov_core::Json& paused_data() {
    static const ov_core::Json data = {{"status", "paused"}};
    return data;
}

// The event's start in microseconds since the epoch, the unit used by PauseRecord and Span.
Micros start_of(const Event& e) {
    return std::chrono::duration_cast<std::chrono::microseconds>(e.timestamp().time_since_epoch())
        .count();
}

// Events are stamped in whole milliseconds.
Micros whole_milliseconds(Micros t) {
    // Rounds toward negative infinity: 1,234,567 gives 1,234,000, and -1,500 gives -2,000 where t
    // - t % 1000 would give -1,000.
    return t - ((t % 1000) + 1000) % 1000;
}

}  // namespace

PauseService::PauseService(Storage& storage, PauseStore& store, std::string hostname,
                           QueryService* queries, Clock clock)
    : storage_(storage),
      store_(store),
      queries_(queries),
      clock_(std::move(clock)),
      hostname_(std::move(hostname)),
      bucket_id_("ov-paused_" + hostname_) {
    // With no kept pause, last_ is seeded from the newest span, so late writes about the previous
    // pause are still clipped after a restart.
    current_ = store_.get();
    if (!current_) {
        // The last span, for the late writes of watchers that kept data through it.
        if (storage_.bucket(bucket_id_)) {
            const auto latest = storage_.events(bucket_id_, 1);
            if (!latest.empty()) last_ = Span{latest.front().start, latest.front().end};
        }
        return;
    }
    pause_service_log().info("Tracking stays paused, as it was before the server stopped");
    try {
        // For a kept pause, tick() ends one that ran out at its own end, or grows one under way to
        // now. A storage failure is only logged, so construction still succeeds.
        tick();
    } catch (const StorageError& e) {
        pause_service_log().warning(std::string("Cannot record the pause of tracking: ") +
                                    e.what());
    }
}

PauseService::~PauseService() {
    {
        std::lock_guard lock(tick_mutex_);
        // stopping_ is set under tick_mutex_ so the ticker cannot miss the wake between checking
        // its predicate and waiting. The join happens before members are destroyed, because the
        // thread uses this.
        stopping_ = true;
    }
    tick_wake_.notify_all();
    if (ticker_.joinable()) ticker_.join();
}

Micros PauseService::now() const {
    return whole_milliseconds(clock_());
}

void PauseService::record(const PauseRecord& pause, Micros end, bool ended) {
    // create_bucket returns true only for a new bucket, and only then is the query cache cleared.
    const Bucket bucket{bucket_id_, kBucketType, "ov-server", hostname_, now(), now()};
    if (storage_.create_bucket(bucket) && queries_) queries_->note_buckets_changed();
    // One span per pause: a heartbeat from the pause's start folds into the span stored so far.
    const Event span(
        {},
        std::chrono::sys_time<std::chrono::microseconds>(std::chrono::microseconds(pause.since)),
        std::chrono::microseconds(std::max<Micros>(0, end - pause.since)), paused_data());
    // The duration is clamped at 0, so an end before since gives an empty span. For an ended
    // pause, the store is cleared only after its final end is written, and memory changes last.
    storage_.heartbeat(bucket_id_, span, 0);
    if (queries_) queries_->note_write(bucket_id_, pause.since, end);
    if (!ended) return;
    store_.set(std::nullopt);
    std::lock_guard lock(state_mutex_);
    // current_ and last_ change together under state_mutex_, so admit() switches from the running
    // pause to the ended span in one step.
    current_.reset();
    last_ = Span{pause.since, end};
}

std::optional<PauseRecord> PauseService::current() const {
    std::lock_guard lock(state_mutex_);
    // A copy is returned so callers such as end_if_over() can call record() afterwards, which
    // takes state_mutex_ itself.
    return current_;
}

void PauseService::end_if_over(Micros now) {
    const std::optional<PauseRecord> pause = current();
    // A timed pause ends at its until, not at now: with until 10:00 noticed at 10:00:07, the span
    // ends at 10:00.
    if (pause && pause->until && *pause->until <= now) {
        record(*pause, *pause->until, true);
        pause_service_log().info("The pause of tracking is over; tracking again");
    }
}

PauseStatus PauseService::status_at(Micros now) const {
    std::lock_guard lock(state_mutex_);
    if (!current_) return {false, 0, std::nullopt, now};
    return {true, current_->since, current_->until, now};
}

PauseStatus PauseService::status() {
    std::lock_guard change(change_mutex_);
    const Micros t = now();
    end_if_over(t);
    return status_at(t);
}

PauseStatus PauseService::pause(std::optional<std::chrono::microseconds> duration) {
    std::lock_guard change(change_mutex_);
    const Micros t = now();
    end_if_over(t);
    // For example, a pause since 09:00 renewed at 09:50 for 30 minutes keeps since 09:00 and ends
    // at 10:20. An expired pause was already ended above, so a new one starts at t.
    PauseRecord next{t};
    {
        std::lock_guard lock(state_mutex_);
        if (current_) next.since = current_->since;
    }
    if (duration) next.until = whole_milliseconds(t + duration->count());
    // The span first: a pause that is kept always has one.
    record(next, t, false);
    store_.set(next);
    {
        std::lock_guard lock(state_mutex_);
        current_ = next;
    }
    pause_service_log().info(duration ? "Tracking paused for " +
                                            std::to_string(duration->count() / 1000000) + " s"
                                      : std::string("Tracking paused until resumed"));
    {
        std::lock_guard lock(tick_mutex_);
        // Without changed_, the ticker could sleep up to kTick past a short pause's end before
        // recording it.
        changed_ = true;
    }
    tick_wake_.notify_all();
    return status_at(t);
}

PauseStatus PauseService::resume() {
    std::lock_guard change(change_mutex_);
    const Micros t = now();
    end_if_over(t);
    const std::optional<PauseRecord> pause = current();
    // Resuming while not paused is not an error; the status simply reports that tracking is not
    // paused.
    if (pause) {
        record(*pause, t, true);
        pause_service_log().info("Tracking resumed");
    }
    return status_at(t);
}

void PauseService::tick() {
    std::lock_guard change(change_mutex_);
    const Micros t = now();
    end_if_over(t);
    const std::optional<PauseRecord> pause = current();
    if (pause) record(*pause, t, false);
}

void PauseService::start_ticking() {
    ticker_ = std::thread([this] {
        std::unique_lock lock(tick_mutex_);
        while (!stopping_) {
            auto wake = std::chrono::system_clock::now() + kTick;
            {
                std::lock_guard state(state_mutex_);
                if (current_ && current_->until) {
                    const std::chrono::system_clock::time_point end{
                        std::chrono::microseconds(*current_->until)};
                    wake = std::min(wake, end);
                }
            }
            // The predicate guards against spurious wakeups; a timeout returns false and falls
            // through to tick().
            tick_wake_.wait_until(lock, wake, [this] { return stopping_ || changed_; });
            if (stopping_) return;
            // A new pause's end: the wait is taken again up to it.
            if (std::exchange(changed_, false)) continue;
            // tick() takes change_mutex_, and pause() takes tick_mutex_ while holding it, so
            // calling tick() here with tick_mutex_ held could deadlock.
            lock.unlock();
            try {
                tick();
            } catch (const std::exception& e) {
                // The database busy or full: the next tick tries again.
                pause_service_log().warning(std::string("Cannot record the pause of tracking: ") +
                                            e.what());
            }
            lock.lock();
        }
    });
}

std::optional<Event> PauseService::admit(std::string_view bucket_id, const Event& event) const {
    // The paused bucket's own spans are always admitted, or record() could never store them.
    if (bucket_id == bucket_id_) return event;
    const Micros t = now();
    std::optional<Span> pauses[2];
    {
        std::lock_guard lock(state_mutex_);
        if (current_) {
            // A timed pause that ran out counts as ended even before tick() notes it.
            pauses[0] =
                Span{current_->since,
                     current_->until && *current_->until <= t ? *current_->until : kNoUpperBound};
        }
        pauses[1] = last_;
    }
    Micros start = start_of(event);
    Micros end = start + std::max<Micros>(0, event.duration().count());
    for (const auto& p : pauses) {
        // A pause holds [start, end): an instant at its start is inside it.
        if (!p || start >= p->end || (start < p->start && end <= p->start)) continue;
        if (start < p->start) {
            end = p->start;  // the part before the pause
        } else {
            if (p->end == kNoUpperBound || end <= p->end) return std::nullopt;
            start = p->end;  // the part after it
        }
    }
    // An untouched event is returned as it came; only a clipped one is copied.
    if (start == start_of(event) && end == start + std::max<Micros>(0, event.duration().count()))
        return event;
    Event kept = event;
    kept.set_timestamp(std::chrono::sys_time<std::chrono::microseconds>(
        std::chrono::microseconds(whole_milliseconds(start))));
    // The duration is measured from the rounded start, so the event's end stays where clipping put
    // it.
    kept.set_duration(std::chrono::microseconds(end - whole_milliseconds(start)));
    return kept;
}

}  // namespace ov_server
