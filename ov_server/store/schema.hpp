#pragma once
// The store's schema in one place: what marks a file as ours, the tables of each version and the
// steps from one version to the next, the settings table included.
#include <filesystem>

#include "connection.hpp"

namespace ov_server::schema {

enum class Found { Nothing, Ours, Unstamped };

// What lies at `path`, read without writing anything: no lock taken, no journal replayed, no
// mode or journal mode changed. StorageRefused for anything not ours, or damaged.
Found examine(const std::filesystem::path& path);

// Through the writer: makes a new database (stamped, then in WAL mode) or brings one that
// examine() found up to date.
void prepare(StoreConnection& writer, Found found, const std::filesystem::path& path);

}  // namespace ov_server::schema
