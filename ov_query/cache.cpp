/*
 * Keeps finished query results as JSON text under keys made by key(), with a byte total that never
 * exceeds max_bytes_. An evaluation takes a ticket from begin() before reading and hands it to
 * store() or abandon() afterwards, so that a write landing meanwhile (invalidate or clear marks
 * the ticket spoiled) keeps a stale result out. Eviction goes by store order through ages_, since
 * find() does not move a key. One mutex guards every member.
 */
#include "ov_query/cache.hpp"

#include <algorithm>

namespace ov_query {

namespace {

// Closed ranges: a period ending at 10 meets a write that starts at 10.
bool meets(const Period& p, ov_core::TimePoint start, ov_core::TimePoint end) {
    return p.start <= end && start <= p.end;
}

}  // namespace

// The length prefix keeps names apart: name "a1" gives "2:a1…", while name "a" gives "1:a…", so
// digits of the name never blend into the period.
std::string ResultCache::key(std::string_view name, std::string_view text, const Period& period) {
    std::string out;
    out.reserve(name.size() + text.size() + 48);
    out += std::to_string(name.size());
    out += ':';
    out += name;
    out += std::to_string(period.start.time_since_epoch().count());
    out += '/';
    out += std::to_string(period.end.time_since_epoch().count());
    out += ':';
    out += text;
    return out;
}

std::optional<std::string> ResultCache::find(const std::string& key) {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    return it->second.json;
}

std::uint64_t ResultCache::begin(const Period& period) {
    std::lock_guard lock(mutex_);
    const std::uint64_t ticket = next_ticket_++;
    pending_.emplace(ticket, Pending{period});
    return ticket;
}

void ResultCache::abandon(std::uint64_t ticket) {
    std::lock_guard lock(mutex_);
    pending_.erase(ticket);
}

void ResultCache::store(std::uint64_t ticket, const std::string& key, std::string json,
                        std::vector<std::string> buckets) {
    std::lock_guard lock(mutex_);
    const auto p = pending_.find(ticket);
    if (p == pending_.end()) return;
    // Copied out before the erase, which invalidates p.
    const Pending pending = p->second;
    pending_.erase(p);
    const std::size_t size = json.size() + key.size();
    if (pending.spoiled || size > max_bytes_) return;
    // An old entry under the same key goes first so its bytes are not counted twice; then the
    // oldest entries are dropped until the new one fits.
    if (const auto old = entries_.find(key); old != entries_.end()) erase(old);
    while (bytes_ + size > max_bytes_ && !ages_.empty()) erase(entries_.find(ages_.front()));
    // Sorted and deduplicated so invalidate() can binary_search them.
    std::sort(buckets.begin(), buckets.end());
    buckets.erase(std::unique(buckets.begin(), buckets.end()), buckets.end());
    // The entry keeps the iterator to its own node, which stays valid as other nodes go, so
    // erase() removes it without a search.
    ages_.push_back(key);
    entries_.emplace(
        key, Entry{std::move(json), pending.period, std::move(buckets), std::prev(ages_.end())});
    bytes_ += size;
}

void ResultCache::invalidate(const std::string& bucket, ov_core::TimePoint start,
                             ov_core::TimePoint end) {
    std::lock_guard lock(mutex_);
    for (auto& [ticket, pending] : pending_) {
        // Spoiled on the period alone, because the buckets a pending evaluation reads are not
        // known yet.
        if (meets(pending.period, start, end)) pending.spoiled = true;
    }
    for (auto it = entries_.begin(); it != entries_.end();) {
        const Entry& e = it->second;
        // Taken before erase(), which invalidates it.
        const auto next = std::next(it);
        if (meets(e.period, start, end) &&
            std::binary_search(e.buckets.begin(), e.buckets.end(), bucket)) {
            erase(it);
        }
        it = next;
    }
}

void ResultCache::clear() {
    std::lock_guard lock(mutex_);
    // In-flight results would predate the change, so they are spoiled too.
    for (auto& [ticket, pending] : pending_) pending.spoiled = true;
    entries_.clear();
    ages_.clear();
    bytes_ = 0;
}

std::size_t ResultCache::entries() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

std::size_t ResultCache::bytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
}

void ResultCache::erase(std::unordered_map<std::string, Entry>::iterator it) {
    // The same json plus key size that store() added.
    bytes_ -= it->second.json.size() + it->first.size();
    ages_.erase(it->second.age);
    entries_.erase(it);
}

}  // namespace ov_query
