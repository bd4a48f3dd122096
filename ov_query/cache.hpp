#pragma once
// Results of named queries for periods that lie wholly in the past, kept in memory until a
// write touches a bucket they read within their period. Safe to use from several threads.
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "ov_query/query.hpp"

namespace ov_query {

class ResultCache {
  public:
    explicit ResultCache(std::size_t max_bytes = 64 * 1024 * 1024) : max_bytes_(max_bytes) {}

    // The key of one period's result.
    static std::string key(std::string_view name, std::string_view text, const Period& period);

    std::optional<std::string> find(const std::string& key);

    // Marks the start of an evaluation of `period`: a write that meets the period before
    // store() spoils the result (the buckets it reads are not known yet).
    std::uint64_t begin(const Period& period);
    // Keeps the result unless it was spoiled or is larger than the whole cache; ends the ticket.
    void store(std::uint64_t ticket, const std::string& key, std::string json,
               std::vector<std::string> buckets);
    // Ends a ticket without a result.
    void abandon(std::uint64_t ticket);

    // A write to `bucket` over [start, end] (ends included).
    void invalidate(const std::string& bucket, ov_core::TimePoint start, ov_core::TimePoint end);
    // A change that may alter which buckets a query finds (a bucket made or deleted).
    void clear();

    std::size_t entries() const;
    std::size_t bytes() const;

  private:
    struct Entry {
        std::string json;
        Period period;
        std::vector<std::string> buckets;
        std::list<std::string>::iterator age;
    };
    struct Pending {
        Period period;
        bool spoiled = false;
    };
    void erase(std::unordered_map<std::string, Entry>::iterator it);

    mutable std::mutex mutex_;
    std::size_t max_bytes_;
    std::size_t bytes_ = 0;
    std::unordered_map<std::string, Entry> entries_;
    std::list<std::string> ages_;  // keys, oldest first
    std::map<std::uint64_t, Pending> pending_;
    std::uint64_t next_ticket_ = 1;
};

}  // namespace ov_query
