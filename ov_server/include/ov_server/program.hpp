#pragma once
// The ov-server program: read the options, set up logging, open the store, serve until
// SIGINT, SIGTERM or SIGHUP, or, when ov-qt started it, until ov-qt is gone.
#include <string>
#include <vector>

namespace ov_server {

// Returns the exit status: 0 after a clean shutdown, 1 when the address cannot be bound,
// 2 for a usage error.
int run_program(const std::vector<std::string>& args);

}  // namespace ov_server
