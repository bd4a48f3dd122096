#pragma once
// Small helpers of the in-process Qt tests: the event loop run until a condition holds, and
// requests to a test's own server.
#include <gtest/gtest.h>

#include <QApplication>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "ov_core/json.hpp"
#include "tests/support/raw_http.hpp"

namespace ov_qt_testing {

inline bool pump_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

inline void pump_for(std::chrono::milliseconds span) {
    pump_until([] { return false; }, span);
}

// The answer of the server on `port`, which must be a 200 with JSON.
inline ov_core::Json ask_server(int port, const std::string& method, const std::string& target,
                                const std::string& body = "") {
    const auto answer =
        ov_testing::raw_exchange(port, ov_testing::raw_request(method, target, port, body));
    EXPECT_EQ(answer.status, 200) << method << " " << target << ": " << answer.body;
    return ov_core::Json::parse(answer.body, nullptr, false);
}

}  // namespace ov_qt_testing
