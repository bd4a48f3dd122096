#pragma once
// The definitions behind every figure the user sees, in one place: the user settings (their
// defaults and what a valid value is), the computers the data comes from, and the building
// blocks that queries read ("window", "active", "categories", ...), made from the buckets of
// the chosen computer(s) and the settings. The dashboard and ov-cli compose these; they define
// none of their own.
#include <optional>
#include <string>
#include <vector>

#include "ov_core/json.hpp"
#include "ov_query/query.hpp"
#include "ov_server/store/storage.hpp"

namespace ov_server::definitions {

using ov_core::Json;

// Window events are the window watcher's heartbeats folded at its pulse time (its poll time
// of 1 s plus 1 s): a gap up to this long between two of them is its sampling, not absence,
// and belongs to the neighbour (flood).
inline constexpr double kWindowPulse = 2.0;

// The name that asks for every computer at once.
inline constexpr std::string_view kAllComputers = "all";

// --- Settings ---

// Every described setting with its default, the starter categories among them.
const Json& setting_defaults();

// What is wrong with `value` as the setting `key`, or none. Keys that are not described take
// any value (other clients keep their own settings here).
std::optional<std::string> setting_problem(const std::string& key, const Json& value);

// A stored setting as clients are given it: a described key's stored value when it is valid,
// else its default; a category list keeps its broken rules, each marked with a "problem"
// member, so that the Categories view can show and mend them while queries skip them; a list of
// exclusion rules keeps the rules that still work, a list of goals the goals that still pass. A
// value that no longer passes is logged once.
Json setting_for_clients(const std::string& key, const Json& stored);

// The rules categorize() takes, from a category list as stored: the rules with a pattern,
// broken ones left out.
Json category_rules(const Json& categories);

// --- Computers ---

struct Computer {
    std::string name;  // the host name, or "host (device)" where two devices share it
    std::string hostname;
    std::string device_id;                   // empty: this server's own
    std::optional<std::string> window, afk;  // the first bucket of each kind, by id
    std::vector<std::string> web;            // every web.* bucket
    std::optional<std::string> manual;       // the user's own entries (type "manual")
    std::vector<std::string> buckets;        // every bucket, by id
};

// The computers with data, in name order. Buckets without a device are this server's own.
std::vector<Computer> computers(const std::vector<Bucket>& buckets);

// "This computer": the server's own, when it has data; else the only computer there is; else
// all of them.
std::string default_computer(const std::vector<Computer>& all, const std::string& own_hostname);

// --- Building blocks ---

// The definitions of the building blocks for `host` (a computer's name, or "all"), given
// the buckets and the user's settings as clients are given them. Throws std::invalid_argument
// naming the computers there are when `host` is none of them.
ov_query::Prelude building_blocks(const std::vector<Bucket>& buckets, const std::string& host,
                                  const std::string& own_hostname, const Json& settings);

}  // namespace ov_server::definitions
