// Takes a single-instance lock, says "locked" on stdout and holds the lock until its standard
// input closes. Used by the tests that need the lock in a process of its own.
#include <iostream>
#include <string>

#include "ov_client/singleinstance.hpp"
#include "ov_core/log.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: ov_client_lock_holder NAME\n";
        return 2;
    }
    ov_core::log::setup_logging("ov-client-lock-holder", true);
    ov_client::SingleInstance lock(argv[1]);
    std::cout << "locked" << std::endl;
    std::string ignored;
    while (std::getline(std::cin, ignored)) {
    }
    return 0;
}
