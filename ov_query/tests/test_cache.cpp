// The result cache: hits, invalidation by writes, spoiled evaluations, its size bound.
#include <gtest/gtest.h>

#include <chrono>

#include "ov_query/cache.hpp"

namespace test_cache {

using namespace std::chrono_literals;
using ov_query::Period;
using ov_query::ResultCache;

// A midnight as a sys_days time point; every period in these tests starts here.
const ov_core::TimePoint t0{std::chrono::sys_days{std::chrono::year{2026} / 3 / 2}};
const Period day{t0, t0 + 24h};

// Begins and stores with no write between them, so nothing spoils the result, and the size bound
// alone decides whether it is kept.
std::string stored(ResultCache& cache, const std::string& key, const Period& period,
                   std::vector<std::string> buckets, std::string json = "[1]") {
    const auto ticket = cache.begin(period);
    cache.store(ticket, key, json, std::move(buckets));
    return key;
}

TEST(QueryCache, KeysTellNameTextAndPeriodApart) {
    const auto k = ResultCache::key("n", "return 1", day);
    EXPECT_NE(k, ResultCache::key("m", "return 1", day));
    EXPECT_NE(k, ResultCache::key("n", "return 2", day));
    EXPECT_NE(k, ResultCache::key("n", "return 1", {t0, t0 + 23h}));
    // The name's length is part of the key, so no name/text split can collide.
    EXPECT_NE(ResultCache::key("ab", "c", day), ResultCache::key("a", "bc", day));
}

TEST(QueryCache, WritesDropOnlyTheResultsTheyTouch) {
    struct Case {
        const char* what;
        std::string bucket;
        ov_core::TimePoint from, to;
        bool dropped;
    };
    // The write range and the period [t0, t0 + 24h] are compared with inclusive ends: a write
    // ending exactly at t0 still drops the result, one ending 1 s before t0 does not.
    const Case cases[] = {
        {"inside the period, read bucket", "w", t0 + 1h, t0 + 1h + 5s, true},
        {"crossing the period end", "a", t0 + 23h, t0 + 25h, true},
        {"touching the period start", "w", t0 - 1h, t0, true},
        {"inside the period, bucket not read", "other", t0 + 1h, t0 + 2h, false},
        {"after the period", "w", t0 + 24h + 1s, t0 + 25h, false},
        {"before the period", "w", t0 - 2h, t0 - 1s, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ResultCache cache;
        // The bucket list names "w" twice and "a" once, so a repeated bucket must not upset
        // invalidation, and a write to any listed bucket counts.
        const auto key = stored(cache, ResultCache::key("n", "q", day), day, {"w", "a", "w"});
        ASSERT_EQ(cache.find(key), "[1]");
        cache.invalidate(c.bucket, c.from, c.to);
        // Each case starts from a fresh cache, so only that case's single write decides what is
        // left.
        EXPECT_EQ(cache.find(key).has_value(), !c.dropped);
    }
}

TEST(QueryCache, AWriteDuringEvaluationSpoilsTheResult) {
    ResultCache cache;
    const auto key = ResultCache::key("n", "q", day);
    // The buckets an evaluation reads are known only at its end: any bucket counts.
    auto ticket = cache.begin(day);
    // A write that falls inside the period between begin and store spoils the result, even though
    // its bucket is not among those the store reports.
    cache.invalidate("any", t0 + 2h, t0 + 2h);
    cache.store(ticket, key, "[1]", {"w"});
    EXPECT_FALSE(cache.find(key));

    ticket = cache.begin(day);
    // A write outside the period leaves the ticket good, so this store is kept.
    cache.invalidate("any", t0 + 25h, t0 + 26h);  // outside the period
    cache.store(ticket, key, "[2]", {"w"});
    EXPECT_EQ(cache.find(key), "[2]");

    ticket = cache.begin(day);
    // clear() also spoils a ticket that was taken before it.
    cache.clear();
    cache.store(ticket, key, "[3]", {"w"});
    EXPECT_FALSE(cache.find(key));
}

TEST(QueryCache, OldestResultsMakeRoomWithinTheByteBound) {
    const std::string json(100, 'x');
    const auto k1 = ResultCache::key("n", "q1", day);
    // Room for two entries if an entry counts as its text plus its key, with 10 bytes to spare;
    // all three keys have the same length, so the third store must evict one.
    ResultCache cache(2 * (json.size() + k1.size()) + 10);
    stored(cache, k1, day, {"w"}, json);
    const auto k2 = stored(cache, ResultCache::key("n", "q2", day), day, {"w"}, json);
    EXPECT_EQ(cache.entries(), 2u);
    const auto k3 = stored(cache, ResultCache::key("n", "q3", day), day, {"w"}, json);
    EXPECT_EQ(cache.entries(), 2u);
    // k1 was stored first, so it is the one evicted.
    EXPECT_FALSE(cache.find(k1));
    EXPECT_TRUE(cache.find(k2));
    EXPECT_TRUE(cache.find(k3));
    EXPECT_LE(cache.bytes(), 2 * (json.size() + k1.size()) + 10);
    // A result larger than the whole cache is not kept and evicts nothing.
    stored(cache, ResultCache::key("n", "big", day), day, {"w"}, std::string(1000, 'y'));
    EXPECT_EQ(cache.entries(), 2u);
}

}  // namespace test_cache
