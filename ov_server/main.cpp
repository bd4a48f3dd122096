// ov-server: the local tracking server of Orvalis.
#include <string>
#include <vector>

#include "ov_core/log.hpp"
#include "ov_server/program.hpp"

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv, argv + argc);
    return ov_core::log::run_main([&] { return ov_server::run_program(args); });
}
