// ov-server: the local tracking server of Orvalis.
#include <string>
#include <vector>

#include "ov_core/log.hpp"
#include "ov_server/program.hpp"

// Read by jemalloc where the server is linked with it (see CMakeLists.txt): a thread hands
// freed pages back to the system a second after a large query instead of keeping the peak.
extern "C" {
// NOLINTNEXTLINE: the name and form jemalloc looks for
const char* malloc_conf = "background_thread:true,dirty_decay_ms:1000,muzzy_decay_ms:0";
}

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv, argv + argc);
    return ov_core::log::run_main([&] { return ov_server::run_program(args); });
}
