/*
 * Routes each request under /api/0/ to a handler and turns thrown errors into HTTP responses. A
 * static table, built once from the route groups in a fixed order, holds each route's method, path
 * and the path cut into segments. dispatch finds the first entry whose segments fit the request
 * path, then searches every entry with that same path text for the request's method, answering 405
 * with an Allow header if none has it. handle wraps dispatch, maps storage and bucket exceptions
 * to status codes, and lets StorageWouldWait pass through. A small mutex-guarded pool lets
 * response bodies be reused through buffer and recycle.
 */
#include "ov_server/api/api.hpp"

#include "ov_core/log.hpp"
#include "routes.hpp"

namespace ov_server {

namespace {

using routes::PathArgs;

ov_core::log::Logger& api_log() {
    static ov_core::log::Logger& l = ov_core::log::get_logger("ov_server.api");
    return l;
}

bool is_continuation(unsigned char c) {
    // UTF-8 continuation bytes have the form 10xxxxxx; for example 0xA9 & 0xC0 gives 0x80, while
    // 0xC3 & 0xC0 gives 0xC0.
    return (c & 0xC0) == 0x80;
}

// A route's path after "/api/0/", cut at its slashes; a final slash names no segment.
std::vector<std::string_view> pattern_segments(std::string_view path) {
    // Assumes the path starts with "/api/0/": "/api/0/buckets/{bucket_id}" gives {"buckets",
    // "{bucket_id}"}, and "/api/0/buckets/" gives {"buckets"}.
    path.remove_prefix(std::string_view("/api/0/").size());
    if (path.ends_with('/')) path.remove_suffix(1);
    std::vector<std::string_view> out;
    while (true) {
        const auto slash = path.find('/');
        out.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos) return out;
        path.remove_prefix(slash + 1);
    }
}

// Whether a request's path fits a route's segments; "{name}" takes any segment but an empty one.
bool match(const std::vector<std::string_view>& pattern, const std::vector<std::string>& path,
           PathArgs& args) {
    if (pattern.size() != path.size()) return false;
    // dispatch reuses one args across its attempts, so values left by an earlier partial match are
    // dropped here.
    args.clear();
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i].starts_with('{')) {
            if (path[i].empty()) return false;
            args.push_back(path[i]);
        } else if (pattern[i] != path[i]) {
            return false;
        }
    }
    return true;
}

// Every route, in the order of matching.
const routes::Table& table() {
    // Built once, on first use; dispatch takes the first entry that fits, so a literal route must
    // be added before a "{name}" route of the same shape for the literal one to win.
    static const routes::Table t = [] {
        routes::Table t;
        routes::add_info(t);
        routes::add_computers(t);
        routes::add_buckets(t);
        routes::add_events(t);
        routes::add_export(t);
        routes::add_query(t);
        routes::add_sync(t);
        routes::add_settings(t);
        routes::add_pause(t);
        routes::add_forget(t);
        routes::add_manual(t);
        routes::add_goals(t);
        return t;
    }();
    return t;
}

}  // namespace

void routes::Table::add(std::string_view method, std::string_view path, Handle handle) {
    entries_.push_back({{method, path}, pattern_segments(path), handle});
}

std::optional<std::string> ApiRequest::param(const std::string& name) const {
    const auto it = params.find(name);
    if (it == params.end()) return std::nullopt;
    return it->second;
}

std::optional<std::string> bucket_id_problem(std::string_view id) {
    std::size_t characters = 0;
    // Decodes UTF-8 by hand so that the length limit counts code points rather than bytes.
    for (std::size_t i = 0; i < id.size();) {
        const auto lead = static_cast<unsigned char>(id[i]);
        std::size_t length;
        char32_t cp;
        if (lead < 0x80) {
            length = 1;
            cp = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2;
            cp = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            cp = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            cp = lead & 0x07;
        } else {
            return "not valid UTF-8";
        }
        if (i + length > id.size()) return "not valid UTF-8";
        for (std::size_t k = 1; k < length; ++k) {
            const auto c = static_cast<unsigned char>(id[i + k]);
            if (!is_continuation(c)) return "not valid UTF-8";
            cp = (cp << 6) | (c & 0x3F);
        }
        // kMinimum is indexed by sequence length and rejects overlong forms: C0 80 decodes to 0,
        // which is below 0x80. Values above 0x10FFFF and UTF-16 surrogates are rejected as well.
        static constexpr char32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kMinimum[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return "not valid UTF-8";
        }
        // Rejects the C0 controls below 0x20, DEL, and the C1 range 0x80–0x9F.
        if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) return "control characters are not allowed";
        i += length;
        ++characters;
    }
    if (characters == 0) return "it is empty";
    // Counts characters, not bytes: 255 three-byte characters, or 765 bytes, still pass.
    if (characters > 255) return "longer than 255 characters";
    return std::nullopt;
}

