#include "ov_client/request_queue.hpp"

#include "ov_client/client.hpp"
#include "ov_core/dirs.hpp"
#include "ov_core/log.hpp"

namespace ov_client {

namespace {
ov_core::log::Logger& logger() {
    static auto& l = ov_core::log::get_logger("ov_client.client");
    return l;
}
}  // namespace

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

std::filesystem::path RequestQueue::store_path(const std::string& client_name, bool testing) {
    const auto dir = ov_core::dirs::get_data_dir("ov-client") / "queued";
    ov_core::dirs::ensure_path_exists(dir);
    return dir / (client_name + (testing ? "-testing" : "") + ".v" + std::to_string(VERSION) +
                  ".persistqueue");
}

RequestQueue::RequestQueue(OrvalisClient& client)
    : client_(client), store_([&] {
          auto path = store_path(client.client_name(), client.testing());
          logger().debug("queue path '" + path.string() + "'");
          return path;
      }()) {}

RequestQueue::~RequestQueue() {
    stop();
    join();
}

void RequestQueue::start() {
    if (started_) throw std::logic_error("A request queue runs its thread only once");
    started_ = true;
    running_ = true;
    thread_ = std::thread([this] {
        try {
            run();
        } catch (...) {
            // An error inside the thread ends it; the client can connect again after a
            // disconnect, with a new queue.
            logger().exception("Request queue thread ended by an error");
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
    if (endpoint.find("/heartbeat") == std::string::npos) {
        throw AssertionError("Only heartbeats can be queued, not " + endpoint);
    }
    if (!data.is_object()) throw AssertionError("A queued request body must be a JSON object");
    store_.put(endpoint, ov_core::to_json_text(data));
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
        return false;
    }
    connected_ = true;
    logger().info("Connection to ov-server established by " + client_.client_name());
    return true;
}

void RequestQueue::dispatch_request() {
    if (!current_) {
        current_ = store_.get();
        if (!current_) {
            wait(0.1);
            return;
        }
    }
    try {
        client_._post(current_->endpoint, ov_core::Json::parse(current_->data));
    } catch (const RequestError&) {
        connected_ = false;
        logger().warning(
            "Failed to send request to ov-server, will queue requests until connection is "
            "available.");
        return;
    }
    const auto id = current_->id;
    current_.reset();
    store_.ack(id);
}

void RequestQueue::run() {
    while (!should_stop()) {
        while (!should_stop() && !try_connect()) {
            logger().warning("Not connected to server, " + std::to_string(store_.size()) +
                             " requests in queue");
            if (wait(reconnect_interval_)) break;
        }
        while (connected_ && !should_stop()) dispatch_request();
    }
}

}  // namespace ov_client
