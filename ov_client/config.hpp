#pragma once
#include <string_view>

namespace ov_client {

// The built-in settings of "ov-client"; the user's file overrides them key by key.
inline constexpr std::string_view kDefaultConfig =
    "[server]\n"
    "hostname = \"127.0.0.1\"\n"
    "port = \"5600\"\n"
    "\n"
    "[client]\n"
    "commit_interval = 10\n"
    "\n"
    "[server-testing]\n"
    "hostname = \"127.0.0.1\"\n"
    "port = \"5666\"\n"
    "\n"
    "[client-testing]\n"
    "commit_interval = 5";

}  // namespace ov_client