// Returns a pooled string that is emptied but keeps its capacity, or a fresh empty string when the
// pool is empty.
std::string Api::buffer() const {
    std::string out;
    std::lock_guard lock(buffers_mutex_);
    if (!buffers_.empty()) {
        out = std::move(buffers_.back());
        buffers_.pop_back();
        out.clear();
    }
    return out;
}

void Api::recycle(std::string&& body) const {
    // Short bodies are cheap to allocate; the kept ones are bounded in number and size.
    static constexpr std::size_t kSmallest = 64 * 1024;
    static constexpr std::size_t kLargest = 32 * 1024 * 1024;
    static constexpr std::size_t kKept = 4;
    // Only capacities from 64 KiB to 32 MiB are pooled; any other body is left with the caller.
    if (body.capacity() < kSmallest || body.capacity() > kLargest) return;
    // kept is declared before the lock, so it is destroyed after the lock is released. A body
    // turned away because the pool is full is therefore freed outside the mutex.
    std::string kept = std::move(body);
    std::lock_guard lock(buffers_mutex_);
    if (buffers_.size() < kKept) buffers_.push_back(std::move(kept));
}

ApiResponse Api::handle(const ApiRequest& request) const {
    try {
        return dispatch(request);
    } catch (const StorageWouldWait&) {
        // The caller makes the request again where it may wait.
        throw;
    } catch (const routes::HttpError& e) {
        return error_response(e.status, e.what());
    } catch (const BucketNotFound& e) {
        return error_response(404, e.what());
    } catch (const BucketReadOnly& e) {
        return error_response(403, e.what());
    } catch (const BucketExists& e) {
        return error_response(409, e.what());
    } catch (const StorageBusy& e) {
        // Another program holds the database for now: the client is to come back, not to
        // give up.
        ApiResponse answer = error_response(503, e.what());
        answer.headers.emplace_back("Retry-After", "1");
        return answer;
    } catch (const std::exception& e) {
        // Only the method and the first path segment are logged.
        api_log().exception("Request failed: " + request.method + " /api/0/" +
                            (request.path.empty() ? "" : request.path.front()));
        return error_response(500, std::string("Internal error: ") + e.what());
    }
}

std::vector<Route> Api::routes() {
    std::vector<Route> out;
    for (const routes::Entry& e : table().entries()) out.push_back(e.route);
    return out;
}

SettingsStore& Api::settings_store() const {
    // A server built without a settings store answers settings routes with 501.
    if (!settings_) throw routes::HttpError(501, "Settings are not kept by this server");
    return *settings_;
}

ApiResponse Api::dispatch(const ApiRequest& r) const {
    routes::PathArgs args;
    const routes::Entry* found = nullptr;
    for (const routes::Entry& e : table().entries()) {
        if (match(e.segments, r.path, args)) {
            found = &e;
            break;
        }
    }
    if (!found) {
        std::string joined;
        // Rebuilds the request path for the message, e.g. {"buckets", "x"} becomes "buckets/x".
        for (const auto& s : r.path) joined += (joined.empty() ? "" : "/") + s;
        return error_response(404, "Not found: /api/0/" + joined);
    }
    std::string allowed;
    for (const routes::Entry& e : table().entries()) {
        // Routes are grouped by their path text. A DELETE to buckets/x first fits the GET entry,
        // and this loop then finds the DELETE entry with the same path.
        if (e.route.path != found->route.path) continue;
        if (e.route.method == r.method) return e.handle(*this, r, args);
        // Lists the methods in table order, e.g. "GET, POST, DELETE".
        allowed += (allowed.empty() ? "" : ", ") + std::string(e.route.method);
    }
    ApiResponse answer = error_response(405, "Method " + r.method + " not allowed here");
    answer.headers.emplace_back("Allow", allowed);
    return answer;
}

}  // namespace ov_server
