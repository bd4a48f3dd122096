#pragma once
// ov-cli: reports and data management from the terminal, over the server's HTTP API.
#include <iosfwd>
#include <string>
#include <vector>

#include "ov_core/isotime.hpp"

namespace ov_cli {

// What the program sees of its surroundings, so tests can run it in-process.
struct Environment {
    std::ostream& out;
    std::ostream& err;
    std::istream& in;
    bool out_is_terminal = false;
    bool in_is_terminal = false;
    bool no_color = false;  // NO_COLOR is set
    ov_core::TimePoint now;
};

// Runs one command line (without the program name). Returns the exit status: 0 on success,
// 1 when the server cannot be reached or refuses, 2 for a usage error.
int run(const std::vector<std::string>& args, Environment& env);

// The environment of the real process (standard streams, isatty, NO_COLOR, the clock).
int run_main(int argc, char** argv);

}  // namespace ov_cli
