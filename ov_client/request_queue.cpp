#include "ov_client/request_queue.hpp"

#include <utility>

#include "ov_client/client.hpp"
#include "ov_client/http.hpp"
#include "ov_core/dirs.hpp"
#include "ov_core/log.hpp"

namespace ov_client {

namespace {
ov_core::log::Logger& request_queue_log() {
    static auto& l = ov_core::log::get_logger("ov_client.client");
    return l;
}

// What add_request takes; an item read back from the store is held to the same rule.
void check_request(const std::string& endpoint, const ov_core::Json& data) {
    if (endpoint.find("/heartbeat") == std::string::npos) {
        throw AssertionError("Only heartbeats can be queued, not " + endpoint);
    }
    if (!data.is_object()) throw AssertionError("A queued request body must be a JSON object");
}

// The server's message in a refusal: its "message" text when it gave one, else the body.
std::string server_message(const std::string& body) {
    try {
        const auto json = ov_core::Json::parse(body);
        if (json.is_object() && json.contains("message") && json["message"].is_string()) {
            return json["message"].get<std::string>();
        }
        return ov_core::to_json_text(json);
    } catch (const ov_core::Json::parse_error&) {
        constexpr std::size_t kLimit = 200;
        return body.size() > kLimit ? body.substr(0, kLimit) + "..." : body;
    }
}

// A refusal that a retry will not change. 408 and 429 ask the client to come back later.
bool lasting_refusal(long status) {
    return status >= 400 && status < 500 && status != 408 && status != 429;
}
}  // namespace

QueuedRequest read_queued_item(const PersistQueue::Item& item) {
    // nlohmann's reader takes a NUL for the end of the text: "{}\0junk" would read as {}.
    if (item.data.find('\0') != std::string::npos)
        throw AssertionError("A queued request body holds a NUL byte");
    QueuedRequest request{item.endpoint, ov_core::Json::parse(item.data)};
    check_request(request.endpoint, request.data);
    return request;
}

void StopFlag::set() {
    {
        std::lock_guard lock(mutex_);
        set_ = true;
    }
    changed_.notify_all();
}

bool StopFlag::is_set() const {
    std::lock_guard lock(mutex_);
    return set_;
}

bool StopFlag::wait(std::chrono::duration<double> timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [this] { return set_; });
}

void StopFlag::announce_work() {
    {
        std::lock_guard lock(mutex_);
        work_ = true;
    }
    changed_.notify_all();
}

bool StopFlag::wait_for_work(std::chrono::duration<double> timeout) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [this] { return set_ || work_; });
    work_ = false;
    return set_;
}

namespace {
std::filesystem::path queued_file(const std::string& name, bool testing) {
    const auto dir = ov_core::dirs::get_data_dir("ov-client") / "queued";
    ov_core::dirs::ensure_path_exists(dir);
    return dir / (name + (testing ? "-testing" : "") + ".v" +
                  std::to_string(RequestQueue::VERSION) + ".persistqueue");
}
}  // namespace

std::filesystem::path RequestQueue::store_path(const std::string& lock_name, bool testing) {
    return queued_file(lock_file_name(lock_name), testing);
}

std::filesystem::path RequestQueue::legacy_store_path(const std::string& client_name,
                                                      bool testing) {
    return queued_file(client_name, testing);
}

RequestQueue::RequestQueue(OrvalisClient& client)
    : client_(client), store_([&] {
          auto path = store_path(client.lock_name(), client.testing());
          request_queue_log().debug("queue path '" + path.string() + "'");
          return path;
      }()) {
    // Before stores were named after the lock, all servers of one client name shared a store.
    // Its items most likely went to the configured server, so the client of that server sends
    // them, oldest first; the file itself is left in place with its dead letters.
    if (!client.uses_configured_server()) return;
    const auto legacy = legacy_store_path(client.client_name(), client.testing());
    if (!std::filesystem::exists(legacy)) return;
    legacy_ = std::make_unique<PersistQueue>(legacy);
}

