#pragma once
// Running a query: parse once, evaluate once per period, one JSON text per period.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ov_core/isotime.hpp"
#include "ov_core/models.hpp"
#include "ov_query/errors.hpp"
#include "ov_query/parser.hpp"
#include "ov_query/source.hpp"

namespace ov_query {

struct Limits {
    std::size_t max_text_bytes = 64 * 1024;
    std::uint64_t max_events = 10'000'000;  // events made per query, over all its periods
    // What the events, lists and answer text of one query may take at once, estimated as they
    // are made.
    std::size_t max_memory_bytes = std::size_t{256} << 20;
    std::chrono::milliseconds timeout{30'000};
    int max_depth = 64;  // nesting of brackets in the text
};

struct Period {
    ov_core::TimePoint start;
    ov_core::TimePoint end;
};

// "start/end", both ISO 8601 with a UTC offset, start not after end. Throws QueryError
// (Period).
Period parse_period(std::string_view text);

// What one period gave: its JSON text and the buckets it read (for cache invalidation).
struct PeriodResult {
    std::string json;
    std::vector<std::string> buckets;
};

// A value defined for every program by whoever runs it (the server's building blocks):
// `name = expression`, where the expression may read earlier definitions.
struct Definition {
    std::string name;
    std::string expression;
};
using Prelude = std::vector<Definition>;

class Query {
  public:
    // Parses and checks names, functions and their argument counts. Throws QueryError. A name
    // the program reads before assigning it is taken from `prelude`, with the definitions it
    // needs; the others are left out, so an unused one costs nothing.
    Query(std::string_view text, const Limits& limits, const Prelude& prelude = {});

    // Evaluates the program for one period. `budget` is shared by the periods of one request.
    class Budget;
    PeriodResult run(const Period& period, EventSource& source, Budget& budget) const;

    const Limits& limits() const { return limits_; }
    // The definitions taken from the prelude, as "name = expression" lines: what the result
    // depends on besides the text.
    const std::string& definitions_used() const { return definitions_used_; }

  private:
    void take_definitions(const Prelude& prelude, int max_depth);

    Limits limits_;
    Program program_;
    std::string definitions_used_;
};

// The time, event and memory allowance of one request, started at construction. While a
// period is evaluated it is the thread's meter: the events made charge it as they are made, and
// the transforms' loops tick it.
class Query::Budget : public ov_core::Meter {
  public:
    explicit Budget(const Limits& limits);
    // Throws QueryError (Timeout) once the time is up.
    void check_time();
    // Cheap enough to call per event: looks at the clock every so many calls.
    void tick() override {
        if (++ticks_ % 1024 == 0) check_time();
    }
    // Counts `n` more events made; throws QueryError (Limit) beyond the allowance.
    void add_events(std::uint64_t n);
    std::uint64_t events() const { return events_; }

    // Throws QueryError (Limit) when the memory held would pass the allowance.
    void charge(std::size_t bytes) override;
    void release(std::size_t bytes) noexcept override;
    // The estimated memory held now, and the most held at once.
    std::size_t bytes() const { return bytes_; }
    std::size_t peak_bytes() const { return peak_bytes_; }

  private:
    std::chrono::steady_clock::time_point deadline_;
    std::chrono::milliseconds timeout_;
    std::uint64_t max_events_;
    std::uint64_t events_ = 0;
    std::uint64_t ticks_ = 0;
    std::size_t max_bytes_;
    std::size_t bytes_ = 0;
    std::size_t peak_bytes_ = 0;
};

// Convenience for callers without a cache: the JSON list of every period's result.
std::string run_query(std::string_view text, const std::vector<Period>& periods,
                      EventSource& source, const Limits& limits = {});

}  // namespace ov_query
