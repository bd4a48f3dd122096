/*
 * Keeps each bucket's info and events in a map ordered by id, so buckets() lists them in id order.
 * add_bucket must come before add for the same id, since add looks the bucket up with at() and
 * throws for an unknown one. read_events walks a bucket's events from the last added to the first,
 * hands a copy of each one that meets [start, end] to visit, and counts in `reads` each call that
 * found its bucket, which tests reset and compare.
 */
#pragma once
// An event store in memory for the query tests.
#include <map>
#include <string>
#include <vector>

#include "ov_query/source.hpp"

namespace ov_query_testing {

using ov_core::Event;
using ov_core::Json;

class MemorySource : public ov_query::EventSource {
  public:
    struct Stored {
        ov_query::BucketInfo info;
        std::vector<Event> events;
    };

    void add_bucket(const std::string& id, const std::string& type, const std::string& host) {
        // Adding an id that already exists replaces only its info and keeps the events already
        // added to it.
        buckets_[id].info = {id, type, host};
    }
    void add(const std::string& bucket, Event event) {
        buckets_.at(bucket).events.push_back(std::move(event));
    }

    std::vector<ov_query::BucketInfo> buckets() override {
        std::vector<ov_query::BucketInfo> out;
        for (const auto& [id, b] : buckets_) out.push_back(b.info);
        return out;
    }

    bool read_events(const std::string& bucket, ov_core::TimePoint start, ov_core::TimePoint end,
                     const std::function<void(Event&&)>& visit) override {
        const auto it = buckets_.find(bucket);
        if (it == buckets_.end()) return false;
        // Only reads of a bucket that exists are counted; an unknown id returns false before this.
        ++reads;
        // Newest first, as the server's store answers.
        for (auto e = it->second.events.rbegin(); e != it->second.events.rend(); ++e) {
            // Both bounds are inclusive: an event that ends exactly at start, or starts exactly at
            // end, is still passed on.
            if (ov_core::TimePoint{e->timestamp()} <= end && start <= e->end()) {
                // The stored event stays in place for later reads, so visit gets a copy it may
                // take over.
                Event copy = *e;
                visit(std::move(copy));
            }
        }
        return true;
    }

    int reads = 0;

  private:
    std::map<std::string, Stored> buckets_;
};

}  // namespace ov_query_testing