RequestQueue::~RequestQueue() {
    stop();
    join();
}

void RequestQueue::start() {
    if (started_) throw std::logic_error("A request queue runs its thread only once");
    started_ = true;
    running_ = true;
    {
        std::lock_guard lock(handover_mutex_);
        taking_ = true;
    }
    thread_ = std::thread([this] {
        try {
            run();
        } catch (...) {
            // An error inside the thread ends it; the client can connect again after a
            // disconnect, with a new queue.
            request_queue_log().exception("Request queue thread ended by an error");
        }
        // From here add_request writes to the store itself; nothing handed over stays behind.
        {
            std::lock_guard lock(handover_mutex_);
            taking_ = false;
            try {
                for (const auto& [endpoint, text] : handed_over_) store_.put(endpoint, text);
            } catch (const StoreError&) {
                request_queue_log().exception(std::to_string(handed_over_.size()) +
                                              " queued requests could not be stored");
            }
            handed_over_.clear();
        }
        running_ = false;
    });
}

bool RequestQueue::is_alive() const {
    return running_;
}

void RequestQueue::join() {
    if (thread_.joinable()) thread_.join();
}

void RequestQueue::add_request(const std::string& endpoint, const ov_core::Json& data) {
    check_request(endpoint, data);
    std::string text = ov_core::to_json_text(data);
    {
        std::lock_guard lock(handover_mutex_);
        if (!taking_) {
            store_.put(endpoint, text);
            return;
        }
        handed_over_.emplace_back(endpoint, std::move(text));
    }
    stop_flag_.announce_work();
}

bool RequestQueue::store_handed_over() {
    // Only this thread stores handed-over requests while it runs, so their order holds. Each
    // stays in the list until it is in the store, so size() always counts it.
    while (true) {
        std::pair<std::string, std::string> item;
        {
            std::lock_guard lock(handover_mutex_);
            if (handed_over_.empty()) return true;
            item = handed_over_.front();
        }
        try {
            store_.put(item.first, item.second);
        } catch (const StoreError& e) {
            // The store is busy or failing: the rest waits, in order, for the next try.
            request_queue_log().warning(std::string("Cannot store queued requests yet: ") +
                                        e.what());
            return false;
        }
        std::lock_guard lock(handover_mutex_);
        handed_over_.pop_front();
    }
}

bool RequestQueue::wait_storing(double seconds) {
    using namespace std::chrono;
    const auto deadline =
        steady_clock::now() + duration_cast<nanoseconds>(duration<double>(seconds));
    while (true) {
        // Requests the store could not take yet are tried again within a second.
        const bool stored = store_handed_over();
        auto left = deadline - steady_clock::now();
        if (left <= decltype(left)::zero()) return should_stop();
        if (!stored) left = std::min<decltype(left)>(left, 1s);
        if (stop_flag_.wait_for_work(left)) return true;
    }
}

std::int64_t RequestQueue::size() {
    std::size_t handed_over = 0;
    {
        std::lock_guard lock(handover_mutex_);
        handed_over = handed_over_.size();
    }
    return store_.size() + static_cast<std::int64_t>(handed_over) + (legacy_ ? legacy_->size() : 0);
}

void RequestQueue::register_bucket(const std::string& bucket_id, const std::string& event_type) {
    std::lock_guard lock(buckets_mutex_);
    registered_buckets_.push_back({bucket_id, event_type});
}

bool RequestQueue::try_connect() {
    std::vector<Bucket> buckets;
    {
        std::lock_guard lock(buckets_mutex_);
        buckets = registered_buckets_;
    }
    try {
        for (const auto& bucket : buckets) client_.create_bucket(bucket.id, bucket.type);
    } catch (const RequestError&) {
        connected_ = false;
        announced_ = false;
        return false;
    }
    connected_ = true;
    // Once per connection: reconnecting after a refused item is no news.
    if (!announced_) {
        request_queue_log().info("Connection to ov-server established by " + client_.client_name());
        announced_ = true;
    }
    return true;
}

