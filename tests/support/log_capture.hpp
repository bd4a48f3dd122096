#pragma once
// Collects what reaches the root logger while it lives, in place of the usual handlers.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ov_core/log.hpp"

namespace ov_testing {

class LogCapture {
  public:
    struct Entry {
        ov_core::log::Level level;
        std::string logger;
        std::string message;
        friend bool operator==(const Entry&, const Entry&) = default;
    };

    LogCapture() : handler_(std::make_shared<Handler>()), old_level_(ov_core::log::root_level()) {
        ov_core::log::clear_handlers();
        ov_core::log::add_handler(handler_);
        ov_core::log::set_root_level(ov_core::log::Level::DEBUG);
    }
    ~LogCapture() {
        ov_core::log::clear_handlers();
        ov_core::log::set_root_level(old_level_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Everything captured so far, and forget it.
    std::vector<Entry> take() {
        std::lock_guard lock(handler_->mutex);
        return std::exchange(handler_->entries, {});
    }
    // Only the messages at `level` or above, and forget everything.
    std::vector<std::string> take_messages(
        ov_core::log::Level level = ov_core::log::Level::WARNING) {
        std::vector<std::string> out;
        for (auto& e : take()) {
            if (e.level >= level) out.push_back(std::move(e.message));
        }
        return out;
    }

    // Only the messages of one logger at `level` exactly, and forget everything.
    std::vector<std::string> take_messages_of(
        const std::string& logger, ov_core::log::Level level = ov_core::log::Level::WARNING) {
        std::vector<std::string> out;
        for (auto& e : take()) {
            if (e.logger == logger && e.level == level) out.push_back(std::move(e.message));
        }
        return out;
    }

  private:
    struct Handler : ov_core::log::Handler {
        void handle(const ov_core::log::Record& r) override {
            std::lock_guard lock(mutex);
            entries.push_back({r.level, r.logger, r.message});
        }
        std::mutex mutex;
        std::vector<Entry> entries;
    };
    std::shared_ptr<Handler> handler_;
    ov_core::log::Level old_level_;
};

}  // namespace ov_testing
