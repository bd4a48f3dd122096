#pragma once
// Where a query's events come from. The evaluator knows no database: the server hands it an
// adapter over its store, tests a list in memory.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ov_core/isotime.hpp"
#include "ov_core/models.hpp"

namespace ov_query {

struct BucketInfo {
    std::string id;
    std::string type;
    std::string hostname;
};

class EventSource {
  public:
    virtual ~EventSource() = default;
    virtual std::vector<BucketInfo> buckets() = 0;
    // Calls `visit` for each event of the bucket whose period meets [start, end] (in any
    // order); false when there is no such bucket. `visit` may throw to stop the read.
    virtual bool read_events(const std::string& bucket, ov_core::TimePoint start,
                             ov_core::TimePoint end,
                             const std::function<void(ov_core::Event&&)>& visit) = 0;
};

}  // namespace ov_query