bool RequestQueue::take_next() {
    store_handed_over();
    if (legacy_ && (current_ = legacy_->get())) {
        if (current_store_ != legacy_.get()) {
            request_queue_log().info("Sending the requests queued in " + legacy_->path().string());
        }
        current_store_ = legacy_.get();
        return true;
    }
    current_ = store_.get();
    current_store_ = &store_;
    return current_.has_value();
}

void RequestQueue::dispatch_request() {
    if (!current_ && !take_next()) {
        // Woken by add_request; the time-out is only a safety net, not a poll of the store,
        // unless the store could not take a handed-over request yet: that is tried again soon.
        bool waiting;
        {
            std::lock_guard lock(handover_mutex_);
            waiting = !handed_over_.empty();
        }
        stop_flag_.wait_for_work(std::chrono::duration<double>(waiting ? 1.0 : kIdleWait));
        return;
    }
    ov_core::Json body;
    try {
        body = read_queued_item(*current_).data;
    } catch (const std::exception& e) {
        // Only a damaged store gives this; sending it can never succeed.
        set_aside(std::nullopt, std::string("unreadable in the store: ") + e.what());
        return;
    }
    const Outcome sent{current_store_, current_->id, 0};
    // The refusal that set the item before this one aside, while nothing else came between.
    const auto previous = std::exchange(last_set_aside_, std::nullopt);
    try {
        client_.post_unlogged(current_->endpoint, body);
    } catch (const HttpStatusError& e) {
        const long status = e.status();
        refusals_ = lasting_refusal(status) ? refusals_ + 1 : 0;
        const auto refusal = std::make_pair(current_->endpoint, status);
        // A run of items that a server refuses for one reason (a bad pulse time in the
        // endpoint, say) is set aside at the speed of the server's answers, not three
        // intervals per item: the first of them was refused three times already.
        const bool like_previous = refusals_ > 0 && previous == refusal;
        if (refusals_ >= kRefusalsBeforeSetAside || like_previous) {
            const std::string how = like_previous
                                        ? "refused like the request set aside before it, with "
                                        : "refused " + std::to_string(refusals_) + " times with ";
            set_aside(status, how + std::to_string(status) + " " + http::reason_phrase(status) +
                                  ", server message: " + server_message(e.body()));
            last_set_aside_ = refusal;
        } else {
            failed({sent.store, sent.id, status}, &e);
        }
        return;
    } catch (const RequestError&) {
        refusals_ = 0;
        announced_ = false;
        failed(sent, nullptr);
        return;
    }
    current_.reset();
    refusals_ = 0;
    reported_.reset();
    current_store_->ack(sent.id);
}

void RequestQueue::failed(const Outcome& outcome, const HttpStatusError* refusal) {
    connected_ = false;
    if (reported_ != outcome) {
        reported_ = outcome;
        if (refusal) log_status_error(*refusal);
        request_queue_log().warning(
            "Failed to send request to ov-server, will queue requests until connection is "
            "available.");
    }
    wait_storing(reconnect_interval_);
}

void RequestQueue::set_aside(std::optional<long> status, const std::string& reason) {
    current_store_->set_aside(current_->id, status, reason);
    const auto item = *std::exchange(current_, std::nullopt);
    refusals_ = 0;
    reported_.reset();
    request_queue_log().error("Request to " + item.endpoint + " " + reason +
                              "; moved to the dead-letter table of " +
                              current_store_->path().string());
}

void RequestQueue::run() {
    while (!should_stop()) {
        while (!should_stop() && !try_connect()) {
            // The address, so a watcher that waits on the wrong port says so.
            request_queue_log().warning("Not connected to server at " + client_.server_address() +
                                        ", " + std::to_string(size()) + " requests in queue");
            if (wait_storing(reconnect_interval_)) break;
        }
        while (connected_ && !should_stop()) dispatch_request();
    }
}

}  // namespace ov_client
