#pragma once
// POST /api/0/query/: runs query-language programs over the store, with the result cache of
// named queries. The language itself lives in ov_query and knows nothing of the store.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ov_core/json.hpp"
#include "ov_query/cache.hpp"
#include "ov_query/query.hpp"
#include "ov_server/api/api.hpp"
#include "ov_server/store/storage.hpp"

namespace ov_server {

struct QuerySettings {
    ov_query::Limits limits;
    std::size_t cache_max_bytes = 64 * 1024 * 1024;
};

class SettingsStore;

class QueryService {
  public:
    // `hostname`: this computer's, the one queries are about unless they name another. The
    // user's settings (categories, ...) come from `user_settings`, or their defaults without.
    QueryService(Storage& storage, QuerySettings settings, std::string hostname = "",
                 SettingsStore* user_settings = nullptr)
        : storage_(storage),
          settings_(settings),
          hostname_(std::move(hostname)),
          settings_store_(user_settings),
          cache_(settings.cache_max_bytes) {}

    // Never throws for a bad query: 400 with the message, 503 when the time limit stopped it.
    ApiResponse handle(const ApiRequest& request);

    // Runs `program` over each of `periods` with the building blocks of `host` (a computer's
    // name, "all", or none for this computer) and the user's settings: the result of each
    // period, as JSON. Throws std::invalid_argument for a computer without data, QueryError for
    // a program that fails.
    std::vector<ov_core::Json> run(const std::string& program,
                                   const std::vector<ov_query::Period>& periods,
                                   const std::optional<std::string>& host);

    // What the API writes, so that cached results it touches are dropped.
    void note_write(std::string_view bucket, Micros start, Micros end);
    // A bucket made, deleted or imported: a query may now find other buckets.
    void note_buckets_changed() { cache_.clear(); }

    const ov_query::ResultCache& cache() const { return cache_; }

  private:
    // The definitions of `host` (none: this computer) for a query over `buckets`.
    ov_query::Prelude prelude(const std::vector<Bucket>& buckets,
                              const std::optional<std::string>& host) const;

    Storage& storage_;
    QuerySettings settings_;
    std::string hostname_;
    SettingsStore* settings_store_;
    ov_query::ResultCache cache_;
};

}  // namespace ov_server
